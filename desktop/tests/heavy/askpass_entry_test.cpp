// The corvane-desktop program started by ssh as its password helper: it
// answers (here: refuses, having no token) and exits before any start-up
// step, so it writes no log and prints nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(AskpassEntry, HelperModeCreatesNoLog) {
  corvane_testkit::TempDir dir;
  corvane_testkit::ChildOptions o;
  o.env = {{"CORVANE_SSH_ASKPASS", "1"},
           {"CORVANE_SSH_ASKPASS_ENDPOINT", "unix:" + (dir.path() / "none").string()},
           {"HOME", dir.path().string()},
           {"XDG_STATE_HOME", (dir.path() / "state").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
           {"XDG_DATA_HOME", (dir.path() / "data").string()},
           {"DISPLAY", "corvane-askpass"}};
  o.timeout = std::chrono::seconds(20);
  const auto r = corvane_testkit::run_child({corvane_testkit::ShellUi::program().string(), "user@jump's password: "}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir.path() / "state")) << "a log folder was made";
  EXPECT_FALSE(fs::exists(dir.path() / "config"));
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

}  // namespace
