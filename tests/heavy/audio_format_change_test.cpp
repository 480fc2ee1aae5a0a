// The viewer's audio output across a change of the stream's format on a real
// sound server: a 440 Hz tone encoded to AAC is played in one format, the
// output is configured for the next at once (no pause between), and the tone
// goes on in the new format; parec records the sink's monitor, started
// through PulseServer::record so that the null sink no longer runs ahead
// when the first stream opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "corvane_host_linux/audio_encoder.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/resources.h"
#include "corvane_viewer_linux/audio.h"

namespace audio_format_change_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr double kTone = 440;
constexpr float kAmplitude = 0.4f;  // -8 dB

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

// 50 ms of the tone at `rate`, stereo float32le, from frame `first` on.
corvane_host_linux::audio_encoder::traits::AudioChunk tone_chunk(std::uint32_t rate, std::uint64_t first,
                                                                 std::uint64_t at_us) {
  const std::size_t frames = rate / 20;
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    samples[2 * i] = samples[2 * i + 1] = kAmplitude * static_cast<float>(std::sin(2 * M_PI * kTone * t));
  }
  corvane_host_linux::audio_encoder::traits::AudioChunk chunk;
  chunk.samples.resize(samples.size() * sizeof(float));
  std::memcpy(chunk.samples.data(), samples.data(), chunk.samples.size());
  chunk.timestamp_us = at_us;
  return chunk;
}

struct Change {
  const char* name;
  std::uint32_t from, to;
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class AudioFormatChange : public ::testing::TestWithParam<Change> {};

// One second of tone in the first format, then two in the second, each
// block sent at its time and the second format configured between two
// blocks. The tone is heard before the change and right after it.
TEST_P(AudioFormatChange, TheToneGoesOnAtOnceInTheNewFormat) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  const Change change = GetParam();
  auto pulse = corvane_testkit::PulseServer::start();
  const auto recording = pulse->dir() / "played.raw";
  corvane_viewer_linux::audio::PulseAudioOutput output({.server = pulse->server(), .device = "viewersink"});
  auto recorder = pulse->record("viewersink", recording);

  std::uint64_t at_us = 0;
  auto next = std::chrono::steady_clock::now();
  std::size_t sent_bytes = 0;
  for (const auto& [rate, blocks] : {std::pair{change.from, 20u}, std::pair{change.to, 40u}}) {
    corvane_host_linux::audio_encoder::AacEncoder encoder;
    auto asc = encoder.configure(rate, 2, 128000);
    ASSERT_TRUE(asc) << asc.error();
    ASSERT_TRUE(output.configure(*asc));
    for (std::uint32_t n = 0; n < blocks; ++n) {
      auto packets = encoder.encode(tone_chunk(rate, std::uint64_t{n} * rate / 20, at_us));
      ASSERT_TRUE(packets) << packets.error();
      for (const auto& p : *packets) {
        output.play(p.payload);
        sent_bytes += p.payload.size();
      }
      at_us += 50'000;
      next += 50ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::this_thread::sleep_for(300ms);  // the last packets leave the output
  // Packets sent at their pace find a free buffer (a loaded machine may
  // still bunch a few).
  EXPECT_LT(output.discarded_bytes(), sent_bytes / 20) << "of " << sent_bytes;
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(recording, ec) >= 48000u * 8 * 7 / 2;
      },
      15s));
  recorder.reset();

  // Quarter seconds from the tone's first loud sample on: 12 of tone, 0-3
  // in the first format, 4 holding the change, 5-11 in the second. Each
  // holds the tone (-8 dB); a stream that takes no sound leaves exact
  // silence (-300 dB) for a second or more, while a loaded machine may cost
  // one window a moment's underrun. Whole windows hold 440 Hz well above
  // other frequencies (479 Hz is where 44.1 kHz samples played at 48 kHz
  // would put it).
  const auto left = corvane_testkit::left_channel_f32le(read_file(recording));
  const auto first = std::find_if(left.begin(), left.end(), [](float v) { return std::abs(v) > 0.05f; });
  ASSERT_NE(first, left.end()) << "the tone was heard";
  const std::size_t start = static_cast<std::size_t>(first - left.begin());
  constexpr std::size_t kWindow = 12000;
  ASSERT_GE(left.size(), start + 12 * kWindow) << "recorded " << left.size() << " frames";
  std::string levels;
  int heard_before = 0, heard_after = 0;
  for (std::size_t w = 0; w < 12; ++w) {
    const std::span<const float> window(left.data() + start + w * kWindow, kWindow);
    const double db = corvane_testkit::tone_db(window, 48000, kTone);
    levels += std::to_string(static_cast<int>(std::lround(db))) + " ";
    if (w == 4 || db <= -20) continue;
    ++(w < 4 ? heard_before : heard_after);
    if (db <= -12) continue;  // a gap spreads the tone over other frequencies
    for (double other : {300.0, 479.0, 600.0, 1000.0}) {
      EXPECT_LT(corvane_testkit::tone_db(window, 48000, other), db - 20) << "window " << w << ", " << other << " Hz";
    }
  }
  EXPECT_GE(heard_before, 3) << change.name << ": 440 Hz per quarter second (dB): " << levels;
  EXPECT_GE(heard_after, 6) << change.name << ": 440 Hz per quarter second (dB): " << levels;
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioFormatChange,
                         ::testing::Values(Change{"From48kTo44k", 48000, 44100}, Change{"From48kTo48k", 48000, 48000}),
                         [](const ::testing::TestParamInfo<Change>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace audio_format_change_test
