// request_permission against real X servers: Xvfb with XTEST, and without.
#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane_desktop/fix_commands.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/x_display.h"
#include "corvane_testkit/x_server.h"

namespace permission_xvfb_test {
namespace {

namespace pc = corvane_desktop::permission_commands;

// Points DISPLAY at one X server for the length of a scope. The variable belongs to the whole
// process, so the destructor has to put the earlier state back.
struct DisplayEnv {
  explicit DisplayEnv(const std::string& display) {
    if (const char* v = std::getenv("DISPLAY")) saved = v;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayEnv() {
    if (saved) {
      ::setenv("DISPLAY", saved->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // Empty means DISPLAY was unset before, and the destructor then removes it instead of leaving an
  // empty value.
  std::optional<std::string> saved;
};

TEST(RequestPermissionXvfb, AnswersWhatTheServerLacks) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  {
    // Locals go in reverse order, so env restores DISPLAY before x is destroyed.
    auto x = corvane_testkit::XServer::xvfb(320, 240);
    DisplayEnv env(x->display());
    EXPECT_TRUE(pc::request_permission("screen_recording").has_value());
    EXPECT_TRUE(pc::request_permission("accessibility").has_value());
  }
  // "-extension XTEST" starts Xvfb with that extension off. Capture is still granted here, so the
  // refusal below concerns input alone.
  auto bare = corvane_testkit::start_locked_x_server(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-extension", "XTEST", "-screen", "0",
       "320x240x24"});
  ASSERT_TRUE(bare) << bare.error();
  DisplayEnv env(bare->display);
  EXPECT_TRUE(pc::request_permission("screen_recording").has_value());
  auto input = pc::request_permission("accessibility");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error(), "This X server has no XTEST extension, so remote input cannot be injected");
}

}  // namespace
}  // namespace permission_xvfb_test
