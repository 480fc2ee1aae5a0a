// GTK's native open-file panel on a real X server: the panel it shows (its
// title, mode and filter), and the answers its responses give.
#include "corvane_platform_linux/file_chooser.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace file_chooser_test {
namespace {

namespace fc = corvane_platform_linux::file_chooser;
using corvane_testkit::XvfbGtk;

// Shows the open-file panel with these settings and checks it through GTK's own getters, then
// answers it as a user would. Each case calls `show_file_chooser`, finds the dialog through
// `XvfbGtk`, picks or dismisses, and pumps the loop until the callback has run. The callbacks
// write into the test's locals, so nothing can be read from them before that pumping. The pattern
// spells out both cases of each letter because GTK matches file patterns case-sensitively.
const fc::OpenFile kPanel{"Import .rdp file\u2026", "Remote Desktop", "*.[rR][dD][pP]"};

class FileChooserOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    XvfbGtk::without_session_bus();
    ASSERT_FALSE(XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  }
};

// `contains` tells GTK which fields of the info are filled in. A pattern rule needs the display
// name, so without that flag the rule is skipped and every name is refused.
bool filter_takes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) == TRUE;
}

TEST_F(FileChooserOnXvfb, ThePanelAndTheChosenFile) {
  corvane_testkit::TempDir temp;
  // The folder is resolved first, so a symbolic link in the temporary path cannot make the answer
  // differ from `file` in the comparison below.
  const auto file = std::filesystem::canonical(temp.path()) / "Office.rdp";
  std::ofstream(file) << "full address:s:pc\n";
  bool called = false;
  std::optional<std::filesystem::path> chosen;
  fc::show_file_chooser(kPanel, [&](std::optional<std::filesystem::path> got) {
    called = true;
    chosen = std::move(got);
  });
  EXPECT_FALSE(called);  // the call returned before any answer
  GtkWidget* dialog = XvfbGtk::shown_file_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Import .rdp file\u2026");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser));
  // The list's nodes belong to the caller but the filters stay with the chooser, hence a plain
  // `g_slist_free` that leaves the elements alone.
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  EXPECT_EQ(g_slist_length(filters), 1u);
  g_slist_free(filters);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Remote Desktop");
  EXPECT_TRUE(filter_takes(filter, "Office.rdp"));
  EXPECT_TRUE(filter_takes(filter, "OFFICE.RDP"));
  EXPECT_FALSE(filter_takes(filter, "office.txt"));
  EXPECT_FALSE(filter_takes(filter, "office.rdp.txt"));

  // What a user's pick does: the file selected, then "Open".
  ASSERT_TRUE(XvfbGtk::pick_in_file_chooser(dialog, file));
  ASSERT_TRUE(XvfbGtk::pump_until([&] { return called; }));
  EXPECT_EQ(chosen, file);
  EXPECT_TRUE(XvfbGtk::pump_until([] { return XvfbGtk::visible_file_chooser() == nullptr; }));
}

TEST_F(FileChooserOnXvfb, CancelAndTheCloseButtonAnswerNothingOnce) {
  for (const bool close_button : {false, true}) {
    SCOPED_TRACE(close_button ? "close button" : "cancel");
    int calls = 0;
    // Starts with a value, so that the final comparison with `nullopt` proves the callback stored
    // an empty answer.
    std::optional<std::filesystem::path> chosen{"/unset"};
    fc::show_file_chooser(kPanel, [&](std::optional<std::filesystem::path> got) {
      ++calls;
      chosen = std::move(got);
    });
    GtkWidget* dialog = XvfbGtk::shown_file_chooser();
    ASSERT_NE(dialog, nullptr);
    XvfbGtk::dismiss_file_chooser(dialog, close_button);
    // Waiting for the dialog to go as well keeps the second round from finding the first round's
    // panel.
    ASSERT_TRUE(XvfbGtk::pump_until([&] { return calls > 0 && XvfbGtk::visible_file_chooser() == nullptr; }));
    // The condition is never true, so the loop runs for the full 100 ms and a second answer would
    // show up in `calls`.
    XvfbGtk::pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chosen, std::nullopt);
  }
}

}  // namespace
}  // namespace file_chooser_test
