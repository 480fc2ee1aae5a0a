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

// Drives the folder chooser through one pick and through both ways of dismissing it. A case shows
// the dialog, looks it up through `XvfbGtk`, answers it and pumps the loop until the callback has
// filled the test's locals. A pick must give back that folder, while a dismissal must give one
// empty answer, and the dialog must disappear either way.
class FolderChooserOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    XvfbGtk::without_session_bus();
    ASSERT_FALSE(XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  }
};

// `called` is kept apart from `chosen` because an empty `chosen` could mean either no answer yet
// or a cancelled dialog.
struct Answer {
  bool called = false;
  std::optional<std::filesystem::path> chosen;
};

TEST_F(FolderChooserOnXvfb, TheChosenFolderIsTheAnswerAndTheDialogGoes) {
  corvane_testkit::TempDir temp;
  // Resolved before "pictures" is added, so the path compared with the answer holds no symbolic
  // link from the temporary folder.
  const auto folder = std::filesystem::canonical(temp.path()) / "pictures";
  std::filesystem::create_directory(folder);
  Answer answer;
  fc::show_folder_chooser("Choose a folder", [&](std::optional<std::filesystem::path> chosen) {
    answer.called = true;
    answer.chosen = std::move(chosen);
  });
  EXPECT_FALSE(answer.called);  // the call returned before any answer
  GtkWidget* dialog = XvfbGtk::shown_file_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser));

  // What a user's pick does: the folder selected, then "Open".
  ASSERT_TRUE(XvfbGtk::pick_in_file_chooser(dialog, folder));
  ASSERT_TRUE(XvfbGtk::pump_until([&] { return answer.called; }));
  EXPECT_EQ(answer.chosen, folder);
  EXPECT_TRUE(XvfbGtk::pump_until([] { return XvfbGtk::visible_file_chooser() == nullptr; }));
}

TEST_F(FolderChooserOnXvfb, CancelAndTheCloseButtonAnswerNothingOnce) {
  for (const bool close_button : {false, true}) {
    int calls = 0;
    // A placeholder that only the callback can clear; starting empty, the last check would pass
    // without any answer being stored.
    std::optional<std::filesystem::path> chosen{"/unset"};
    fc::show_folder_chooser("Choose a folder", [&](std::optional<std::filesystem::path> got) {
      ++calls;
      chosen = std::move(got);
    });
    GtkWidget* dialog = XvfbGtk::shown_file_chooser();
    ASSERT_NE(dialog, nullptr);
    XvfbGtk::dismiss_file_chooser(dialog, close_button);
    // Both conditions matter: the answer has come, and no old dialog is left for the next round to
    // pick up.
    ASSERT_TRUE(XvfbGtk::pump_until([&] { return calls > 0 && XvfbGtk::visible_file_chooser() == nullptr; }));
    // Keeps the loop turning for 100 ms with a condition that never holds, giving a repeated
    // answer time to be counted.
    XvfbGtk::pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chosen, std::nullopt);
  }
}

}  // namespace
}  // namespace folder_chooser_test
