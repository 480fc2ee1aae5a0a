// The live RDP session over two real screens: Xorg's dummy driver with two
// 1920 x 1080 outputs side by side (the left one primary), GTK on it,
// against corvane-test-rdp-server. Automatic multi-monitor asks for one
// desktop over both screens and shows it in a borderless window per screen
// (under openbox, which frames the windows it decorates); a server that
// answers with another size ends the session.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/local_display.h"
#include "corvane_rdp/io/session.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/openbox.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/test_rdp_server.h"
#include "corvane_testkit/threads.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"

#include "live_rig.h"

namespace rdp_live_screens_xorg_test {
namespace {

// The last argument 0 keeps a WLOG_LEVEL already in the environment, so a developer can still ask
// for more logging. As a namespace-scope initialiser it runs before any test body, and so before a
// session can log.
const bool quiet_freerdp = [] { return ::setenv("WLOG_LEVEL", "ERROR", 0) == 0; }();

using namespace std::chrono_literals;
using namespace corvane_desktop::rdp;
using Json = corvane_core::json::Json;
using nlohmann::json;
namespace live = live_session::live;
namespace fs = std::filesystem;
using corvane_testkit::threads_left;
using corvane_testkit::threads_named;

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret";
// Both colours are 0xRRGGBB. Every channel differs by more than the 8 that near() tolerates (the
// closest pair is blue, 0x40 against 0x20), so one pixel can't pass as both.
constexpr std::uint32_t kBackground = 0x203040;
constexpr std::uint32_t kStraddling = 0xE0A020;

corvane_testkit::ChildResult run(const std::vector<std::string>& argv) {
  corvane_testkit::ChildOptions o;
  o.timeout = 10s;
  return corvane_testkit::run_child(argv, o);
}

// Xorg with the dummy driver, its outputs DUMMY0 and DUMMY1 at 1920 x 1080
// side by side with DUMMY0 primary at (0, 0), and GTK initialised on it;
// the display name, "" when either failed. Once a process: GDK keeps its
// connection until the process ends, and the server lasts as long.
const std::string& two_screens() {
  // Held outside the lambda, which returns just the display name: a local there would destroy the
  // XServer object on return, under GTK's open connection.
  static std::unique_ptr<corvane_testkit::XServer> server;
  // The initialiser runs on the first call alone, and its result stays: after a failure later
  // calls get "" again with no second attempt.
  static const std::string display = []() -> std::string {
    try {
      server = corvane_testkit::XServer::xorg_dummy(3840, 1080);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return "";
    }
    // DUMMY1 must have the mode in its list before the next command can select it with --mode.
    const auto mode = server->run({"/usr/bin/xrandr", "--addmode", "DUMMY1", "1920x1080"});
    const auto set = server->run({"/usr/bin/xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0",
                                  "--primary", "--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0"});
    // The driver says an output is connected once it drives a CRTC, as of
    // the next probe: until a client asks for one, DUMMY1 stays
    // "disconnected" to readers of the current resources (GDK among them),
    // which then leave its monitor out.
    const auto probe = server->run({"/usr/bin/xrandr", "--query"});
    // One match covers connection, size and place. It also shows that DUMMY1 isn't primary, as
    // xrandr would then print "connected primary 1920x1080+1920+0".
    const bool both = probe.out.find("DUMMY1 connected 1920x1080+1920+0") != std::string::npos;
    if (mode.exit_code != 0 || set.exit_code != 0 || !both) {
      std::fprintf(stderr, "xrandr: %s%s%s\n", mode.err.c_str(), set.err.c_str(), probe.out.c_str());
      return "";
    }
    ::setenv("DISPLAY", server->display().c_str(), 1);
    // GDK opens the display that DISPLAY names, so the variable has to be set first. The _check
    // form reports failure to the caller, where gtk_init would end the process.
    if (gtk_init_check(nullptr, nullptr) == FALSE) return "";
    return server->display();
  }();
  return display;
}

// A viewer window on the screen: its X id, place and size.
struct Placed {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The number that follows the first `label` in `text`, or -1 without the label. atoi skips the
// extra blanks xwininfo pads with and stops at the line's end. The match is case-sensitive, so
// "Width: " passes over "Border width: ".
int number_after(const std::string& text, const std::string& label) {
  const auto p = text.find(label);
  return p == std::string::npos ? -1 : std::atoi(text.c_str() + p + label.size());
}

// The visible windows titled `title`, left to right.
std::vector<Placed> windows_titled(const std::string& title) {
  std::vector<Placed> out;
  // xdotool takes the name as a regular expression. The anchors keep out windows that merely
  // contain the title, and `title` itself must be free of pattern characters.
  std::istringstream ids(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).out);
  for (std::string id; ids >> id;) {
    const auto info = run({"/usr/bin/xwininfo", "-id", id}).out;
    Placed w{id, number_after(info, "Absolute upper-left X: "), number_after(info, "Absolute upper-left Y: "),
             number_after(info, "Width: "), number_after(info, "Height: ")};
    // A window that closed between the search and xwininfo has no "Width: " line, so its width
    // reads -1 and it is dropped.
    if (w.width > 0) out.push_back(w);
  }
  std::sort(out.begin(), out.end(), [](const Placed& a, const Placed& b) { return a.x < b.x; });
  return out;
}

// The frame openbox gives window `id` (left, right, top, bottom), as it
// says in _NET_FRAME_EXTENTS.
std::string frame_extents(const std::string& id) {
  const auto out = run({"/usr/bin/xprop", "-id", id, "_NET_FRAME_EXTENTS"}).out;
  const auto eq = out.find("= ");
  // "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0" gives "0, 0, 0, 0". Without a "= " the whole
  // output is returned, so a failed comparison prints what xprop said.
  return eq == std::string::npos ? out : out.substr(eq + 2, out.find('\n', eq) - eq - 2);
}

// Compares red, green and blue one by one, each allowed to be off by 8; the top byte is ignored.
// Against 0xE0A020, 0xE89820 passes and 0xE9A020 doesn't.
bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 8) return false;
  }
  return true;
}

using rdp_live_rig::end_session;

// Carries no password, so the session has to ask and start_and_log_on answers. `name` is also the
// title the tests search for with windows_titled.
Json automatic_multi_monitor(const corvane_testkit::TestRdpServer& server, const std::string& name) {
  return Json{{"name", name},
              {"address", "127.0.0.1:" + std::to_string(server.port())},
              {"username", kUser},
              {"security", "tls_only"},
              {"display", {{"use_multimon", true}}}};
}

TEST(RdpLiveScreensXorg, AutomaticMultiMonitorSpansBothScreensWithAWindowEach) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  ASSERT_FALSE(two_screens().empty()) << "Xorg or GTK did not start";
  auto wm = corvane_testkit::start_openbox(two_screens());
  ASSERT_TRUE(wm) << "openbox did not answer";
  auto server = corvane_testkit::TestRdpServer::start_tls();
  rdp_live_rig::Rig rig;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // Checked before connecting, so that a monitor GDK left out fails here and not as a wrong
    // desktop size later.
    const auto screens = local_display::machine_facts(*rig.app).screens();
    ASSERT_TRUE(screens);
    ASSERT_EQ(screens->size(), 2u) << "GDK's monitors";

    ASSERT_TRUE(rig.start_and_log_on(*server, automatic_multi_monitor(*server, "Two screens"), kPassword));
    {
      SCOPED_TRACE("one desktop over both screens, the primary at (0, 0)");
      auto info = server->wait_for("client-info");
      ASSERT_TRUE(info);
      EXPECT_EQ((*info)["width"], 3840);
      EXPECT_EQ((*info)["height"], 1080);
      // The array comparison is ordered: the left, primary monitor must come first. Key order
      // within each object doesn't matter.
      const json want =
          json::array({{{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}, {"primary", true}},
                       {{"left", 1920}, {"top", 0}, {"width", 1920}, {"height", 1080}, {"primary", false}}});
      EXPECT_EQ((*info)["monitors"], want) << info->dump();
      EXPECT_EQ((*server->wait_for("activated"))["width"], 3840);
    }

    // The background goes first, so each pixel outside the second rectangle has a known colour to
    // probe.
    server->command({{"cmd", "paint"}, {"x", 0}, {"y", 0}, {"width", 3840}, {"height", 1080}, {"color", kBackground}});
    // One update across the screens' edge.
    server->command(
        {{"cmd", "paint"}, {"x", 1800}, {"y", 400}, {"width", 240}, {"height", 200}, {"color", kStraddling}});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return server->seen("painted").size() >= 2; }, 20s));
    // A "painted" event can carry an error, so the count of two alone doesn't show that both
    // paints worked.
    for (const auto& painted : server->seen("painted")) EXPECT_FALSE(painted.contains("error")) << painted.dump();
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().phase == "connected"; }, 20s))
        << live::snapshot().to_json().dump();

    std::vector<Placed> windows;
    {
      SCOPED_TRACE("a borderless window on each screen");
      ASSERT_TRUE(corvane_testkit::eventually(
          [&] {
            // Each poll replaces the list, and the last one is what the checks below use. The
            // condition waits for places as well as for two windows, since a window can be visible
            // before it reaches its screen.
            windows = windows_titled("Two screens");
            return windows.size() == 2 && windows[0].x == 0 && windows[1].x == 1920 && windows[1].width == 1920;
          },
          10s))
          << windows.size() << " windows";
      for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(windows[i].x, 1920 * static_cast<int>(i));
        EXPECT_EQ(windows[i].y, 0);
        EXPECT_EQ(windows[i].width, 1920);
        EXPECT_EQ(windows[i].height, 1080);
        EXPECT_EQ(frame_extents(windows[i].id), "0, 0, 0, 0");
      }
    }
    {
      SCOPED_TRACE("the straddling update shows on both screens, and only where it was painted");
      corvane_testkit::XPainter screen(two_screens());
      struct Probe {
        int x, y;
        std::uint32_t colour;
      };
      // The straddling rectangle covers x 1800 to 2039 and y 400 to 599, 120 columns on each
      // screen. The probes sit at or just inside its edges, on both sides of the seam at 1919 and
      // 1920, and one pixel outside at 1799, 2040, 399 and 600.
      const Probe probes[] = {
          {1801, 401, kStraddling}, {1919, 599, kStraddling},  // the left screen's part
          {1920, 401, kStraddling}, {2039, 599, kStraddling},  // the right screen's part
          {1799, 500, kBackground}, {2040, 500, kBackground}, {1900, 399, kBackground}, {1950, 600, kBackground},
          {10, 10, kBackground},    {3830, 1070, kBackground},
      };
      std::vector<std::uint32_t> seen(std::size(probes), 0);
      const bool shown = corvane_testkit::eventually(
          [&] {
            bool all = true;
            for (std::size_t i = 0; i < std::size(probes); ++i) {
              const auto px = screen.read(probes[i].x, probes[i].y, 1, 1);
              // A failed read is stored as white, which is near neither colour, so it counts as a
              // mismatch.
              seen[i] = px.empty() ? 0xFFFFFFFFu : px[0];
              // near() may be skipped after a mismatch, but the read above isn't, so `seen` holds
              // a fresh value for every probe.
              all = all && near(seen[i], probes[i].colour);
            }
            return all;
          },
          15s);
      // Repeats the comparison on the last poll's pixels to name each probe that failed; `shown`
      // gives just one yes or no.
      for (std::size_t i = 0; i < std::size(probes); ++i) {
        EXPECT_TRUE(near(seen[i], probes[i].colour))
            << "at " << probes[i].x << "," << probes[i].y << ": " << std::hex << seen[i] << " not " << probes[i].colour;
      }
      EXPECT_TRUE(shown);
      const fs::path shots = corvane_testkit::ShellUi::screens_dir() / "rdp-two-screens";
      fs::create_directories(shots);
      const char* names[] = {"left-window.png", "right-window.png"};
      for (std::size_t i = 0; i < windows.size() && i < 2; ++i) {
        EXPECT_EQ(run({"/usr/bin/import", "-window", windows[i].id, (shots / names[i]).string()}).exit_code, 0);
      }
    }
    end_session();
    EXPECT_EQ(live::platform::window_count(), 0u);
    // Asks the X server itself, apart from the program's own count above, and polls because the
    // windows may take a moment to go.
    EXPECT_TRUE(corvane_testkit::eventually([] { return windows_titled("Two screens").empty(); }, 10s));
  });
  // A failed ASSERT_ leaves just the lambda and skips end_session, so this stands outside it and
  // is still reached.
  live::end_at_exit();
}

TEST(RdpLiveScreensXorg, AServerAnsweringOneScreensSizeEndsWithTheMonitorSizeSentence) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  ASSERT_FALSE(two_screens().empty()) << "Xorg or GTK did not start";
  auto server = corvane_testkit::TestRdpServer::start_tls();
  server->command({{"cmd", "answer-size"}, {"width", 1920}, {"height", 1080}});
  // The server must have taken the new size before the client connects, or the session could be
  // activated at the size it asked for.
  ASSERT_TRUE(server->wait_for("answer-size"));
  rdp_live_rig::Rig rig;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // This still succeeds: it waits for the server's "activated" event, which comes whatever size
    // the server answered with.
    ASSERT_TRUE(rig.start_and_log_on(*server, automatic_multi_monitor(*server, "Refused size"), kPassword));
    EXPECT_EQ((*server->wait_for("client-info"))["width"], 3840);
    EXPECT_EQ((*server->wait_for("activated"))["width"], 1920);
    server->command({{"cmd", "paint"}, {"x", 0}, {"y", 0}, {"width", 64}, {"height", 64}, {"color", kBackground}});
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().phase == "failed"; }, 20s))
        << live::snapshot().to_json().dump();
    EXPECT_EQ(live::snapshot().failure, live::MONITOR_SIZE_REFUSED);
    // No End is sent, unlike in end_session: the session has to stop by itself after the refusal.
    // The pump is joined once the session is no longer live, and the threads are counted after
    // that.
    EXPECT_TRUE(corvane_testkit::eventually([] { return !live::is_live(); }, 10s));
    live::join_finished_pump();
    EXPECT_EQ(threads_left(corvane_rdp::session::THREAD_NAME), 0);
    EXPECT_EQ(live::platform::window_count(), 0u);
    EXPECT_TRUE(corvane_testkit::eventually([] { return windows_titled("Refused size").empty(); }, 10s));
    EXPECT_TRUE(server->wait_for("disconnected", {}, 10s)) << "the connection ended";
  });
  live::end_at_exit();
}

}  // namespace
}  // namespace rdp_live_screens_xorg_test
