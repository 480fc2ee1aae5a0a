// The host's desktop-portal path on a headless sway (wlroots) with
// xdg-desktop-portal and xdg-desktop-portal-wlr, whose chooser takes the
// one output without a person: the factory's choice and its view-only
// answer, and the screencast handshake up to the portal's Start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "corvane_core/storage.h"
#include "corvane_host_linux/platform_factory.h"
#include "corvane_host_linux/wayland/portal.h"
#include "corvane_host_linux/wayland/session.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/wayland_session.h"

namespace wayland_portal_test {
namespace {

using namespace corvane_host_linux;
using namespace std::chrono_literals;
namespace traits = corvane_host_core::traits;
namespace backend = corvane_platform_linux::backend;
namespace hp = corvane_host_core::permissions;

class WaylandPortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (corvane_testkit::missing_resource(corvane_testkit::Resource::Wayland)) return;
    desktop_ = corvane_testkit::WaylandSession::start(
                   {.compositor = corvane_testkit::WaylandSession::Compositor::Sway, .portal = true})
                   .release();
    env_ = new std::vector<std::unique_ptr<corvane_testkit::ScopedEnv>>(desktop_->enter());
    state_ = new corvane_testkit::TempStateDir();
  }
  static void TearDownTestSuite() {
    delete state_;
    delete env_;
    delete desktop_;
    state_ = nullptr;
    env_ = nullptr;
    desktop_ = nullptr;
  }
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Wayland);
    ASSERT_NE(desktop_, nullptr);
  }

  static corvane_testkit::WaylandSession* desktop_;
  static std::vector<std::unique_ptr<corvane_testkit::ScopedEnv>>* env_;
  static corvane_testkit::TempStateDir* state_;
};

corvane_testkit::WaylandSession* WaylandPortal::desktop_ = nullptr;
std::vector<std::unique_ptr<corvane_testkit::ScopedEnv>>* WaylandPortal::env_ = nullptr;
corvane_testkit::TempStateDir* WaylandPortal::state_ = nullptr;

TEST_F(WaylandPortal, FactoryTakesThePortalAndHostingIsViewOnly) {
  const auto facts = wayland::probe_session();
  EXPECT_TRUE(facts.portal_screencast);
  EXPECT_FALSE(facts.portal_remote_desktop);
  EXPECT_FALSE(facts.mutter_screencast);
  EXPECT_EQ(wayland::describe(facts),
            "Wayland session (sway): the desktop portal's ScreenCast, no RemoteDesktop (view-only)");

  platform_factory::HostPlatform platform;
  ASSERT_NE(platform.screen_capturer(), nullptr);
  EXPECT_EQ(backend::latest_choice("screen capture")->backend, "portal");
  EXPECT_EQ(platform.input_injector(), nullptr);
  // The readiness checks: input cannot be granted here, and say why.
  EXPECT_EQ(platform_factory::session_permissions().accessibility, hp::PermissionStatus::Denied);
  const auto asked = platform_factory::request_session_permission("accessibility");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), wayland::VIEW_ONLY_TEXT);
}

// Debian 12's xdg-desktop-portal-wlr (0.7) starts a cast only when the
// compositor offers DMA-BUF buffers, which a machine without a render node
// (these test machines) cannot: the handshake runs to Start with the
// output the chooser took, and the capture start then fails with the
// portal's refusal instead of waiting.
TEST_F(WaylandPortal, TheHandshakeReachesStartAndARefusedStartFailsCleanly) {
  platform_factory::HostPlatform platform;
  auto capturer = platform.screen_capturer();
  ASSERT_NE(capturer, nullptr);
  const auto began = std::chrono::steady_clock::now();
  const auto started = capturer->start();
  ASSERT_FALSE(started) << "xdg-desktop-portal-wlr started a cast without DMA-BUF: the frames can be tested here now";
  EXPECT_EQ(started.error(), "desktop portal monitor query failed: ScreenCast.Start failed in the portal");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  std::ifstream log(desktop_->dir() / "xdg-desktop-portal-wlr.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("option persist_mode:2"), std::string::npos);
  EXPECT_NE(text.find("wlroots: output: HEADLESS-1"), std::string::npos) << "the chooser took no output";
  EXPECT_NE(text.find("dbus: start method invoked"), std::string::npos);
  // Nothing was granted, so nothing is kept.
  EXPECT_FALSE(wayland::portal::has_restore_token());
  EXPECT_EQ(platform_factory::session_permissions().screen_recording, hp::PermissionStatus::Denied);
}

}  // namespace
}  // namespace wayland_portal_test
