// The transfer window on a real X server (Xvfb with openbox): the program's
// web window labelled "transfer" on corvane://app/transfer.html, its title,
// size and minimum size as the X server holds them, fronting a minimised
// window, and the close that the tick posts when the session goes.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_desktop/app.h"
#include "corvane_desktop/transfer_window.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_fs_commands.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_platform_linux/webview.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/openbox.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_testkit/web_context.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_viewer_linux/window.h"

namespace transfer_window_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace tw = corvane_desktop::transfer_window;
namespace vf = corvane_desktop::viewer_files;
namespace main_loop = corvane_platform_linux::main_loop;

// Ten seconds bound each tool, so a hung X client cannot stall the test, and the UTF-8 locale lets
// the title's non-ASCII dash come through in the output.
corvane_testkit::ChildResult run(const std::vector<std::string>& argv) {
  corvane_testkit::ChildOptions o;
  o.timeout = 10s;
  o.env["LC_ALL"] = "C.UTF-8";
  return corvane_testkit::run_child(argv, o);
}

// Looks the window up by its title on every call, so no id has to be known first. Standard output
// is empty when no window has that title, which the last wait of the geometry test relies on.
std::string window_info() { return run({"/usr/bin/xwininfo", "-name", std::string(tw::TITLE)}).out; }

TEST(TransferWindowXvfb, GeometryFrontingAndClose) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  // Xvfb brings no window manager of its own. Minimising and bringing back a window are requests
  // that a window manager carries out, so openbox has to be up before the window is shown.
  const auto wm = corvane_testkit::start_openbox(corvane_testkit::XvfbGtk::display());
  ASSERT_TRUE(wm) << "openbox did not come up";
  // The message calls the function a second time, but gtest evaluates it only when the assertion
  // fails.
  ASSERT_TRUE(corvane_testkit::init_web_context()) << corvane_testkit::init_web_context().error();

  corvane_testkit::TempDir data;
  auto app = std::make_shared<corvane_desktop::app::App>(main_loop::glib_main_thread(), data.path() / "app");
  corvane_testkit::reset_viewer_files();  // the GTK window, no session
  // Sets up a file-capable session by hand: a new generation, the peer's capabilities, then the
  // live flag. Without one, the show request would log a refusal and build nothing.
  ++vf::SESSION_GENERATION;
  vf::PEER_CAPS = 0x06;
  vf::SESSION_LIVE = true;

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    tw::show_transfer_window(*app);
    // The show request returns before the window is mapped, so the test polls. It is an assertion
    // because the later steps need a window to measure.
    ASSERT_TRUE(corvane_testkit::eventually([] {
      const auto info = window_info();
      return info.find("Map State: IsViewable") != std::string::npos;
    })) << window_info();
    // The lookup runs on the main thread. Comparing with an optional true fails both when the
    // window is absent or hidden and when no answer comes within five seconds.
    EXPECT_EQ(main_loop::on_main(5s, [] {
                auto w = corvane_platform_linux::webview::find_window(tw::LABEL);
                return w != nullptr && w->visible();
              }),
              std::optional<bool>(true));
    const auto info = window_info();
    EXPECT_NE(info.find("Width: 1120"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
    // "xwininfo: Window id: 0x1200007 "Corvane — Transfer files""
    const auto at = info.find("Window id: ");
    ASSERT_NE(at, std::string::npos) << info;
    // "Window id: " is 11 characters long, so the id starts at at + 11 and runs to the next space.
    // For the sample line above, that cuts out 0x1200007, which xprop and xdotool take as it is.
    const auto xid = info.substr(at + 11, info.find(' ', at + 11) - (at + 11));
    const auto hints = run({"/usr/bin/xprop", "-id", xid, "WM_NORMAL_HINTS"}).out;
    EXPECT_NE(hints.find("program specified minimum size: 900 by 520"), std::string::npos) << hints;

    // Minimised by the user, the next request brings it back.
    run({"/usr/bin/xdotool", "windowminimize", xid});
    // The test waits until the minimise has taken effect. Otherwise the check after the next
    // request could pass on the state from before it.
    ASSERT_TRUE(corvane_testkit::eventually(
        [] { return window_info().find("Map State: IsViewable") == std::string::npos; }))
        << window_info();
    tw::show_transfer_window(*app);
    EXPECT_TRUE(corvane_testkit::eventually(
        [] { return window_info().find("Map State: IsViewable") != std::string::npos; }))
        << window_info();

    // The session goes: the tick closes the window, and it is gone.
    vf::session_ended();
    // Ending the session only changes state; the tick notices that the session is gone and closes
    // the window. Here it is called by hand.
    tw::transfer_panel_tick(*app);
    // The close is posted, so its effects are polled for. The program's own record, the X server
    // and the webview registry must each have let go of the window.
    EXPECT_TRUE(corvane_testkit::eventually([] { return !tw::windows()->exists(); }));
    EXPECT_TRUE(corvane_testkit::eventually([] { return window_info().empty(); }));
    EXPECT_EQ(main_loop::on_main(5s, [] { return corvane_platform_linux::webview::find_window(tw::LABEL) == nullptr; }),
              std::optional<bool>(true));
  });
  corvane_testkit::reset_viewer_files();
}

// The glyph follows changes only: one made while no viewer window exists is
// not replayed when a window appears.
TEST(TransferWindowXvfb, GlyphChangesReachTheViewerWindow) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  namespace vc = corvane_desktop::viewer_commands;
  corvane_testkit::reset_viewer_files();
  corvane_testkit::TempDir data;
  auto app = std::make_shared<corvane_desktop::app::App>(main_loop::glib_main_thread(), data.path() / "app");
  {
    // The glyph call takes only a flag and no app, so the app is published here, under its mutex,
    // before the first call.
    std::lock_guard lock(vc::VIEWER_APP.mu);
    vc::VIEWER_APP.value = app;
  }
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // Reads the flag on the main thread and under the session lock. A missing session or window
    // reads as false, while an empty optional means that the main thread did not answer in time.
    auto wanted = [] {
      return main_loop::on_main(5s, [] {
        std::lock_guard lock(vc::VIEWER_SESSION.mu);
        return vc::VIEWER_SESSION.live && vc::VIEWER_SESSION.live->window
                   ? vc::VIEWER_SESSION.live->window->transfer().wanted
                   : false;
      });
    };
    // This true is remembered as the last glyph state although there is no window to show it.
    vc::refresh_transfer_glyph(true);  // no window yet
    ASSERT_TRUE(main_loop::on_main(5s, [] {
      auto window = std::make_unique<corvane_viewer_linux::window::ViewerWindow>("Corvane Viewer", 320, 200);
      // The button is added before the window is shown. Its callback is empty because only the
      // glyph matters here, not a press.
      window->add_transfer_button([] {});
      window->show_with_layer(nullptr);
      std::lock_guard lock(vc::VIEWER_SESSION.mu);
      vc::VIEWER_SESSION.live = vc::ViewerSession(std::move(window));
      return true;
    }));
    // True after true is no change, so nothing reaches the new window and its flag stays false.
    vc::refresh_transfer_glyph(true);
    EXPECT_EQ(wanted(), std::optional<bool>(false));  // not replayed
    // Going to false first makes the following true a real change, and that one is delivered.
    // Delivery is asynchronous, hence the wait.
    vc::refresh_transfer_glyph(false);
    vc::refresh_transfer_glyph(true);
    EXPECT_TRUE(corvane_testkit::eventually([&] { return wanted() == std::optional<bool>(true); }));
    // Dropping the session destroys the window it owns, so this is done on the main thread and
    // under the session lock.
    main_loop::on_main(5s, [] {
      std::lock_guard lock(vc::VIEWER_SESSION.mu);
      vc::VIEWER_SESSION.live.reset();
    });
  });
  corvane_testkit::reset_viewer_files();
}

}  // namespace
}  // namespace transfer_window_xvfb_test
