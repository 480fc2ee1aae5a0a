// The live RDP session's sound path: the engine's PCM blocks through the AAC
// encoder into the viewer's output, here with the real encoder and decoder
// and a sink that counts what it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane_desktop/rdp/audio_output.h"
#include "corvane_host_linux/audio_encoder.h"
#include "corvane_testkit/eventually.h"
#include "corvane_viewer_linux/audio.h"

namespace rdp_audio_output_test {
namespace {

using namespace std::chrono_literals;
namespace va = corvane_viewer_linux::audio;
using corvane_desktop::rdp::audio_output::RdpAudioOutput;
using corvane_rdp::audio::AudioBlock;

// What the sinks were given: frames per opened rate.
struct Played {
  // Guards both containers, as the sink may be writing while the test polls.
  std::mutex mu;
  std::vector<std::uint32_t> opened;
  std::map<std::uint32_t, std::size_t> frames;
  std::size_t frames_at(std::uint32_t rate) {
    std::lock_guard lock(mu);
    // A rate that has played nothing yet is inserted as 0, so polling early is fine.
    return frames[rate];
  }
};

struct CountingSink final : va::PcmSink {
  std::shared_ptr<Played> played;
  std::uint32_t rate, channels;
  CountingSink(std::shared_ptr<Played> p, std::uint32_t r, std::uint32_t c) : played(std::move(p)), rate(r), channels(c) {}
  std::expected<void, std::string> write(std::span<const float> samples) override {
    std::lock_guard lock(played->mu);
    // Samples are interleaved, so 960 floats in stereo count as 480 frames.
    played->frames[rate] += samples.size() / channels;
    return {};
  }
  void interrupt() override {}
};

// 50 ms of a 440 Hz stereo tone as the engine queues it.
AudioBlock block(std::uint32_t rate, std::uint32_t at_ms) {
  // A twentieth of a second: 2205 frames at 44100 Hz, 2400 at 48000 Hz. The tone completes exactly
  // 22 cycles in that time, so successive blocks join without a jump although each starts at phase
  // zero.
  const std::size_t frames = rate / 20;
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[2 * i] = samples[2 * i + 1] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
  }
  AudioBlock b;
  // Four bytes for each float: a 48000 Hz block has 4800 samples and so 19200 bytes.
  b.bytes.resize(samples.size() * 4);
  std::memcpy(b.bytes.data(), samples.data(), b.bytes.size());
  b.sample_rate = rate;
  b.channels = 2;
  b.timestamp = at_ms;
  return b;
}

// Plays one second at each rate through the same RdpAudioOutput, as twenty blocks of 50 ms. The
// time stamps start again at 0 with the second rate.
TEST(RdpAudioOutput, AFormatChangeReconfiguresAndEveryFormatPlays) {
  auto played = std::make_shared<Played>();
  auto output = std::make_unique<va::PulseAudioOutput>([played](std::uint32_t rate, std::uint32_t channels)
                                                           -> std::expected<std::unique_ptr<va::PcmSink>, std::string> {
    std::lock_guard lock(played->mu);
    played->opened.push_back(rate);
    return std::make_unique<CountingSink>(played, rate, channels);
  });
  RdpAudioOutput audio(std::make_unique<corvane_host_linux::audio_encoder::AacEncoder>(), std::move(output));
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    for (std::uint32_t i = 0; i < 20; ++i) {
      ASSERT_TRUE(audio.play(block(rate, i * 50)));
      std::this_thread::sleep_for(5ms);  // at about the pace the queue drains
    }
    // Half of the second sent is enough, 22050 or 24000 frames, so audio still held back in the
    // encoder or a queue doesn't fail the test. The mutex must not be held here, since frames_at
    // locks it.
    EXPECT_TRUE(corvane_testkit::eventually([&] { return played->frames_at(rate) >= rate / 2; }, 5s))
        << played->frames_at(rate) << " frames";
  }
  std::lock_guard lock(played->mu);
  // Exactly two entries means the sink was opened once for each format and not again for later
  // blocks of the same rate.
  EXPECT_EQ(played->opened, (std::vector<std::uint32_t>{44100, 48000}));
}

TEST(RdpAudioOutput, ABlockThatCannotBeConfiguredFailsAndTheNextValidOnePlays) {
  auto played = std::make_shared<Played>();
  auto output = std::make_unique<va::PulseAudioOutput>([played](std::uint32_t rate, std::uint32_t channels)
                                                           -> std::expected<std::unique_ptr<va::PcmSink>, std::string> {
    return std::make_unique<CountingSink>(played, rate, channels);
  });
  RdpAudioOutput audio(std::make_unique<corvane_host_linux::audio_encoder::AacEncoder>(), std::move(output));
  // Only the channel count is wrong; the rate and the samples are those of a valid block, so the
  // refusal can't come from them.
  AudioBlock none = block(48000, 0);
  none.channels = 0;
  EXPECT_FALSE(audio.play(none));
  // The failed block must not leave the output marked as configured, or the valid blocks after it
  // might skip their own configuration.
  EXPECT_FALSE(audio.configured());
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(audio.play(block(48000, i * 50)));
  EXPECT_TRUE(audio.configured());
  EXPECT_TRUE(corvane_testkit::eventually([&] { return played->frames_at(48000) > 0; }, 5s));
}

// What the encoder is given: each chunk's time stamp, and no packets back.
struct StampEncoder final : corvane_host_core::audio::AudioEncoder {
  // Shared so that the test can still read the stamps once the encoder has been moved into the
  // RdpAudioOutput.
  std::shared_ptr<std::vector<std::uint64_t>> stamps = std::make_shared<std::vector<std::uint64_t>>();
  std::expected<corvane_host_core::audio::Bytes, std::string> configure(std::uint32_t, std::uint16_t,
                                                                         std::uint32_t) override {
    return corvane_host_core::audio::Bytes{0x11, 0x90};
  }
  std::expected<std::vector<corvane_host_core::audio::EncodedAudio>, std::string> encode(
      const corvane_host_core::traits::AudioChunk& chunk) override {
    stamps->push_back(chunk.timestamp_us);
    // An empty list is a success without packets, so the test depends on no real encoding.
    return std::vector<corvane_host_core::audio::EncodedAudio>{};
  }
};

struct SilentOutput final : corvane_viewer_core::traits::AudioOutput {
  corvane_viewer_core::traits::Status configure(corvane_viewer_core::traits::ByteView) override { return {}; }
  void play(corvane_viewer_core::traits::ByteView) override {}
};

TEST(RdpAudioOutput, ABlocksMillisecondsReachTheEncoderAsMicroseconds) {
  auto encoder = std::make_unique<StampEncoder>();
  // Copied before the move below, after which the encoder pointer is null.
  const auto stamps = encoder->stamps;
  RdpAudioOutput audio(std::move(encoder), std::make_unique<SilentOutput>());
  // The last value is the largest whole number of milliseconds whose microseconds still fit in 32
  // bits: 4,294,967,000 against a limit of 4,294,967,295.
  for (std::uint32_t at_ms : {0u, 50u, 1'000u, 4'294'967u}) ASSERT_TRUE(audio.play(block(48000, at_ms)));
  // Compared without waiting, so play must have called encode by the time it returns, once for
  // each block and in order.
  EXPECT_EQ(*stamps, (std::vector<std::uint64_t>{0, 50'000, 1'000'000, 4'294'967'000}));
}

}  // namespace
}  // namespace rdp_audio_output_test
