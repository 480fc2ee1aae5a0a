// The PulseAudio monitor capture against a real sound server that the test
// starts, PulseAudio and PipeWire's PulseAudio server alike: a tone played
// with paplay into the default sink comes back from its monitor in stamped
// chunks, at the pace the sink plays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "corvane_core/clock.h"
#include "corvane_host_linux/audio.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/resources.h"

namespace audio_capture_heavy_test {
namespace {

namespace audio = corvane_host_linux::audio;
using corvane_host_core::traits::AudioChunk;
using corvane_testkit::PulseServer;
using corvane_testkit::SoundServer;
using namespace std::chrono_literals;

// The cases that run on both servers.
class SystemAudioCapture : public ::testing::TestWithParam<SoundServer> {};

bool loud(const AudioChunk& c) {
  for (float v : corvane_testkit::left_channel_f32le(c.samples)) {
    if (std::abs(v) > 0.05f) return true;
  }
  return false;
}

// Takes chunks until one is loud (a player needs a moment to start), then
// for `how_long` more; at most 15 s in all. `arrived` gets the time each
// chunk was taken.
std::vector<AudioChunk> collect(audio::PulseAudioCapturer& capturer, std::chrono::milliseconds how_long,
                                std::vector<std::chrono::steady_clock::time_point>* arrived = nullptr) {
  std::vector<AudioChunk> chunks;
  auto end = std::chrono::steady_clock::now() + 15s;
  bool heard = false;
  while (std::chrono::steady_clock::now() < end) {
    while (auto c = capturer.next_chunk()) {
      const auto now = std::chrono::steady_clock::now();
      if (!heard && loud(*c)) {
        heard = true;
        end = std::min(end, now + how_long);
      }
      chunks.push_back(std::move(*c));
      if (arrived) arrived->push_back(now);
    }
    std::this_thread::sleep_for(2ms);
  }
  return chunks;
}

// paplay with a short buffer, so that it starts soon.
std::vector<std::string> paplay(const std::filesystem::path& file) {
  return {"/usr/bin/paplay", "--latency-msec=20", "-d", "hostsink", file.string()};
}

// The left channel of the chunks from the first loud sample on.
std::vector<float> loud_part(const std::vector<AudioChunk>& chunks) {
  std::vector<float> all;
  for (const auto& c : chunks) {
    auto left = corvane_testkit::left_channel_f32le(c.samples);
    all.insert(all.end(), left.begin(), left.end());
  }
  auto first = std::find_if(all.begin(), all.end(), [](float v) { return std::abs(v) > 0.05f; });
  return {first, all.end()};
}

TEST_P(SystemAudioCapture, RecordsTheDefaultSinksMonitorInStampedChunks) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::sound_server_resource(GetParam()));
  corvane_core::clock::mono_us();  // the clock's origin lies well before the first chunk
  auto pulse = PulseServer::start(GetParam());
  const auto tone = pulse->dir() / "tone.wav";
  corvane_testkit::write_tone_wav(tone, 1000, 0.5, 4);

  audio::PulseAudioCapturer capturer({.server = pulse->server(), .device = {}});
  auto started = capturer.start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(capturer.source_name(), "hostsink.monitor");
  auto player = pulse->spawn(paplay(tone));
  const auto chunks = collect(capturer, 2000ms);
  capturer.stop();
  EXPECT_FALSE(capturer.next_chunk());
  ASSERT_GT(chunks.size(), 50u);

  // Whole frames, 5 to 20 ms each (the server's choice); stamps strictly
  // increasing, apart by the frames of the chunk before (smoothed: at most
  // half a chunk off, typically not at all), and the whole run's span the
  // sum of its chunks.
  std::vector<std::size_t> frames;
  for (const auto& c : chunks) {
    ASSERT_EQ(c.samples.size() % audio::FRAME_BYTES, 0u);
    frames.push_back(c.samples.size() / audio::FRAME_BYTES);
  }
  std::vector<std::size_t> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t median = sorted[sorted.size() / 2];
  EXPECT_GE(median, 240u);
  EXPECT_LE(median, 960u);
  std::uint64_t span_frames = 0;
  std::vector<double> misfit;  // gap to the next chunk less the chunk's duration, in us
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    ASSERT_GT(chunks[i].timestamp_us, chunks[i - 1].timestamp_us) << i;
    const double gap = double(chunks[i].timestamp_us - chunks[i - 1].timestamp_us);
    const double duration = double(audio::duration_us(chunks[i - 1].samples.size()));
    EXPECT_NEAR(gap, duration, duration / 2 + 1) << "chunk " << i;
    misfit.push_back(gap - duration);
    span_frames += frames[i - 1];
  }
  std::sort(misfit.begin(), misfit.end());
  EXPECT_NEAR(misfit[misfit.size() / 2], 0.0, 2000.0) << "the typical gap is the chunk's duration";
  const double span = double(chunks.back().timestamp_us - chunks.front().timestamp_us);
  EXPECT_NEAR(span, double(span_frames) * 1e6 / audio::SAMPLE_RATE, 20000.0);

  // The tone, at the level it was played (0.5 of full scale: -6 dB), and
  // nothing at other frequencies. Measured per 100 ms block (a whole number
  // of cycles of every frequency looked at) and taken at the median block:
  // a player with a 20 ms buffer on a loaded machine may run dry now and
  // then, and the silence and the phase jump it leaves in the sink belong
  // to one block, not to what the capture recorded.
  const auto left = loud_part(chunks);
  ASSERT_GT(left.size(), 24000u) << "half a second of the tone at least";
  std::vector<double> levels;
  std::vector<double> margins;  // the tone over the loudest other frequency
  for (std::size_t at = 4800; at + 4800 <= left.size(); at += 4800) {
    const std::span<const float> block(left.data() + at, 4800);
    const double level = corvane_testkit::tone_db(block, 48000, 1000);
    double loudest_other = -300;
    for (double other : {250.0, 500.0, 1500.0, 3000.0}) {
      loudest_other = std::max(loudest_other, corvane_testkit::tone_db(block, 48000, other));
    }
    levels.push_back(level);
    margins.push_back(level - loudest_other);
  }
  const auto middle = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::string blocks;
  for (double l : levels) blocks += std::to_string(l) + " ";
  EXPECT_NEAR(middle(levels), -6.02, 3.0) << "block levels: " << blocks;
  EXPECT_GT(middle(margins), 30.0) << "block levels: " << blocks;
}

// A player with the default buffer of 2 s asks its sink for no particular
// latency. The capture asks for its own, so the sink renders a little at a
// time and the monitor delivers what is played as it is played, not seconds
// of it at once and then nothing: over any stretch of the run, the audio
// taken runs at most a fraction of a second ahead of or behind the clock.
TEST_P(SystemAudioCapture, ChunksArriveAtThePaceTheSinkPlays) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::sound_server_resource(GetParam()));
  auto pulse = PulseServer::start(GetParam());
  const auto tone = pulse->dir() / "tone.wav";
  corvane_testkit::write_tone_wav(tone, 440, 0.5, 4);
  audio::PulseAudioCapturer capturer({.server = pulse->server(), .device = {}});
  auto started = capturer.start();
  ASSERT_TRUE(started) << started.error();
  auto player = pulse->spawn({"/usr/bin/paplay", "-d", "hostsink", tone.string()});
  std::vector<std::chrono::steady_clock::time_point> arrived;
  const auto chunks = collect(capturer, 2000ms, &arrived);
  capturer.stop();
  const auto first_loud = std::find_if(chunks.begin(), chunks.end(), loud);
  ASSERT_NE(first_loud, chunks.end()) << "the tone was captured";
  // From half a second after the tone began: how far the audio taken so far
  // runs ahead of the time that has passed.
  std::size_t from = static_cast<std::size_t>(first_loud - chunks.begin());
  while (from < chunks.size() && arrived[from] - arrived[first_loud - chunks.begin()] < 500ms) ++from;
  ASSERT_LT(from + 50, chunks.size()) << chunks.size() << " chunks";
  double audio_us = 0;
  double lowest = 0;
  double highest = 0;
  for (std::size_t i = from + 1; i < chunks.size(); ++i) {
    audio_us += double(audio::duration_us(chunks[i].samples.size()));
    const double wall_us = double(std::chrono::duration_cast<std::chrono::microseconds>(arrived[i] - arrived[from]).count());
    lowest = std::min(lowest, audio_us - wall_us);
    highest = std::max(highest, audio_us - wall_us);
  }
  EXPECT_LT(highest - lowest, 250'000.0) << "the audio ran between " << lowest / 1000 << " and " << highest / 1000
                                         << " ms off the clock over " << audio_us / 1000 << " ms";
}

TEST(PulseAudioCapture, TheLayoutLineIsWrittenOncePerProcess) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  auto pulse = PulseServer::start();
  const auto tone = pulse->dir() / "tone.wav";
  corvane_testkit::write_tone_wav(tone, 440, 0.3, 10);
  const bool written_before = audio::layout_line_written();
  corvane_testkit::LogCapture log;
  auto player = pulse->spawn(paplay(tone));
  for (int cycle = 0; cycle < 2; ++cycle) {
    audio::PulseAudioCapturer capturer({.server = pulse->server(), .device = {}});
    ASSERT_TRUE(capturer.start());
    EXPECT_FALSE(collect(capturer, 200ms).empty()) << "cycle " << cycle;
    capturer.stop();
  }
  EXPECT_EQ(log.count("[CV-HOST-AUDIO] PulseAudio layout: interleaved"), written_before ? 0u : 1u) << log.dump();
  if (!written_before) {
    EXPECT_EQ(*log.find("[CV-HOST-AUDIO] PulseAudio layout: interleaved")->field("planes"), "1");
  }
}

TEST_P(SystemAudioCapture, AServerThatGoesAwayStopsTheStream) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::sound_server_resource(GetParam()));
  auto pulse = PulseServer::start(GetParam());
  corvane_testkit::LogCapture log;
  audio::PulseAudioCapturer capturer({.server = pulse->server(), .device = {}});
  ASSERT_TRUE(capturer.start());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(capturer.fatal_error());
  pulse->kill();
  std::optional<std::string> fault;
  for (int i = 0; i < 500 && !fault; ++i) {
    std::this_thread::sleep_for(10ms);
    fault = capturer.fatal_error();
  }
  ASSERT_TRUE(fault) << log.dump();
  EXPECT_TRUE(fault->starts_with("PulseAudio stream (audio) stopped: ")) << *fault;
  EXPECT_EQ(log.count("PulseAudio stream (audio) stopped with error: " + fault->substr(35)), 1u) << log.dump();
  capturer.stop();
  EXPECT_FALSE(capturer.fatal_error());
}

INSTANTIATE_TEST_SUITE_P(Servers, SystemAudioCapture, corvane_testkit::both_sound_servers(),
                         corvane_testkit::sound_server_case_name);

}  // namespace
}  // namespace audio_capture_heavy_test
