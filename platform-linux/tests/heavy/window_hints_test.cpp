// The task-bar hint on a real X server with a window manager (openbox),
// read back as the window manager publishes it (_NET_WM_STATE, xprop).
#include "corvane_platform_linux/window_hints.h"

// Before the X11 headers: their None and Bool macros break gtest's names.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/openbox.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace window_hints_test {
namespace {

using corvane_testkit::XvfbGtk;

std::string net_wm_state(unsigned long xid) {
  return corvane_testkit::run_child({"/usr/bin/xprop", "-id", std::to_string(xid), "_NET_WM_STATE"}).out;
}

// The window manager must be the first to see the X server's windows: after
// other GTK tests of this program ran on the shared server, openbox never
// finishes its start. So the case runs in a fresh process of this program.
constexpr const char* kChildFlag = "CORVANE_WINDOW_HINTS_CHILD";

TEST(WindowHintsOnXvfb, TheMainWindowLeavesTheTaskBarAndComesBack) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  if (std::getenv(kChildFlag) == nullptr) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    corvane_testkit::ChildOptions options;
    options.env[kChildFlag] = "1";
    options.timeout = std::chrono::seconds(90);
    auto run = corvane_testkit::run_child(
        {self.string(), "--gtest_filter=WindowHintsOnXvfb.TheMainWindowLeavesTheTaskBarAndComesBack"}, options);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return;
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_FALSE(XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  corvane_testkit::ChildOptions wm_options;
  wm_options.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  const auto wm = corvane_testkit::start_openbox(XvfbGtk::display(), wm_options);
  ASSERT_TRUE(wm) << "openbox did not come up";

  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(main), "main");
  gtk_window_set_role(GTK_WINDOW(other), "transfer");
  gtk_widget_show(main);
  gtk_widget_show(other);
  ASSERT_TRUE(XvfbGtk::pump_until([&] { return gtk_widget_get_mapped(main) && gtk_widget_get_mapped(other); }));
  const auto main_xid = gdk_x11_window_get_xid(gtk_widget_get_window(main));
  const auto other_xid = gdk_x11_window_get_xid(gtk_widget_get_window(other));

  // Managed by the window manager (it frames the window) before the hint changes.
  const auto framed = [](unsigned long xid) {
    return corvane_testkit::run_child({"/usr/bin/xprop", "-id", std::to_string(xid), "_NET_FRAME_EXTENTS"})
               .out.find(" = ") != std::string::npos;
  };
  ASSERT_TRUE(XvfbGtk::pump_until([&] { return framed(main_xid) && framed(other_xid); })) << "openbox did not frame the windows: alive=" << (::kill(wm->pid(), 0) == 0) << " root="
      << corvane_testkit::run_child({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW"}).out
      << " main=" << corvane_testkit::run_child({"/usr/bin/xprop", "-id", std::to_string(main_xid)}).out.substr(0, 600);

  corvane_platform_linux::window_hints::set_taskbar_hidden("main", true);
  EXPECT_TRUE(XvfbGtk::pump_until(
      [&] { return net_wm_state(main_xid).find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos; }))
      << net_wm_state(main_xid);
  EXPECT_NE(net_wm_state(main_xid).find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos);
  EXPECT_EQ(net_wm_state(other_xid).find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);

  corvane_platform_linux::window_hints::set_taskbar_hidden("main", false);
  EXPECT_TRUE(XvfbGtk::pump_until(
      [&] { return net_wm_state(main_xid).find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos; }))
      << net_wm_state(main_xid);

  gtk_widget_destroy(other);
  gtk_widget_destroy(main);
  XvfbGtk::pump_until([] { return false; }, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace window_hints_test
