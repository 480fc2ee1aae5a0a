// Screen capture and encode against ffmpeg's own x11grab, in one run:
//   ours    X11ScreenCapturer on an Xvfb screen of 1920x1080 where colour
//           bars move at 60 frames/s, each newest frame encoded by
//           FfmpegVideoEncoder (libx264 ultrafast, zerolatency, yuv420p,
//           8 Mbit/s) on the benchmark thread, as on the host's media thread.
//   ffmpeg  ffmpeg -f x11grab -framerate 240 of the same screen with the same
//           encoder settings into -f null.
// Both rows run for kSeconds, alternating, twice each; then the HEVC rows
// (libx265) once each. Frames are counted as the new pictures they carry,
// what a viewer sees: ours grabs when the screen changed, while ffmpeg at
// 240 frames/s also encodes repeats of one picture. A side's new pictures
// are its frames, at most the pictures the bars drew meanwhile (which
// credits ffmpeg with every picture). Frames/s and CPU per frame (user +
// system time of the process over those frames) end the output:
//   cpu per frame ours <ms> ffmpeg <ms> ratio <ours/ffmpeg>
//   ratio fps_hevc <ours/ffmpeg frames per second, HEVC>
//   ratio fps <ours/ffmpeg frames per second, H.264>
// with the raw figures (every encoded frame, repeats too) as stage lines.
// Run it alone on quiet cores: taskset -c 2-7 build/bench/bench_capture_encode
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "corvane_core/logging.h"
#include "ffmpeg_peer.h"
#include "corvane_host_linux/capture.h"
#include "corvane_host_linux/encoder.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/x_server.h"

namespace {

using namespace corvane_host_linux;
using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 8.0;

struct Tally {
  double frames = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double pictures = 0;  // what the bars drew meanwhile
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
  double cpu_ms_per_frame() const { return frames > 0 ? 1000.0 * cpu_seconds / frames : 0; }
  // Frames beyond the pictures drawn repeat one: at most one new picture a
  // frame.
  double new_pictures() const { return std::min(frames, pictures); }
  double new_fps() const { return seconds > 0 ? new_pictures() / seconds : 0; }
  double cpu_ms_per_new_picture() const { return new_pictures() > 0 ? 1000.0 * cpu_seconds / new_pictures() : 0; }
};

struct Rig {
  std::unique_ptr<corvane_testkit::XServer> x = corvane_testkit::XServer::xvfb(1920, 1080);
  corvane_testkit::MovingBars bars{x->display(), 1920, 1080, 60};
};

Rig& rig() {
  static Rig r;
  return r;
}

Tally ours_h264, ffmpeg_h264, ours_hevc, ffmpeg_hevc;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void run_ours(benchmark::State& state, bool hevc, Tally& tally) {
  auto c = x11::Connection::open(rig().x->display());
  if (!c) {
    state.SkipWithError(c.error().c_str());
    return;
  }
  capture::X11ScreenCapturer cap(std::make_unique<capture::X11GrabSource>(std::move(*c)));
  cap.set_frame_rate_ceiling(120);
  encoder::FfmpegVideoEncoder enc(encoder::Backend::Software,
                                  {.bit_rate = 8'000'000, .expected_fps = 60, .gop_frames = 600});
  enc.set_codec(hevc);
  if (auto s = cap.start(); !s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  for (auto _ : state) {
    std::uint64_t frames = 0;
    const std::uint64_t drawn0 = rig().bars.frames();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(kSeconds);
    while (Clock::now() < end) {
      auto frame = cap.next_frame_timeout(std::chrono::milliseconds(100));
      if (!frame) continue;
      if (enc.encode(*frame, false)) ++frames;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    tally.frames += double(frames);
    tally.seconds += seconds;
    tally.cpu_seconds += process_cpu_seconds() - cpu0;
    tally.pictures += double(rig().bars.frames() - drawn0);
  }
  cap.stop();
  state.counters["fps"] = tally.fps();
  state.counters["cpu_ms_per_frame"] = tally.cpu_ms_per_frame();
}

void run_ffmpeg(benchmark::State& state, bool hevc, Tally& tally) {
  for (auto _ : state) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-f", "x11grab",
                                  "-framerate", "240", "-video_size", "1920x1080", "-i", rig().x->display(),
                                  "-t", std::to_string(kSeconds)};
    if (hevc) {
      argv.insert(argv.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                               "log-level=error"});
    } else {
      argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"});
    }
    argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-b:v", "8M", "-f", "null", "-"});
    corvane_testkit::ChildOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto t0 = Clock::now();
    const std::uint64_t drawn0 = rig().bars.frames();
    auto r = corvane_testkit::run_child(argv, options);
    const double drawn = double(rig().bars.frames() - drawn0);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.exit_code != 0) {
      state.SkipWithError(("ffmpeg failed: " + r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0)).c_str());
      return;
    }
    const auto report = corvane_bench::read_ffmpeg_report(r.err);
    const double rtime = report.seconds > 0 ? report.seconds : wall;
    state.SetIterationTime(rtime);
    tally.frames += report.frames;
    tally.seconds += rtime;
    tally.cpu_seconds += report.cpu_seconds;
    // The pictures of ffmpeg's own run time (it starts up before it grabs).
    tally.pictures += wall > 0 ? drawn * rtime / wall : drawn;
  }
  state.counters["fps"] = tally.fps();
  state.counters["cpu_ms_per_frame"] = tally.cpu_ms_per_frame();
}

void ours_h264_row(benchmark::State& s) { run_ours(s, false, ours_h264); }
void ffmpeg_h264_row(benchmark::State& s) { run_ffmpeg(s, false, ffmpeg_h264); }
void ours_hevc_row(benchmark::State& s) { run_ours(s, true, ours_hevc); }
void ffmpeg_hevc_row(benchmark::State& s) { run_ffmpeg(s, true, ffmpeg_hevc); }

double ratio(double ours, double peer) { return peer > 0 ? ours / peer : 0.0; }

void ratio_lines(const char* label, const Tally& ours, const Tally& peer) {
  std::printf("%s: ours %.1f fps %.2f ms CPU/frame, ffmpeg %.1f fps %.2f ms CPU/frame (new pictures; bars %.1f/s)\n",
              label, ours.new_fps(), ours.cpu_ms_per_new_picture(), peer.new_fps(), peer.cpu_ms_per_new_picture(),
              ours.seconds > 0 ? ours.pictures / ours.seconds : 0.0);
  std::printf("stage raw_%s ours %.1f fps %.2f ms CPU/frame, ffmpeg %.1f fps %.2f ms CPU/frame; ratio fps %.3f "
              "cpu_per_frame %.3f\n",
              label, ours.fps(), ours.cpu_ms_per_frame(), peer.fps(), peer.cpu_ms_per_frame(), ratio(ours.fps(), peer.fps()),
              ratio(ours.cpu_ms_per_frame(), peer.cpu_ms_per_frame()));
}

}  // namespace

int main(int argc, char** argv) {
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  rig();
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("capture_encode_h264_ours", ours_h264_row)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("capture_encode_h264_ffmpeg", ffmpeg_h264_row)->Iterations(1)->UseManualTime();
  }
  benchmark::RegisterBenchmark("capture_encode_hevc_ours", ours_hevc_row)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("capture_encode_hevc_ffmpeg", ffmpeg_hevc_row)->Iterations(1)->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ratio_lines("h264", ours_h264, ffmpeg_h264);
  ratio_lines("hevc", ours_hevc, ffmpeg_hevc);
  std::printf("frames counted as new pictures: ours grabs on change, ffmpeg also encodes repeats\n");
  std::printf("cpu per frame ours %.2f ms ffmpeg %.2f ms ratio %.3f\n", ours_h264.cpu_ms_per_new_picture(),
              ffmpeg_h264.cpu_ms_per_new_picture(),
              ratio(ours_h264.cpu_ms_per_new_picture(), ffmpeg_h264.cpu_ms_per_new_picture()));
  std::printf("ratio fps_hevc %.3f\n", ratio(ours_hevc.new_fps(), ffmpeg_hevc.new_fps()));
  std::printf("ratio fps %.3f\n", ratio(ours_h264.new_fps(), ffmpeg_h264.new_fps()));
  return 0;
}
