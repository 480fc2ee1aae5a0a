// GTK's folder chooser on a real X server: the dialog it shows, and the
// answers its responses give.
#include "corvane_platform_linux/folder_chooser.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace folder_chooser_test {
namespace {

namespace fc = corvane_platform_linux::folder_chooser;
using corvane_testkit::XvfbGtk;

class FolderChooserOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    // The chooser reaches for the session bus (bookmarks, accessibility).
    // Without one, D-Bus would start a bus tied to the test's X server,
    // which ends with that server when the process exits, and GLib answers
    // a closed session bus by raising SIGTERM in this process. No bus here:
    // the chooser works without one.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-no-session-bus", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_FALSE(XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  }
};

// The chooser's window while one is shown.
GtkWidget* visible_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    auto* widget = GTK_WIDGET(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(all);
  return found;
}

GtkWidget* shown_chooser() {
  XvfbGtk::pump_until([] { return visible_chooser() != nullptr; });
  return visible_chooser();
}

struct Answer {
  bool called = false;
  std::optional<std::filesystem::path> chosen;
};

TEST_F(FolderChooserOnXvfb, TheChosenFolderIsTheAnswerAndTheDialogGoes) {
  corvane_testkit::TempDir temp;
  const auto folder = std::filesystem::canonical(temp.path()) / "pictures";
  std::filesystem::create_directory(folder);
  Answer answer;
  fc::show_folder_chooser("Choose a folder", [&](std::optional<std::filesystem::path> chosen) {
    answer.called = true;
    answer.chosen = std::move(chosen);
  });
  EXPECT_FALSE(answer.called);  // the call returned before any answer
  GtkWidget* dialog = shown_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser));

  // What a user's pick does: the folder selected, then "Open".
  ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, folder.c_str()));
  ASSERT_TRUE(XvfbGtk::pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    const bool there = name != nullptr && folder == name;
    g_free(name);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(XvfbGtk::pump_until([&] { return answer.called; }));
  EXPECT_EQ(answer.chosen, folder);
  EXPECT_TRUE(XvfbGtk::pump_until([] { return visible_chooser() == nullptr; }));
}

TEST_F(FolderChooserOnXvfb, CancelAndTheCloseButtonAnswerNothingOnce) {
  for (const bool close_button : {false, true}) {
    int calls = 0;
    std::optional<std::filesystem::path> chosen{"/unset"};
    fc::show_folder_chooser("Choose a folder", [&](std::optional<std::filesystem::path> got) {
      ++calls;
      chosen = std::move(got);
    });
    GtkWidget* dialog = shown_chooser();
    ASSERT_NE(dialog, nullptr);
    if (close_button) {
      gtk_window_close(GTK_WINDOW(dialog));
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(XvfbGtk::pump_until([&] { return calls > 0 && visible_chooser() == nullptr; }));
    XvfbGtk::pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chosen, std::nullopt);
  }
}

}  // namespace
}  // namespace folder_chooser_test
