// The host-busy notice in the title of a real viewer window on Xvfb: the
// window lives in the viewer slot's session, the title update is posted to
// the GTK main loop, and xprop reads what the X server holds.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_host_busy.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_proto/host_info.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_viewer_linux/window.h"

namespace host_busy_title_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace vc = corvane_desktop::viewer_commands;
namespace hb = corvane_desktop::viewer_host_busy;
namespace main_loop = corvane_platform_linux::main_loop;
using corvane_viewer_linux::window::ViewerWindow;

// The window's _NET_WM_NAME as xprop prints it.
std::string wm_name(std::int64_t xid) {
  corvane_testkit::ChildOptions o;
  o.timeout = 10s;
  o.env["LC_ALL"] = "C.UTF-8";
  const auto r = corvane_testkit::run_child({"/usr/bin/xprop", "-id", std::to_string(xid), "_NET_WM_NAME"}, o);
  return r.out;
}

std::string expected(std::string_view title) {
  return "_NET_WM_NAME(UTF8_STRING) = \"" + std::string(title) + "\"\n";
}

TEST(HostBusyTitleXvfb, TheWindowTitleFollowsTheNotice) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  corvane_testkit::TempDir data;
  auto app = std::make_shared<corvane_desktop::app::App>(main_loop::glib_main_thread(), data.path() / "app");
  {
    std::lock_guard lock(vc::VIEWER_APP.mu);
    vc::VIEWER_APP.value = app;
  }

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    const auto xid = main_loop::on_main(5s, [] {
      auto window = std::make_unique<ViewerWindow>("Corvane Viewer", 320, 200);
      window->show_with_layer(nullptr);
      const auto id = window->window_number();
      std::lock_guard lock(vc::VIEWER_SESSION.mu);
      vc::VIEWER_SESSION.live = vc::ViewerSession(std::move(window));
      return id;
    });
    ASSERT_TRUE(xid);
    ASSERT_NE(*xid, 0);
    const auto shows = [&](std::string_view title) {
      return corvane_testkit::eventually([&] { return wm_name(*xid) == expected(title); });
    };
    ASSERT_TRUE(shows("Corvane Viewer")) << wm_name(*xid);

    vc::viewer_status()->connection_state = vc::ViewerConnectionState::Streaming;
    hb::on_control_payload(corvane_proto::HostBusy{true, "cpu_other_apps", 1, 0}.encode());
    EXPECT_TRUE(shows("Corvane Viewer \u00b7 Host busy")) << wm_name(*xid);

    hb::on_control_payload(corvane_proto::HostBusy{false, "", 0, 0}.encode());
    EXPECT_TRUE(shows("Corvane Viewer")) << wm_name(*xid);

    // The session leaves streaming while the notice shows: the watcher's
    // next tick restores the plain title.
    hb::on_control_payload(corvane_proto::HostBusy{true, "cpu_other_apps", 2, 0}.encode());
    EXPECT_TRUE(shows("Corvane Viewer \u00b7 Host busy")) << wm_name(*xid);
    vc::viewer_status()->connection_state = vc::ViewerConnectionState::Idle;
    EXPECT_TRUE(shows("Corvane Viewer")) << wm_name(*xid);

    // The window goes on the main thread, where it lives.
    main_loop::on_main(5s, [] {
      std::lock_guard lock(vc::VIEWER_SESSION.mu);
      vc::VIEWER_SESSION.live.reset();
    });
  });
  corvane_testkit::reset_viewer_slot();
}

}  // namespace
}  // namespace host_busy_title_xvfb_test
