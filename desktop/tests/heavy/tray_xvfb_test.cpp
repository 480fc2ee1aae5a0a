// The tray built by tray::init on Xvfb, on a private session bus with
// python3-dbusmock standing as the StatusNotifierWatcher and gdbus as the
// tray host: the host status it polls (a viewer streaming, files moving)
// shows in the status entry, the Title and the icon, whose written PNG
// (read back with Pillow) carries the disc; going from 1 to 3 transfers
// changes the Title and sends no NewIcon (gdbus monitor).
//
// The case runs in a child of this program on a session bus of its own.
#include "corvane_desktop/tray.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvane_desktop/app.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/tray_watcher.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace tray_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tray = corvane_desktop::tray;
namespace hr = corvane_host_runtime::host_runtime;
namespace main_loop = corvane_platform_linux::main_loop;
using corvane_testkit::XvfbGtk;

constexpr const char* kChildFlag = "CORVANE_TRAY_XVFB_CHILD";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/corvane_tray";

// "r g b" of the pixel at (x, y) of a PNG, read by Pillow.
std::string pixel(const fs::path& png, int x, int y) {
  return corvane_testkit::run_child({CORVANE_PYTHON, "-c",
                                     "import sys\nfrom PIL import Image\n"
                                     "r, g, b, a = Image.open(sys.argv[1]).convert('RGBA').getpixel((int(sys.argv[2]), "
                                     "int(sys.argv[3])))\nprint(r, g, b, a)",
                                     png.string(), std::to_string(x), std::to_string(y)})
      .out;
}

TEST(TrayXvfb, TheItemFollowsHostingAndTransfers) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  if (std::getenv(kChildFlag) == nullptr) {
    corvane_testkit::TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    const auto run = corvane_testkit::run_case_on_own_session_bus(
        "TrayXvfb.TheItemFollowsHostingAndTransfers", kChildFlag, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return;
  }
  ASSERT_FALSE(XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path icons = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "corvane-desktop" / "tray";
  corvane_testkit::TempDir data;
  auto app = std::make_shared<corvane_desktop::app::App>(main_loop::glib_main_thread(), data.path() / "app");
  auto watcher = corvane_testkit::TrayWatcher::start(address);
  ASSERT_TRUE(tray::init(app));

  XvfbGtk::run_on_worker([&] {
    ASSERT_TRUE(corvane_testkit::eventually([] { return tray::shown(); }, 15s));
    auto item = corvane_testkit::TrayItemClient::of_process(address, ::getpid(), kItemPath);
    ASSERT_TRUE(item);
    const auto status_text = [&] {
      const auto menu = item->menu();
      return menu.size() == 10 ? menu[3].label : std::string("a menu of ") + std::to_string(menu.size());
    };

    // Hosting, paused, with a viewer streaming from here.
    hr::HOST_STARTED.store(true);
    {
      auto status = hr::status();
      status->session = {hr::SessionStatus::Streaming{"corvane-peer", "device-1", "lan", 1}};
      status->accepting = false;
    }
    EXPECT_TRUE(corvane_testkit::eventually([&] { return status_text() == "Hosting: 1 connected (corvane-peer)"; }, 10s))
        << status_text();
    EXPECT_EQ(item->menu()[5].label, "Resume incoming connections");
    EXPECT_TRUE(corvane_testkit::eventually([&] { return item->property("IconName") == "'tray-viewed'"; }, 10s));
    EXPECT_EQ(item->property("Title"), "'Corvane'");
    EXPECT_EQ(pixel(icons / "tray-viewed.png", 24, 24), "229 46 46 255\n");
    EXPECT_EQ(pixel(icons / "tray-viewed.png", 24, 15), pixel(icons / "tray-none.png", 24, 15)) << "outside the disc";

    // One file moving.
    hr::status()->fs_transfers = 1;
    EXPECT_TRUE(corvane_testkit::eventually([&] { return item->property("IconName") == "'tray-activity'"; }, 10s));
    EXPECT_EQ(item->property("Title"), "'Corvane — transferring 1 file…'");
    EXPECT_EQ(pixel(icons / "tray-activity.png", 24, 24), "255 246 224 255\n") << "the light centre";
    EXPECT_EQ(pixel(icons / "tray-activity.png", 24, 29), "245 163 0 255\n") << "the amber disc";

    // Three: the Title changes, the icon is not sent again.
    corvane_testkit::ChildOptions monitor_options;
    monitor_options.env["LC_ALL"] = "C.UTF-8";
    corvane_testkit::BackgroundChild monitor(
        {"/usr/bin/gdbus", "monitor", "--address", address, "--dest", item->owner(), "--object-path", kItemPath},
        monitor_options);
    ASSERT_TRUE(corvane_testkit::line_starting(monitor, "Monitoring signals", 10s));
    hr::status()->fs_transfers = 3;
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return item->property("Title") == "'Corvane — transferring 3 files…'"; }, 10s));
    const auto title_signal = corvane_testkit::next_line_where(
        monitor, [](const std::string& line) { return line.find("NewTitle") != std::string::npos; }, 5s);
    EXPECT_TRUE(title_signal);
    std::this_thread::sleep_for(1500ms);  // a further refresh has had its turn
    ::kill(monitor.pid(), SIGTERM);
    const auto rest = monitor.wait(10s);
    EXPECT_EQ(rest.out.find("NewIcon"), std::string::npos) << rest.out;
    EXPECT_EQ(item->property("IconName"), "'tray-activity'");

    // The transfers and the viewer gone: the plain icon again.
    *hr::status() = hr::HostStatus{};
    hr::HOST_STARTED.store(false);
    EXPECT_TRUE(corvane_testkit::eventually([&] { return item->property("IconName") == "'tray-none'"; }, 10s));
    EXPECT_EQ(status_text(), "Hosting: off");
    EXPECT_EQ(item->property("Title"), "'Corvane'");

    main_loop::on_main(5s, [] { tray::shutdown(); });
  });
  EXPECT_FALSE(tray::shown());
}

}  // namespace
}  // namespace tray_xvfb_test
