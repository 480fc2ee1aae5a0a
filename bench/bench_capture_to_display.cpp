// From a change on the host's screen to the same change in the viewer's
// window on another screen, against two remote-desktop pairs, in one run:
//   ours  the host runtime (corvane-test-host serve --runtime
//         --real-platform) on Xvfb :A (1280x720) and this process's viewer
//         window on Xvfb :B (1600x1000), over the LAN URL on 127.0.0.1;
//   vnc   x11vnc -localhost -nopw on :A and TigerVNC's vncviewer on :B;
//   rdp   freerdp-shadow-cli on :A (no authentication, TLS security) and
//         xfreerdp on :B.
// A flipper draws a 200x200 square in the middle of :A, black and white in
// turn every 500 ms, and takes CLOCK_MONOTONIC after a round trip to :A; a
// watcher reads the pixel of :B where the viewer shows the square's centre
// (an xcb GetImage every 1 ms) and takes the clock when it has the new
// colour. Where the square shows on :B is found before each pass by
// flipping it twice and comparing the whole of :B. Passes alternate, kPasses
// of each, kFlips / kPasses flips a pass. Printed: the median and p95 of
// each pair, whether our median is within the VNC pair's, the floor of ours
// (the wait from a flip to the capture stamp of the host's capturer at its
// frame-rate ceiling, and the encode and decode times of the host's encoder
// and the viewer's decoder on frames of the same flipping screen, from the
// frames' capture stamps), then
//   ratio latency_vnc <our median / x11vnc+TigerVNC median>
//   ratio latency_rdp <our median / FreeRDP shadow median>
//
//   taskset -c 2-11 build/bench/bench_capture_to_display
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_host_linux/capture.h"
#include "corvane_host_linux/encoder.h"
#include "corvane_host_runtime/media_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_viewer_linux/decoder.h"
#include "corvane_testkit/test_sshd.h"
#include "runtime_session.h"

namespace bench_capture_to_display {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;

constexpr std::uint32_t kHostW = 1280, kHostH = 720;
constexpr std::uint32_t kViewW = 1600, kViewH = 1000;
constexpr std::uint32_t kSquare = 200;
constexpr std::int32_t kSquareX = (kHostW - kSquare) / 2, kSquareY = (kHostH - kSquare) / 2;
constexpr int kFlips = 100;
constexpr int kPasses = 2;
constexpr auto kFlipEvery = 500ms;
constexpr auto kMissAfter = 3s;
constexpr std::uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000;


using bench::Spot;

// The flipper on :A and the watcher on :B.
struct Screens {
  corvane_testkit::XPainter host;
  corvane_testkit::XPainter view;
  bool white = false;  // the square's colour now

  // The pointer goes to a corner of :A, away from the square that the
  // viewers' cursor marks would otherwise cover.
  Screens(const std::string& a, const std::string& b) : host(a), view(b) {
    host.move_pointer(8, 8);
    host.sync();
  }

  void paint(bool w) {
    white = w;
    host.fill(kSquareX, kSquareY, kSquare, kSquare, w ? kWhite : kBlack);
    host.sync();
  }

  // Where :B shows the square: the box of the pixels that turn white and
  // then black again with it, once that box is about square and full.
  std::optional<Spot> find_square(std::chrono::seconds within) {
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
      if (!box || box->second < kSquare * kSquare / 4) continue;
      const auto [spot, count] = *box;
      const bool squarish = spot.w * 10 >= spot.h * 8 && spot.h * 10 >= spot.w * 8;
      if (squarish && count * 10 >= std::size_t{spot.w} * spot.h * 8) return spot;
    }
    return std::nullopt;
  }

  // n flips; each one's time from the flip to its colour at `spot` on :B
  // goes into `ms`, a flip not seen within kMissAfter into `missed`.
  // `idle` runs in the wait before each flip.
  void flips(const Spot& spot, int n, std::vector<double>& ms, int& missed, const std::function<void()>& idle) {
    bench::time_flips(
        n, kFlipEvery, kMissAfter, white, [&](bool w) { return paint(w), true; },
        [&]() -> std::optional<std::uint32_t> {
          const auto px = view.read(spot.x, spot.y, 1, 1);
          if (px.size() != 1) return std::nullopt;
          return px[0];
        },
        ms, missed, idle);
  }
};

struct Pair {
  std::string name;
  std::function<bool()> start;  // false when the pair could not start
  std::function<void()> stop;
  std::function<void()> idle;   // between flips
  std::vector<double> ms;
  int missed = 0;
};

ChildOptions quiet_child(const std::string& display, std::map<std::string, std::string> env = {}) {
  ChildOptions o;
  o.env = std::move(env);
  o.env["DISPLAY"] = display;
  o.timeout = 3600s;
  return o;
}

bool wait_accepting(int port) {
  return corvane_testkit::eventually([port] { return corvane_testkit::tcp_accepts(port); }, 30s);
}

// x11vnc on :A and TigerVNC's viewer on :B.
struct Vnc {
  std::string a, b;
  std::unique_ptr<BackgroundChild> server, viewer;
  bool start() {
    const int port = corvane_testkit::free_tcp_port();
    server = std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/x11vnc", "-display", a, "-rfbport", std::to_string(port), "-localhost",
                                 "-nopw", "-forever", "-shared", "-quiet"},
        quiet_child(a));
    if (!wait_accepting(port)) return false;
    viewer = std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/vncviewer", "-SecurityTypes", "None", "-AlertOnFatalError=0", "-Log",
                                 "*:stderr:0", "127.0.0.1::" + std::to_string(port)},
        quiet_child(b));
    return true;
  }
  void stop() {
    // Each is let end: x11vnc removes its shared-memory segments only then.
    if (viewer) viewer->stop();
    if (server) server->stop();
    viewer.reset();
    server.reset();
  }
};

// FreeRDP's X11 shadow server on :A and its X11 client on :B.
struct Rdp {
  std::string a, b;
  std::unique_ptr<BackgroundChild> server, viewer;
  bool start() {
    const int port = corvane_testkit::free_tcp_port();
    server = std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/freerdp-shadow-cli", "/port:" + std::to_string(port),
                                 "/bind-address:127.0.0.1", "-auth", "/sec:tls"},
        quiet_child(a, {{"WLOG_LEVEL", "ERROR"}}));
    if (!wait_accepting(port)) return false;
    viewer = std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/xfreerdp", "/v:127.0.0.1:" + std::to_string(port), "/cert:ignore",
                                 "/sec:tls", "-authentication",
                                 "/size:" + std::to_string(kHostW) + "x" + std::to_string(kHostH)},
        quiet_child(b, {{"WLOG_LEVEL", "ERROR"}}));
    return true;
  }
  void stop() {
    viewer.reset();
    server.reset();
  }
};

// The floor of ours on :A's flipping square: each flip's first captured
// frame through the host's encoder and the viewer's decoder, the flips
// 100 ms apart. Milliseconds from the frame's capture stamp to its packet,
// and from there to its picture.
struct Floor {
  std::vector<double> capture_ms, encode_ms, decode_ms;
};

Floor measure_floor(Screens& screens, const std::string& display, std::uint32_t fps, std::uint32_t kbps, bool hevc) {
  using namespace corvane_host_linux;
  namespace clock = corvane_core::clock;
  Floor floor;
  auto conn = x11::Connection::open(display);
  if (!conn) return floor;
  capture::X11ScreenCapturer cap(std::make_unique<capture::X11GrabSource>(std::move(*conn)));
  cap.set_frame_rate_ceiling(fps);
  encoder::FfmpegVideoEncoder enc(encoder::Backend::Software,
                                  {.bit_rate = kbps * 1000, .expected_fps = fps, .gop_frames = 600});
  enc.set_codec(hevc);
  auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
  corvane_viewer_linux::decoder::FfmpegVideoDecoder dec(tx);
  if (!cap.start()) return floor;
  bool first = true;
  for (int i = 0; i < 60; ++i) {
    // Flips as far apart as the passes' are, well past the ceiling's
    // interval: a flip right after the last grab would measure the ceiling's
    // wait instead of the capturer's answer to a change.
    std::this_thread::sleep_for(100ms);
    screens.paint(!screens.white);
    const std::uint64_t flipped = clock::monotonic_us();
    std::optional<corvane_host_core::traits::CapturedFrame> frame;
    for (int tries = 0; tries < 50 && !frame; ++tries) {
      auto f = cap.next_frame_timeout(100ms);
      if (f && f->timestamp_us > flipped) frame = std::move(f);
    }
    if (!frame) break;
    auto packet = enc.encode(*frame, first);
    const std::uint64_t encoded = clock::monotonic_us();
    if (!packet || packet->payload.empty()) continue;
    if (packet->codec_config && !dec.configure(*packet->codec_config)) break;
    if (!dec.configured()) continue;
    if (!dec.decode(packet->payload, packet->keyframe, frame->timestamp_us)) continue;
    bool got = false;
    for (int tries = 0; tries < 200 && !got; ++tries) {
      got = rx.try_recv().has_value();
      if (!got) std::this_thread::sleep_for(100us);
    }
    const std::uint64_t decoded = clock::monotonic_us();
    if (!got) continue;
    // The first frame warms the encoder and decoder up.
    if (!std::exchange(first, false)) {
      floor.capture_ms.push_back(static_cast<double>(frame->timestamp_us - flipped) / 1000.0);
      floor.encode_ms.push_back(static_cast<double>(encoded - frame->timestamp_us) / 1000.0);
      floor.decode_ms.push_back(static_cast<double>(decoded - encoded) / 1000.0);
    }
  }
  cap.stop();
  return floor;
}

// The host's last media targets from its event lines
// ("media target_bitrate_kbps=<n> target_fps=<n>").
void read_targets(const std::vector<std::string>& lines, std::uint32_t& kbps, std::uint32_t& fps) {
  for (const auto& line : lines) {
    if (!line.starts_with("media ")) continue;
    for (const auto& w : bench::words(line)) {
      if (w.starts_with("target_bitrate_kbps=")) kbps = static_cast<std::uint32_t>(std::stoul(w.substr(20)));
      if (w.starts_with("target_fps=")) fps = static_cast<std::uint32_t>(std::stoul(w.substr(11)));
    }
  }
}

}  // namespace
}  // namespace bench_capture_to_display

int main() {
  using namespace bench_capture_to_display;
  namespace host_runtime = corvane_host_runtime::host_runtime;
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  ::setenv("CORVANE_TEST_DISABLE_MDNS_BROWSE", "1", 1);
  const std::string view_display = corvane_testkit::XvfbGtk::display(kViewW, kViewH);
  if (view_display.empty()) {
    std::fprintf(stderr, "Xvfb or GTK did not start\n");
    return 1;
  }
  bench::RuntimeSession ours;
  if (!ours.start(kHostW, kHostH)) {
    std::fprintf(stderr, "%s\n", ours.error.c_str());
    return 1;
  }
  const std::string host_display = ours.screen->display();
  Screens screens(host_display, view_display);
  screens.paint(false);

  Vnc vnc{host_display, view_display, {}, {}};
  Rdp rdp{host_display, view_display, {}, {}};
  std::vector<Pair> pairs;
  pairs.push_back({"ours", [&] { return ours.connect(); }, [&] { ours.disconnect(); }, [&] { ours.drain(); }, {}, 0});
  pairs.push_back({"vnc", [&] { return vnc.start(); }, [&] { vnc.stop(); }, {}, {}, 0});
  pairs.push_back({"rdp", [&] { return rdp.start(); }, [&] { rdp.stop(); }, {}, {}, 0});

  bool failed = false;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    for (int pass = 0; pass < kPasses && !failed; ++pass) {
      for (auto& p : pairs) {
        if (!p.start()) {
          std::fprintf(stderr, "%s did not start\n", p.name.c_str());
          failed = true;
          return;
        }
        const auto spot = screens.find_square(60s);
        if (!spot) {
          std::fprintf(stderr, "%s: the square never showed on the viewer's screen\n", p.name.c_str());
          p.stop();
          failed = true;
          return;
        }
        std::vector<double> ms;
        int missed = 0;
        screens.flips(*spot, kFlips / kPasses, ms, missed, p.idle);
        p.stop();
        std::printf("pass %d %-4s median %.1f ms (%zu flips, %d missed; square at %ux%u+%d+%d)\n", pass + 1,
                    p.name.c_str(), bench::median(ms), ms.size(), missed, spot->w, spot->h,
                    spot->x - static_cast<int>(spot->w / 2), spot->y - static_cast<int>(spot->h / 2));
        std::fflush(stdout);
        p.ms.insert(p.ms.end(), ms.begin(), ms.end());
        p.missed += missed;
      }
    }
  });
  if (failed) return 1;

  const std::string host_log = ours.stop_host();
  std::uint32_t kbps = host_runtime::MEDIA_START_BITRATE / 1000, fps = host_runtime::MEDIA_START_FPS;
  read_targets(ours.host_lines, kbps, fps);
  const bool hevc = host_log.find("codec=h264") == std::string::npos;
  const Floor floor = measure_floor(screens, host_display, fps, kbps, hevc);

  std::map<std::string, double> medians;
  for (const auto& p : pairs) {
    medians[p.name] = bench::median(p.ms);
    std::printf("%-4s median %.1f ms p95 %.1f ms min %.1f max %.1f (%zu flips, %d missed)\n", p.name.c_str(),
                bench::median(p.ms), bench::quantile(p.ms, 0.95),
                p.ms.empty() ? 0.0 : *std::min_element(p.ms.begin(), p.ms.end()),
                p.ms.empty() ? 0.0 : *std::max_element(p.ms.begin(), p.ms.end()), p.ms.size(), p.missed);
  }
  // The capture wait is measured from the flip to the frame's capture stamp:
  // the capturer grabs when the server reports a change, so it is no longer
  // taken as one interval of the ceiling.
  const double cap = bench::median(floor.capture_ms);
  const double enc = bench::median(floor.encode_ms), dec = bench::median(floor.decode_ms);
  std::printf("floor ours %.1f ms: capture wait %.1f ms (measured from the flip; ceiling %u fps) + %s encode %.1f ms + "
              "decode %.1f ms (medians of %zu frames at %u kbit/s)\n",
              cap + enc + dec, cap, fps, hevc ? "HEVC" : "H.264", enc, dec, floor.encode_ms.size(), kbps);
  const bool met = medians["ours"] <= medians["vnc"];
  std::printf("goal ours median at most 1.0 x x11vnc+TigerVNC median: %s\n", met ? "met" : "not met");
  std::printf("ratio latency_vnc %.3f\n", medians["vnc"] > 0 ? medians["ours"] / medians["vnc"] : 0.0);
  std::printf("ratio latency_rdp %.3f\n", medians["rdp"] > 0 ? medians["ours"] / medians["rdp"] : 0.0);
  return 0;
}
