// The display-change notifier on Xorg with the dummy driver (RandR outputs
// switched on and off by xrandr), and user activity and permissions on
// Xvfb (which has the screen-saver extension but no DPMS).
#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "corvane_host_linux/display_notify.h"
#include "corvane_host_linux/display_wake.h"
#include "corvane_host_linux/permissions.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/x_server.h"

namespace system_services_x11_test {
namespace {

using namespace std::chrono_literals;
using corvane_host_linux::display_notify::DisplayNotifier;
using corvane_testkit::eventually;
using corvane_testkit::LogCapture;
using corvane_testkit::XServer;
using Clock = std::chrono::steady_clock;

// XScreenSaverQueryInfo's idle time of the server, in milliseconds.
std::uint32_t idle_ms(const std::string& display) {
  // xcb_connect returns a connection object even on failure, so the query relies on the caller
  // naming a running server.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* reply = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, screen->root), nullptr);
  // A missing reply becomes the largest value, so a failed query can never pass for an idle time
  // that was just reset.
  const std::uint32_t idle = reply ? reply->ms_since_user_input : 0xFFFFFFFF;
  // xcb hands the reply to the caller, who frees it; free accepts null.
  std::free(reply);
  xcb_disconnect(c);
  return idle;
}

TEST(DisplayNotifierXorg, OutputChangesCallBackAndDropIsQuick) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  LogCapture logs;
  auto x = XServer::xorg_dummy(3840, 1080);
  // Attaching the mode lets the later --mode call find it on DUMMY1. It is done before the
  // notifier exists, so it cannot add to the count.
  ASSERT_EQ(x->run({"/usr/bin/xrandr", "--addmode", "DUMMY1", "1920x1080"}).exit_code, 0);
  // Atomic because the callback runs apart from the test's thread, and declared before the
  // notifier so that it outlives it.
  std::atomic<int> changes{0};
  std::optional<DisplayNotifier> notifier;
  {
    auto spawned = DisplayNotifier::spawn([&] { ++changes; }, {x->display(), 5s});
    ASSERT_TRUE(spawned) << spawned.error();
    // The optional lets the test choose the moment of destruction: reset() below is the drop being
    // timed.
    notifier.emplace(std::move(*spawned));
  }
  EXPECT_TRUE(eventually([&] { return logs.contains("[CV-HOST-DISPLAY] observing display reconfiguration (RandR)"); }));
  // Setting up must not itself count as a change, so the callback gets 300 ms in which it has to
  // stay silent.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes, 0);

  auto on = x->run({"/usr/bin/xrandr", "--output", "DUMMY1", "--mode", "1920x1080", "--right-of", "DUMMY0"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  ASSERT_TRUE(eventually([&] { return changes > 0; }));
  // One xrandr call may raise several callbacks. Without this pause a late one from switching on
  // could exceed after_on and pass for the switching off.
  std::this_thread::sleep_for(300ms);
  const int after_on = changes;
  auto off = x->run({"/usr/bin/xrandr", "--output", "DUMMY1", "--off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  ASSERT_TRUE(eventually([&] { return changes > after_on; }));

  const auto before = Clock::now();
  notifier.reset();
  EXPECT_LT(Clock::now() - before, 500ms);
  EXPECT_EQ(logs.count("[CV-HOST-DISPLAY] display notifier stopped"), 1u);
}

TEST(DisplayNotifierXvfb, DropReturnsWithinHalfASecond) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  LogCapture logs;
  // The notifier needs no system bus (hosting goes on without logind).
  corvane_testkit::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
  auto x = XServer::xvfb(640, 480);
  std::optional<DisplayNotifier> notifier;
  {
    auto spawned = DisplayNotifier::spawn([] {}, {x->display(), 5s});
    ASSERT_TRUE(spawned) << spawned.error();
    notifier.emplace(std::move(*spawned));
  }
  // The drop is timed on a notifier that has been sitting idle, with no display event to wake it.
  std::this_thread::sleep_for(100ms);
  const auto before = Clock::now();
  notifier.reset();
  EXPECT_LT(Clock::now() - before, 500ms);
  EXPECT_EQ(logs.count("[CV-HOST-DISPLAY] display notifier stopped"), 1u);
}

TEST(DisplayNotifierXvfb, NoDisplayFailsWithTheConnectionError) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  // The 5 s limit is not what ends this: the error must name the failed connection, not the arming
  // time-out.
  auto spawned = DisplayNotifier::spawn([] {}, {":9876", 5s});
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().starts_with("RandR select_input: xcb_connect failed")) << spawned.error();
}

TEST(DisplayNotifierXvfb, ANotifierThatArmsTooLateNeverObserves) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  LogCapture logs;
  auto x = XServer::xvfb(640, 480);
  // While another client holds the server grabbed, the notifier's thread
  // cannot set itself up: it arms only after the spawner stopped waiting,
  // however quick the thread is.
  xcb_connection_t* grabber = xcb_connect(x->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(grabber), 0);
  xcb_grab_server(grabber);
  // xcb only queues the grab. Waiting for the reply to a later request flushes it and proves that
  // the server has carried it out before spawn connects.
  std::free(xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr));
  // With a wait of 0 ms the spawner gives up at once, while the grab still stands.
  auto late = DisplayNotifier::spawn([] {}, {x->display(), 0ms});
  xcb_ungrab_server(grabber);
  std::free(xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr));
  xcb_disconnect(grabber);
  // Checked only after the ungrab and disconnect, so a failed assertion cannot leave the server
  // grabbed.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "display notifier did not arm within 0s: timed out waiting on channel");
  // The server is free again, so a late thread could now finish its set-up; half a second gives it
  // time to log if it wrongly went on observing.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(logs.contains("[CV-HOST-DISPLAY] observing display reconfiguration (RandR)"));
  EXPECT_FALSE(logs.contains("[CV-HOST-DISPLAY] display notifier stopped"));
}

TEST(UserActivityXvfb, DeclarationResetsTheIdleTimeAndNotesMissingDpmsOnce) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  LogCapture logs;
  auto x = XServer::xvfb(640, 480);
  // Nothing touches the fresh server for 1100 ms, which leaves a margin of 100 ms over the 1000
  // checked next.
  std::this_thread::sleep_for(1100ms);
  ASSERT_GE(idle_ms(x->display()), 1000u);
  corvane_host_linux::display_wake::UserActivity activity;
  ASSERT_TRUE(activity.declare(x->display()));
  // The idle time stood at 1000 ms or more, so a value below 200 can only come from a reset by
  // declare.
  EXPECT_LT(idle_ms(x->display()), 200u);
  // The second call on the same object is what makes the count of one meaningful: a note per call
  // would give two.
  ASSERT_TRUE(activity.declare(x->display()));
  EXPECT_EQ(logs.count("[CV-HOST] DPMS unavailable — the display is woken by a screen-saver reset only"), 1u);

  const auto missing = activity.declare(std::string(":9876"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("xcb_connect failed")) << missing.error();
}

TEST(PermissionsXvfb, NotRequiredOnADisplayWithXtestDeniedWithoutOne) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  namespace hp = corvane_host_core::permissions;
  auto x = XServer::xvfb(640, 480);
  EXPECT_EQ(corvane_host_linux::permissions::check_permissions(x->display()),
            (hp::PermissionState{hp::PermissionStatus::NotRequired, hp::PermissionStatus::NotRequired}));
  // Denied is provoked by a display with no server behind it; the failed connection denies both
  // permissions.
  EXPECT_EQ(corvane_host_linux::permissions::check_permissions(std::string(":9876")),
            (hp::PermissionState{hp::PermissionStatus::Denied, hp::PermissionStatus::Denied}));
}

}  // namespace
}  // namespace system_services_x11_test
