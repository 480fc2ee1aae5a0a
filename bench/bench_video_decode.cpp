// Video decoding against the ffmpeg program, in one run: a 1920x1080 H.264
// stream as the host sends it (libx264 ultrafast, zerolatency, 8 Mbit/s,
// 600 frames, made by ffmpeg beforehand) decoded
//   ours    by FfmpegVideoDecoder, one access unit per call as the decode
//           pump hands them over, pictures taken from its channel;
//   ffmpeg  by ffmpeg -flags low_delay -thread_type slice -i s.h264 -f null -.
// Alternating, three times each. The output ends with
//   cpu per frame ours <ms> ffmpeg <ms> ratio <ours/ffmpeg>
//   ratio fps <ours/ffmpeg frames per second>
// Run it alone on quiet cores: taskset -c 2-7 build/bench/bench_video_decode
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "corvane_core/logging.h"
#include "ffmpeg_peer.h"
#include "h264_stream.h"
#include "corvane_testkit/child_process.h"
#include "corvane_viewer_linux/decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 600;

corvane_testkit::ChildOptions long_run(int seconds) {
  corvane_testkit::ChildOptions o;
  o.timeout = std::chrono::seconds(seconds);
  return o;
}

struct Tally {
  double frames = 0, seconds = 0, cpu_seconds = 0;
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
  double cpu_ms_per_frame() const { return frames > 0 ? 1000.0 * cpu_seconds / frames : 0; }
};
Tally ours, peer;

corvane_bench::H264Stream& stream() {
  static corvane_bench::H264Stream s(kFrames, 60);
  return s;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void ours_row(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
    corvane_viewer_linux::decoder::FfmpegVideoDecoder dec(tx);
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    if (!dec.configure(stream().config)) {
      state.SkipWithError("configure failed");
      return;
    }
    std::uint64_t pictures = 0;
    std::uint64_t pts = 0;
    for (const auto& au : stream().access_units) {
      (void)dec.decode(au, false, pts++);
      while (rx.try_recv()) ++pictures;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    ours.frames += double(pictures);
    ours.seconds += seconds;
    ours.cpu_seconds += process_cpu_seconds() - cpu0;
  }
  state.counters["fps"] = ours.fps();
  state.counters["cpu_ms_per_frame"] = ours.cpu_ms_per_frame();
}

void ffmpeg_row(benchmark::State& state) {
  for (auto _ : state) {
    auto r = corvane_testkit::run_child({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-flags",
                                         "low_delay", "-thread_type", "slice", "-i", stream().path, "-f", "null", "-"},
                                        long_run(120));
    if (r.exit_code != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const auto report = corvane_bench::read_ffmpeg_report(r.err);
    state.SetIterationTime(report.seconds);
    peer.frames += report.frames;
    peer.seconds += report.seconds;
    peer.cpu_seconds += report.cpu_seconds;
  }
  state.counters["fps"] = peer.fps();
  state.counters["cpu_ms_per_frame"] = peer.cpu_ms_per_frame();
}

}  // namespace

int main(int argc, char** argv) {
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  stream();
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("video_decode_1080p_ours", ours_row)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("video_decode_1080p_ffmpeg", ffmpeg_row)->Iterations(1)->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("decode: ours %.1f fps, ffmpeg %.1f fps (%zu access units)\n", ours.fps(), peer.fps(),
              stream().access_units.size());
  std::printf("cpu per frame ours %.2f ms ffmpeg %.2f ms ratio %.3f\n", ours.cpu_ms_per_frame(),
              peer.cpu_ms_per_frame(), peer.cpu_ms_per_frame() > 0 ? ours.cpu_ms_per_frame() / peer.cpu_ms_per_frame() : 0.0);
  std::printf("ratio fps %.3f\n", peer.fps() > 0 ? ours.fps() / peer.fps() : 0.0);
  return 0;
}
