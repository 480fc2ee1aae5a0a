// Decoding and showing video against the ffmpeg program's SDL output, in
// one run on one Xvfb screen: the 1920x1080 H.264 stream of moving content
// (h264_stream.h, 300 pictures at 60 per second), fed at its own rate as
// a host sends it:
//   ours    access units handed to FfmpegVideoDecoder every 1/60 s on a
//           thread of its own, pictures to CairoVideoDisplaySink, shown in a
//           viewer window with 1920x1080 content; pictures drawn per second
//           are counted in the draw handler, from the first access unit to
//           the last picture drawn;
//   ffmpeg  ffmpeg -re -i s.h264 -f sdl2 - with SDL_RENDER_DRIVER=software,
//           frames per second from its frame count and wall time;
//   decode  FfmpegVideoDecoder alone, unpaced (the limit of both).
// Alternating, three times each. The output ends with
//   shown per second ours <n> ffmpeg <n>; decode alone <n>
//   ratio shown_fps <ours/ffmpeg>
// Run it alone on quiet cores: taskset -c 2-7 build/bench/bench_decode_display
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "corvane_core/logging.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_viewer_linux/decoder.h"
#include "corvane_viewer_linux/display.h"
#include "corvane_viewer_linux/window.h"
#include "ffmpeg_peer.h"
#include "h264_stream.h"

namespace bench_decode_display {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace vl = corvane_viewer_linux;
constexpr int kFrames = 300;

struct Tally {
  double frames = 0, seconds = 0;
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
};
Tally ours, peer, decode_alone;

corvane_bench::H264Stream& stream() {
  static corvane_bench::H264Stream s(kFrames, 60);
  return s;
}

template <class F>
void pump_until(F done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done() && Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
}

void ours_row(benchmark::State& state) {
  for (auto _ : state) {
    auto sink = std::make_shared<vl::display::CairoVideoDisplaySink>(false);
    vl::window::ViewerWindow window("Corvane Viewer", 1920, 1080);
    window.show_and_attach(sink);
    pump_until([&] { return window.size() == vl::window::Size{1920, 1080} && window.window_number() != 0; }, 5000ms);
    pump_until([] { return false; }, 200ms);

    std::atomic<bool> fed{false};
    const auto t0 = Clock::now();
    std::thread feeder([&] {
      auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
      vl::decoder::FfmpegVideoDecoder dec(tx);
      if (dec.configure(stream().config)) {
        std::uint64_t pts = 0;
        auto due = Clock::now();
        for (const auto& au : stream().access_units) {
          std::this_thread::sleep_until(due);
          due += std::chrono::microseconds(1000000 / 60);
          (void)dec.decode(au, false, pts++);
          while (auto picture = rx.try_recv()) sink->enqueue_decoded(std::move(*picture));
        }
      }
      fed = true;
      corvane_platform_linux::main_loop::post_to_main([] {});
    });
    // A tick keeps the loop turning while nothing else wakes it.
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    std::uint64_t drawn = 0;
    auto last_draw = t0;
    for (;;) {
      g_main_context_iteration(nullptr, TRUE);
      const auto c = sink->counters();
      if (c.drawn != drawn) {
        drawn = c.drawn;
        last_draw = Clock::now();
      }
      if (fed && Clock::now() - last_draw > 300ms) break;
    }
    g_source_remove(tick);
    feeder.join();
    const double seconds = std::chrono::duration<double>(last_draw - t0).count();
    state.SetIterationTime(seconds);
    ours.frames += double(drawn);
    ours.seconds += seconds;
    window.close();
    pump_until([] { return false; }, 100ms);
  }
  state.counters["shown_fps"] = ours.fps();
}

void ffmpeg_row(benchmark::State& state) {
  for (auto _ : state) {
    corvane_testkit::ChildOptions o;
    o.timeout = 120s;
    o.env["SDL_RENDER_DRIVER"] = "software";
    auto r = corvane_testkit::run_child({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-re", "-i",
                                         stream().path, "-f", "sdl2", "-"},
                                        o);
    const auto report = corvane_bench::read_ffmpeg_report(r.err);
    if (r.exit_code != 0 || report.seconds <= 0) {
      state.SkipWithError(("ffmpeg failed: " + r.err.substr(0, 400)).c_str());
      return;
    }
    state.SetIterationTime(report.seconds);
    peer.frames += report.frames;
    peer.seconds += report.seconds;
  }
  state.counters["shown_fps"] = peer.fps();
}

void decode_row(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
    vl::decoder::FfmpegVideoDecoder dec(tx);
    const auto t0 = Clock::now();
    if (!dec.configure(stream().config)) {
      state.SkipWithError("configure failed");
      return;
    }
    std::uint64_t pictures = 0, pts = 0;
    for (const auto& au : stream().access_units) {
      (void)dec.decode(au, false, pts++);
      while (rx.try_recv()) ++pictures;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    decode_alone.frames += double(pictures);
    decode_alone.seconds += seconds;
  }
  state.counters["fps"] = decode_alone.fps();
}

}  // namespace
}  // namespace bench_decode_display

int main(int argc, char** argv) {
  using namespace bench_decode_display;
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  if (corvane_testkit::XvfbGtk::display(2048, 1280).empty()) {
    std::fprintf(stderr, "Xvfb or GTK did not start\n");
    return 1;
  }
  stream();
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("decode_display_1080p_ours", ours_row)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("decode_display_1080p_ffmpeg_sdl2", ffmpeg_row)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("decode_1080p_alone", decode_row)->Iterations(1)->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("shown per second ours %.1f ffmpeg %.1f; decode alone %.1f (%zu access units)\n", ours.fps(), peer.fps(),
              decode_alone.fps(), stream().access_units.size());
  std::printf("ratio shown_fps %.3f\n", peer.fps() > 0 ? ours.fps() / peer.fps() : 0.0);
  return 0;
}
