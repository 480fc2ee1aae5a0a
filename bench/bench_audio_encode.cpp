// AAC encoding against the ffmpeg program, in one run: 60 s of 48 kHz stereo
// float (a 1 kHz tone with a little noise, made here) encoded at 128 kbit/s
//   ours    by AacEncoder, in 480-frame chunks as the capture delivers them;
//   ffmpeg  by ffmpeg -f f32le -ar 48000 -ac 2 -i in.raw -c:a aac -b:a 128k -f null -.
// Alternating, three times each. The output ends with
//   encode: ours <x> real time, ffmpeg <x> real time
//   ratio speed <ours/ffmpeg>
// Both run hundreds of times faster than real time; the figure guards
// against per-packet copies creeping into the encoder's path.
// Run it alone on quiet cores: taskset -c 2-7 build/bench/bench_audio_encode
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>

#include "corvane_core/logging.h"
#include "corvane_host_linux/audio_encoder.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "ffmpeg_peer.h"

namespace bench_audio_encode {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kChunkFrames = 480;

struct Tally {
  double audio_seconds = 0, seconds = 0;
  double speed() const { return seconds > 0 ? audio_seconds / seconds : 0; }
};
Tally ours, peer;

struct Input {
  corvane_testkit::TempDir dir;
  std::string path = (dir.path() / "in.raw").string();
  std::vector<std::uint8_t> bytes;

  Input() {
    std::vector<float> samples(kRate * kSeconds * 2);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    for (std::size_t i = 0; i < kRate * kSeconds; ++i) {
      const float s = 0.4f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / double(kRate)));
      samples[2 * i] = s + noise(rng);
      samples[2 * i + 1] = s + noise(rng);
    }
    bytes.resize(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
};

Input& input() {
  static Input in;
  return in;
}

void ours_row(benchmark::State& state) {
  const auto& bytes = input().bytes;
  const std::size_t chunk_bytes = kChunkFrames * 8;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    corvane_host_linux::audio_encoder::AacEncoder encoder;
    if (!encoder.configure(48000, 2, 128000)) {
      state.SkipWithError("configure failed");
      return;
    }
    std::size_t packets = 0;
    corvane_host_core::traits::AudioChunk chunk;
    for (std::size_t off = 0; off + chunk_bytes <= bytes.size(); off += chunk_bytes) {
      chunk.samples.assign(bytes.begin() + std::ptrdiff_t(off), bytes.begin() + std::ptrdiff_t(off + chunk_bytes));
      chunk.timestamp_us = off / 8 * 1'000'000 / kRate;
      auto out = encoder.encode(chunk);
      if (!out) {
        state.SkipWithError("encode failed");
        return;
      }
      packets += out->size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["packets"] = double(packets);
    ours.audio_seconds += double(kSeconds);
    ours.seconds += seconds;
  }
  state.counters["x_real_time"] = ours.speed();
}

void ffmpeg_row(benchmark::State& state) {
  for (auto _ : state) {
    corvane_testkit::ChildOptions o;
    o.timeout = std::chrono::seconds(120);
    auto r = corvane_testkit::run_child({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-f", "f32le",
                                         "-ar", "48000", "-ac", "2", "-i", input().path, "-c:a", "aac", "-b:a", "128k",
                                         "-f", "null", "-"},
                                        o);
    if (r.exit_code != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const auto report = corvane_bench::read_ffmpeg_report(r.err);
    state.SetIterationTime(report.seconds);
    peer.audio_seconds += double(kSeconds);
    peer.seconds += report.seconds;
  }
  state.counters["x_real_time"] = peer.speed();
}

}  // namespace
}  // namespace bench_audio_encode

int main(int argc, char** argv) {
  using namespace bench_audio_encode;
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  input();
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("audio_encode_60s_ours", ours_row)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("audio_encode_60s_ffmpeg", ffmpeg_row)->Iterations(1)->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("encode: ours %.0fx real time, ffmpeg %.0fx real time\n", ours.speed(), peer.speed());
  std::printf("ratio speed %.3f\n", peer.speed() > 0 ? ours.speed() / peer.speed() : 0.0);
  return 0;
}
