// The whole host streaming a busy screen, against two other programs that do
// the same job, in one run on one Xvfb screen of 1920x1080 where a full-screen
// animation plays at 60 frames/s (16 pixmaps of detailed patterns copied to
// the root window in turn):
//   (a) runtime  corvane-test-host serve --runtime --real-platform (XShm
//                capture, FFmpeg's H.264, sealing, the LAN route) to a
//                corvane-test-viewer on loopback with the viewer's default
//                codec offer (HEVC, then H.264: the host's own codec list
//                decides, as with a user's viewer), that opens every picture
//                and counts them (it sends no reports);
//   (b) ffmpeg   ffmpeg -f x11grab -framerate 60 with libx264 at the host
//                encoder's preset, zerolatency and the host's target bitrate
//                (the one its status reports, else its start bitrate), to
//                -f null;
//   (c) x11vnc   x11vnc serving the screen to a small RFB client
//                (bench/rfb_zrle_count.py) that counts ZRLE updates.
// Each phase runs kSeconds. Rows: CPU seconds per streamed second of the
// serving process (utime + stime from /proc) and frames (updates) per second;
// then
//   ratio cpu_per_frame <runtime/ffmpeg>
//   ratio fps <runtime/ffmpeg>
// and the x11vnc row beside them. The runtime's row is the stream it holds:
// its count begins kSettleSeconds after the session is established, once
// the bitrate loop has left its start (30 frames/s until two receiver
// reports have agreed on a faster rate); ffmpeg runs at 60 from its first
// frame. Stage lines give the lead-in, the figures counted from the
// session's start, the longest gap between the counted pictures, the
// bitrate loop's frame rates, the capturer's skips and the ratios to four
// places (a frame more or less in the count moves the fps ratio by 0.0008).
//
//   build/bench/bench_host_stream
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane_host_runtime/media_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_server.h"
#include "common.h"
#include "ffmpeg_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr double kSeconds = 20.0;
constexpr double kSettleSeconds = 3.0;
// The host's software H.264 preset (FfmpegVideoEncoder's libx264 options).
constexpr const char* kHostPreset = "ultrafast";

using bench::process_cpu_seconds;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

struct Row {
  double frames = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  // The runtime's lead-in before the count, and what its log told.
  double settle_frames = 0;
  double settle_seconds = 0;
  double settle_cpu_seconds = 0;
  double longest_gap_ms = 0;  // between the counted pictures' capture times
  std::string abr_fps;          // the frame rate of each bitrate-loop window, in order
  std::string capture_skipped;  // stale frames the capturer skipped, total
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
  double cpu_per_second() const { return seconds > 0 ? cpu_seconds / seconds : 0; }
  double cpu_ms_per_frame() const { return frames > 0 ? 1000.0 * cpu_seconds / frames : 0; }
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_host_stream: %s\n", why.c_str());
  std::exit(1);
}

// (a) The runtime to a counting viewer; `kbps` gets the status's target.
Row runtime_phase(const std::string& display, std::uint32_t& kbps, std::string& codec) {
  corvane_testkit::TempDir host_dir, viewer_dir;
  const auto host_program = corvane_testkit::test_program("corvane-test-host").string();
  const auto viewer_program = corvane_testkit::test_program("corvane-test-viewer").string();
  auto options = [](const corvane_testkit::TempDir& dir, std::map<std::string, std::string> env) {
    ChildOptions o;
    o.env = std::move(env);
    o.env["XDG_CONFIG_HOME"] = dir.path().string();
    // The host's event lines come from its info records.
    o.env["CORVANE_LOG"] = "info";
    o.timeout = 120s;
    return o;
  };
  const auto host_env = options(host_dir, {{"DISPLAY", display}, {"CORVANE_HOST_DISABLE_AUDIO", "1"}});
  const auto viewer_env = options(viewer_dir, {});
  const auto h = words(corvane_testkit::run_child({host_program, "init"}, host_env).out);
  const auto v = words(corvane_testkit::run_child({viewer_program, "init"}, viewer_env).out);
  if (h.size() != 2 || v.size() != 2) fail("the test programs did not make their identities");
  corvane_testkit::run_child({host_program, "pair", v[0], v[1]}, host_env);
  corvane_testkit::run_child({viewer_program, "pin", h[0], h[1]}, viewer_env);

  BackgroundChild host({host_program, "serve", "--runtime", "--real-platform"}, host_env);
  const auto port = line_starting(host, "lan-port ", 30s);
  if (!port) fail("the host did not come up: " + (host.close_stdin(), host.wait(10s).err));
  BackgroundChild viewer({viewer_program, "connect", "ws://127.0.0.1:" + words(*port).at(1) + "/ws", h[0], "--count",
                          std::to_string(kSeconds), "--settle", std::to_string(kSettleSeconds)},
                         viewer_env);
  if (!line_starting(viewer, "established ", 30s)) fail("no session: " + viewer.wait(10s).err);
  const double cpu_start = process_cpu_seconds(host.pid());
  const auto settled = line_starting(viewer, "settled ", std::chrono::milliseconds(static_cast<int>(kSettleSeconds * 1000) + 30000));
  if (!settled) fail("the viewer did not settle: " + viewer.wait(10s).err);
  const double cpu0 = process_cpu_seconds(host.pid());
  const auto counted = line_starting(viewer, "counted ", std::chrono::milliseconds(static_cast<int>(kSeconds * 1000) + 30000));
  const double cpu1 = process_cpu_seconds(host.pid());
  if (!counted) fail("the viewer counted nothing: " + viewer.wait(10s).err);
  viewer.close_stdin();
  (void)viewer.wait(30s);
  host.close_stdin();
  const auto host_done = host.wait(30s);
  // The status's media targets, as the host reported them.
  std::istringstream out(host_done.out);
  for (std::string line; std::getline(out, line);) {
    if (!line.starts_with("media target_bitrate_kbps=")) continue;
    kbps = static_cast<std::uint32_t>(std::stoul(line.substr(26)));
  }
  // The codec the session negotiated, from the host's log.
  constexpr std::string_view kNegotiated = "codec negotiated for session codec=";
  if (const auto at = host_done.err.find(kNegotiated); at != std::string::npos) {
    codec = words(host_done.err.substr(at + kNegotiated.size(), 16)).at(0);
  }
  // The bitrate loop's windows and the capturer's skips, from the host's log.
  Row row;
  std::istringstream log(host_done.err);
  for (std::string line; std::getline(log, line);) {
    if (line.find("[CV-HOST-ABR] bitrate=") != std::string::npos) {
      if (const auto at = line.find(" fps="); at != std::string::npos) {
        row.abr_fps += (row.abr_fps.empty() ? "" : " ") + words(line.substr(at + 5, 8)).at(0);
      }
    }
    if (const auto at = line.find("skipped_total="); at != std::string::npos) {
      row.capture_skipped = words(line.substr(at + 14, 24)).at(0);
    }
  }
  const auto w = words(*counted);
  row.frames = std::stod(w.at(1));
  row.seconds = std::stod(w.at(3));
  row.longest_gap_ms = std::stod(w.at(4));
  row.cpu_seconds = cpu1 - cpu0;
  const auto s = words(*settled);
  row.settle_frames = std::stod(s.at(1));
  row.settle_seconds = std::stod(s.at(2));
  row.settle_cpu_seconds = cpu0 - cpu_start;
  return row;
}

// (b) ffmpeg's own grab and encode of the same screen.
Row ffmpeg_phase(const std::string& display, std::uint32_t kbps) {
  const std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-f", "x11grab",
                                      "-framerate", "60", "-video_size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                      "-i", display, "-t", std::to_string(kSeconds), "-c:v", "libx264", "-preset",
                                      kHostPreset, "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v",
                                      std::to_string(kbps) + "k", "-f", "null", "-"};
  ChildOptions o;
  o.timeout = 120s;
  const auto r = corvane_testkit::run_child(argv, o);
  if (r.exit_code != 0) fail("ffmpeg failed: " + r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0));
  const auto report = corvane_bench::read_ffmpeg_report(r.err);
  Row row;
  row.frames = report.frames;
  row.seconds = report.seconds;
  row.cpu_seconds = report.cpu_seconds;
  return row;
}

// (c) x11vnc to the RFB client.
Row x11vnc_phase(const std::string& display) {
  const std::uint16_t port = free_port();
  ChildOptions o;
  o.timeout = 120s;
  BackgroundChild server({"/usr/bin/x11vnc", "-display", display, "-rfbport", std::to_string(port), "-localhost",
                          "-nopw", "-forever", "-shared", "-quiet"},
                         o);
  BackgroundChild client({CORVANE_PYTHON, corvane_testkit::source_path("bench/rfb_zrle_count.py").string(),
                          std::to_string(port), std::to_string(kSeconds)},
                         o);
  // The server's CPU over the client's counting: from its first update on.
  std::this_thread::sleep_for(1s);
  const double cpu0 = process_cpu_seconds(server.pid());
  const auto t0 = Clock::now();
  const auto updates = line_starting(client, "updates ", std::chrono::milliseconds(static_cast<int>(kSeconds * 1000) + 30000));
  const double cpu1 = process_cpu_seconds(server.pid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!updates) fail("the RFB client counted nothing: " + client.wait(10s).err);
  // Let end, x11vnc removes its shared-memory segments.
  server.stop();
  const auto w = words(*updates);
  Row row;
  row.frames = std::stod(w.at(1));
  row.seconds = std::stod(w.at(3));
  row.cpu_seconds = (cpu1 - cpu0) * (wall > 0 ? row.seconds / wall : 1.0);
  return row;
}

void print_row(const char* name, const char* unit, const Row& r) {
  std::printf("row %-8s %s/s %6.2f  cpu-s/s %5.2f  cpu-ms/%s %6.2f  (%.0f in %.3f s)\n", name, unit, r.fps(),
              r.cpu_per_second(), unit, r.cpu_ms_per_frame(), r.frames, r.seconds);
}

}  // namespace

int main() {
  auto x = corvane_testkit::XServer::xvfb(kWidth, kHeight);
  corvane_testkit::PixmapAnimation animation(x->display(), kWidth, kHeight, 60);
  const auto animation_start = Clock::now();
  std::this_thread::sleep_for(1s);

  std::uint32_t kbps = 0;
  std::string codec = "unknown";
  const Row runtime = runtime_phase(x->display(), kbps, codec);
  const bool from_status = kbps != 0;
  if (!from_status) kbps = corvane_host_runtime::host_runtime::MEDIA_START_BITRATE / 1000;
  const Row ffmpeg = ffmpeg_phase(x->display(), kbps);
  const Row vnc = x11vnc_phase(x->display());

  std::printf("animation %.1f frames/s; ffmpeg at %u kbit/s (%s)\n",
              static_cast<double>(animation.frames()) /
                  std::chrono::duration<double>(Clock::now() - animation_start).count(),
              kbps,
              from_status ? "the host's status" : "the host's start bitrate; its status reported no target");
  std::printf("runtime viewer: the default codec offer (h265, h264); negotiated %s\n", codec.c_str());
  print_row("runtime", "frame", runtime);
  print_row("ffmpeg", "frame", ffmpeg);
  print_row("x11vnc", "update", vnc);
  // From the session's start: the lead-in and the count together.
  Row whole;
  whole.frames = runtime.frames + runtime.settle_frames;
  whole.seconds = runtime.seconds + runtime.settle_seconds;
  whole.cpu_seconds = runtime.cpu_seconds + runtime.settle_cpu_seconds;
  std::printf("stage runtime settle %.0f frames in %.2f s (%.1f frames/s) before the count\n", runtime.settle_frames,
              runtime.settle_seconds, runtime.settle_seconds > 0 ? runtime.settle_frames / runtime.settle_seconds : 0.0);
  std::printf("stage runtime from_established frame/s %.1f cpu-ms/frame %.2f ratio fps %.3f ratio cpu_per_frame %.3f\n",
              whole.fps(), whole.cpu_ms_per_frame(), ffmpeg.fps() > 0 ? whole.fps() / ffmpeg.fps() : 0.0,
              ffmpeg.cpu_ms_per_frame() > 0 ? whole.cpu_ms_per_frame() / ffmpeg.cpu_ms_per_frame() : 0.0);
  std::printf("stage runtime longest_capture_gap_ms %.1f (one lost picture of the animation makes a gap of %.1f or more)\n",
              runtime.longest_gap_ms, 2000.0 / 60);
  std::printf("stage runtime abr_fps %s\n", runtime.abr_fps.empty() ? "none" : runtime.abr_fps.c_str());
  std::printf("stage runtime capture_skipped %s\n", runtime.capture_skipped.empty() ? "0" : runtime.capture_skipped.c_str());
  std::printf("stage ratio fps %.4f cpu_per_frame %.4f\n", ffmpeg.fps() > 0 ? runtime.fps() / ffmpeg.fps() : 0.0,
              ffmpeg.cpu_ms_per_frame() > 0 ? runtime.cpu_ms_per_frame() / ffmpeg.cpu_ms_per_frame() : 0.0);
  std::printf("runtime counted from %.0f s after the session's start (the bitrate loop's start); ffmpeg from its start\n",
              kSettleSeconds);
  std::printf("ratio cpu_per_frame %.3f\n",
              ffmpeg.cpu_ms_per_frame() > 0 ? runtime.cpu_ms_per_frame() / ffmpeg.cpu_ms_per_frame() : 0.0);
  std::printf("ratio fps %.3f\n", ffmpeg.fps() > 0 ? runtime.fps() / ffmpeg.fps() : 0.0);
  std::printf("x11vnc updates/s %.1f cpu-s/s %.2f\n", vnc.fps(), vnc.cpu_per_second());
  return 0;
}
