// Hosting a Wayland desktop against the peer GNOME ships for it, in one run,
// on one headless GNOME session (mutter 43 with PipeWire and WirePlumber,
// corvane_testkit::WaylandSession, 1280x720) with a full-screen Wayland
// client (testkit/scripts/wayland_client.py) as the picture:
//   ours  the host runtime (corvane-test-host serve --runtime
//         --real-platform, which picks GNOME's ScreenCast and RemoteDesktop)
//         and this process's viewer window on an Xvfb (1600x1000);
//   grd   gnome-remote-desktop 43 in headless mode (unpacked into
//         build/wayland by scripts/setup, configured here with grdctl
//         --headless: TLS key and certificate made for the run, a user and
//         password, RDP on port 3389, not view-only) and xfreerdp on the
//         same Xvfb.
// Latency: the client fills its window black or white in turn every 500 ms;
// the clock starts when the client says it drew the new colour, and stops
// when the pixel of the viewer's screen at the middle of the remote picture
// (found before each pass by flipping twice and comparing the whole screen)
// has it, read every 1 ms. Passes alternate, kPasses of each.
// CPU: with each pair connected, the client animates at 30 frames a second
// for kCpuWindow, then stands still for as long; the serving process's CPU
// seconds (ours: the host program; grd: its daemon) per frame the client
// drew, and per second while still. Mutter's own work is the same for both
// and not counted. Printed: each pair's rows, then
//   ratio latency_grd <our median / grd median>            (goal <= 0.5)
//   ratio cpu_per_frame <ours / grd, animated>              (goal <= 0.8)
//   ratio idle_cpu <ours still / ours animated, per second> (goal <= 0.1)
//
//   taskset -c 2-11 build/bench/bench_wayland_host
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "corvane_core/logging.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/wayland_session.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "runtime_session.h"

namespace bench_wayland_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;

constexpr std::uint32_t kHostW = 1280, kHostH = 720;
constexpr std::uint32_t kViewW = 1600, kViewH = 1000;
constexpr int kFlips = 60;
constexpr int kPasses = 2;
constexpr auto kFlipEvery = 500ms;
constexpr auto kMissAfter = 3s;
constexpr auto kCpuWindow = 10s;
constexpr int kGrdPort = 3389;  // gnome-remote-desktop 43 has no setting for its port

// The client on the Wayland desktop and the watcher on the viewer's Xvfb.
struct Screens {
  std::unique_ptr<BackgroundChild> client;
  corvane_testkit::XPainter view;
  bool white = false;

  Screens(std::unique_ptr<BackgroundChild> c, const std::string& view_display)
      : client(std::move(c)), view(view_display) {}

  // Fills the client's window and returns once it says it drew it.
  bool paint(bool w) {
    white = w;
    client->write_stdin(w ? "fill 255 255 255\n" : "fill 0 0 0\n");
    return corvane_testkit::line_starting(*client, "drawn fill", 10s).has_value();
  }

  // The middle of the remote picture on the viewer's screen: the box of the
  // pixels that turn white and then black with the client's window.
  std::optional<bench::Spot> find_picture(std::chrono::seconds within) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
      paint(true);
      std::this_thread::sleep_for(1s);
      const auto lit = view.read(0, 0, kViewW, kViewH);
      paint(false);
      std::this_thread::sleep_for(1s);
      const auto dark = view.read(0, 0, kViewW, kViewH);
      const auto box = bench::box_where(lit, dark, kViewW, kViewH, [&](std::uint32_t first, std::uint32_t second) {
        return bench::looks(first, true) && bench::looks(second, false);
      });
      if (box && box->second >= std::size_t{kHostW} * kHostH / 8) return box->first;
    }
    return std::nullopt;
  }

  void flips(const bench::Spot& spot, int n, std::vector<double>& ms, int& missed,
             const std::function<void()>& idle) {
    bool now = white;
    bench::time_flips(
        n, kFlipEvery, kMissAfter, now, [&](bool w) { return paint(w); },
        [&]() -> std::optional<std::uint32_t> {
          const auto px = view.read(spot.x, spot.y, 1, 1);
          if (px.size() != 1) return std::nullopt;
          return px[0];
        },
        ms, missed, idle);
  }

  // Animates for `window` and gives the frames the client drew.
  int animate(std::chrono::seconds window) {
    client->write_stdin("animate 30\n");
    int frames = 0;
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
      auto line = client->read_line(100ms);
      if (line && line->starts_with("drawn frame")) ++frames;
    }
    client->write_stdin("still\n");
    (void)corvane_testkit::line_starting(*client, "drawn still", 10s);
    return frames;
  }
};

// gnome-remote-desktop in headless mode on the desktop, and xfreerdp.
struct Grd {
  const corvane_testkit::WaylandSession& desktop;
  std::string view_display;
  corvane_testkit::TempDir dir;
  std::map<std::string, std::string> env;
  std::unique_ptr<BackgroundChild> daemon, viewer;
  std::string error;

  static std::filesystem::path root() { return corvane_testkit::source_path("build/wayland"); }

  bool configure() {
    env = desktop.env();
    // Its settings in a key file of the run's (no dconf service on the
    // desktop's bus), its schema compiled beside the system's.
    const auto schemas = dir.path() / "schemas";
    std::filesystem::create_directories(schemas);
    for (const auto& from : {std::filesystem::path("/usr/share/glib-2.0/schemas"), root() / "usr/share/glib-2.0/schemas"}) {
      for (const auto& e : std::filesystem::directory_iterator(from)) {
        if (e.path().extension() == ".xml") {
          std::filesystem::copy_file(e.path(), schemas / e.path().filename(),
                                     std::filesystem::copy_options::overwrite_existing);
        }
      }
    }
    ChildOptions o;
    o.env = env;
    if (corvane_testkit::run_child({"/usr/bin/glib-compile-schemas", schemas.string()}, o).exit_code != 0) {
      return fail("glib-compile-schemas failed");
    }
    env["GSETTINGS_BACKEND"] = "keyfile";
    env["GSETTINGS_SCHEMA_DIR"] = schemas.string();
    env["WLOG_LEVEL"] = "ERROR";
    const auto key = dir.path() / "grd.key", cert = dir.path() / "grd.crt";
    if (corvane_testkit::run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=corvane-bench"},
                                   o)
            .exit_code != 0) {
      return fail("openssl could not make the certificate");
    }
    o.env = env;
    const std::string grdctl = (root() / "usr/bin/grdctl").string();
    for (const auto& args : std::vector<std::vector<std::string>>{{"rdp", "set-tls-cert", cert.string()},
                                                                   {"rdp", "set-tls-key", key.string()},
                                                                   {"rdp", "set-credentials", "bench", "benchpass"},
                                                                   {"rdp", "disable-view-only"},
                                                                   {"rdp", "enable"}}) {
      std::vector<std::string> argv = {grdctl, "--headless"};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = corvane_testkit::run_child(argv, o);
      if (r.exit_code != 0) return fail(("grdctl " + args[1] + " failed: " + r.err).c_str());
    }
    daemon = std::make_unique<BackgroundChild>(
        std::vector<std::string>{(root() / "usr/libexec/gnome-remote-desktop-daemon").string(), "--headless"}, o);
    if (!corvane_testkit::eventually([] { return corvane_testkit::tcp_accepts(kGrdPort); }, 30s)) {
      return fail("gnome-remote-desktop did not listen on 3389");
    }
    return true;
  }

  bool start() {
    ChildOptions o;
    o.env = {{"DISPLAY", view_display}, {"WLOG_LEVEL", "ERROR"}, {"HOME", dir.path().string()}};
    o.timeout = 3600s;
    viewer = std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/xfreerdp", "/v:127.0.0.1:" + std::to_string(kGrdPort), "/u:bench",
                                 "/p:benchpass", "/cert:ignore",
                                 "/size:" + std::to_string(kHostW) + "x" + std::to_string(kHostH)},
        o);
    return true;
  }
  void stop() { viewer.reset(); }
  bool fail(const char* what) {
    error = what;
    return false;
  }
};

struct Pair {
  std::string name;
  std::function<bool()> start;
  std::function<void()> stop;
  std::function<void()> idle;
  std::function<int()> pid;  // the serving process
  std::vector<double> ms;
  int missed = 0;
  double cpu_per_frame = 0, idle_cpu_per_s = 0, busy_cpu_per_s = 0;
  int frames = 0;
};

}  // namespace
}  // namespace bench_wayland_host

int main() {
  using namespace bench_wayland_host;
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  ::setenv("CORVANE_TEST_DISABLE_MDNS_BROWSE", "1", 1);
  if (auto why = corvane_testkit::WaylandSession::missing()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  if (corvane_testkit::tcp_accepts(kGrdPort)) {
    std::fprintf(stderr, "port 3389 is taken: gnome-remote-desktop cannot listen\n");
    return 1;
  }
  const std::string view_display = corvane_testkit::XvfbGtk::display(kViewW, kViewH);
  if (view_display.empty()) {
    std::fprintf(stderr, "Xvfb or GTK did not start\n");
    return 1;
  }
  auto desktop = corvane_testkit::WaylandSession::start({.width = kHostW, .height = kHostH});
  auto client = desktop->spawn(corvane_testkit::wayland_client_argv());
  if (!corvane_testkit::line_starting(*client, "ready", 30s)) {
    std::fprintf(stderr, "the Wayland client did not come up\n%s", desktop->logs().c_str());
    return 1;
  }
  Screens screens(std::move(client), view_display);
  screens.paint(false);

  bench::RuntimeSession ours;
  if (!ours.start_in(desktop->env())) {
    std::fprintf(stderr, "%s\n", ours.error.c_str());
    return 1;
  }
  Grd grd{*desktop, view_display, {}, {}, {}, {}, {}};
  if (!grd.configure()) {
    std::fprintf(stderr, "%s\n", grd.error.c_str());
    return 1;
  }

  std::vector<Pair> pairs;
  pairs.push_back({"ours", [&] { return ours.connect(); }, [&] { ours.disconnect(); }, [&] { ours.drain(); },
                   [&] { return ours.host->pid(); }, {}, 0, 0, 0, 0, 0});
  pairs.push_back({"grd", [&] { return grd.start(); }, [&] { grd.stop(); }, {}, [&] { return grd.daemon->pid(); }, {}, 0,
                   0, 0, 0, 0});

  bool failed = false;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    for (int pass = 0; pass < kPasses && !failed; ++pass) {
      for (auto& p : pairs) {
        if (!p.start()) {
          std::fprintf(stderr, "%s did not start\n", p.name.c_str());
          failed = true;
          return;
        }
        const auto spot = screens.find_picture(60s);
        if (!spot) {
          std::fprintf(stderr, "%s: the client's window never showed on the viewer's screen\n", p.name.c_str());
          p.stop();
          failed = true;
          return;
        }
        std::vector<double> ms;
        int missed = 0;
        screens.flips(*spot, kFlips / kPasses, ms, missed, p.idle);
        if (pass == 0) {
          // CPU while animated, then while still, connected.
          const double before = bench::process_cpu_seconds(p.pid());
          p.frames = screens.animate(kCpuWindow);
          if (p.idle) p.idle();
          const double animated = bench::process_cpu_seconds(p.pid()) - before;
          std::this_thread::sleep_for(1s);  // the last frames leave the pipeline
          const double still_from = bench::process_cpu_seconds(p.pid());
          std::this_thread::sleep_for(kCpuWindow);
          if (p.idle) p.idle();
          const double still = bench::process_cpu_seconds(p.pid()) - still_from;
          const double seconds = std::chrono::duration<double>(kCpuWindow).count();
          p.cpu_per_frame = p.frames > 0 ? animated / p.frames : 0;
          p.busy_cpu_per_s = animated / seconds;
          p.idle_cpu_per_s = still / seconds;
        }
        p.stop();
        std::printf("pass %d %-4s median %.1f ms (%zu flips, %d missed)\n", pass + 1, p.name.c_str(),
                    bench::median(ms), ms.size(), missed);
        std::fflush(stdout);
        p.ms.insert(p.ms.end(), ms.begin(), ms.end());
        p.missed += missed;
      }
    }
  });
  if (failed) return 1;
  (void)ours.stop_host();
  grd.daemon->stop();

  std::map<std::string, const Pair*> by;
  for (const auto& p : pairs) {
    by[p.name] = &p;
    std::printf("%-4s latency median %.1f ms p95 %.1f ms (%zu flips, %d missed); animated %d frames in %.0f s: "
                "%.2f CPU-ms a frame, %.3f CPU-s a second; still %.3f CPU-s a second\n",
                p.name.c_str(), bench::median(p.ms), bench::quantile(p.ms, 0.95), p.ms.size(), p.missed, p.frames,
                std::chrono::duration<double>(kCpuWindow).count(), p.cpu_per_frame * 1000, p.busy_cpu_per_s,
                p.idle_cpu_per_s);
  }
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio latency_grd %.3f\n", ratio(bench::median(by["ours"]->ms), bench::median(by["grd"]->ms)));
  std::printf("ratio cpu_per_frame %.3f\n", ratio(by["ours"]->cpu_per_frame, by["grd"]->cpu_per_frame));
  std::printf("ratio idle_cpu %.3f\n", ratio(by["ours"]->idle_cpu_per_s, by["ours"]->busy_cpu_per_s));
  return 0;
}
