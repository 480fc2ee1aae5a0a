#include "corvane_host_linux/audio_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace audio_encoder_test {
namespace {

namespace enc = corvane_host_linux::audio_encoder;
using corvane_host_core::traits::AudioChunk;
using Bytes = std::vector<std::uint8_t>;

Bytes floats(const std::vector<float>& values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// `frames` frames of a 1 kHz stereo sine at 48 kHz, from frame `start`.
AudioChunk sine_chunk(std::size_t start, std::size_t frames, std::uint64_t timestamp_us) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(start + i) / 48000.0));
    v[2 * i] = v[2 * i + 1] = s;
  }
  return {floats(v), timestamp_us};
}

TEST(AacEncoder, TheTimestampRuleTakesTheLastChunkStartingAtOrBeforeThePacket) {
  using Anchors = std::deque<enc::Anchor>;
  const struct {
    Anchors anchors;
    std::uint64_t packets_out;
    std::uint64_t want;
    std::size_t left;  // anchors kept
  } cases[] = {
      {{}, 0, 0, 0},                                   // no anchor at all
      {{{0, 10}, {480, 20}, {960, 30}}, 0, 10, 3},     // packet 0 starts in the first chunk
      {{{0, 10}, {480, 20}, {960, 30}}, 1, 30, 1},     // packet 1 (frame 1024) in the chunk at 960
      {{{0, 10}, {1024, 20}}, 1, 20, 1},               // a chunk starting exactly at the packet
      {{{0, 10}}, 5, 10, 1},                           // the last anchor always stays
  };
  for (const auto& c : cases) {
    Anchors a = c.anchors;
    EXPECT_EQ(enc::packet_timestamp(a, c.packets_out), c.want);
    EXPECT_EQ(a.size(), c.left);
  }
}

TEST(AacEncoder, ConfigureAnswersTheAudioSpecificConfig) {
  enc::AacEncoder encoder;
  auto asc = encoder.configure(48000, 2, 128000);
  ASSERT_TRUE(asc) << asc.error();
  // AAC LC, 48 kHz, 2 channels; FFmpeg adds the extension that says
  // explicitly that no SBR follows (sync 0x2b7, type 5, not present).
  EXPECT_EQ(*asc, (Bytes{0x11, 0x90, 0x56, 0xE5, 0x00}));
  enc::AacEncoder mono;
  auto mono_asc = mono.configure(44100, 1, 64000);
  ASSERT_TRUE(mono_asc) << mono_asc.error();
  EXPECT_EQ(Bytes(mono_asc->begin(), mono_asc->begin() + 2), (Bytes{0x12, 0x08}));
}

TEST(AacEncoder, RefusesWhatItCannotDo) {
  enc::AacEncoder encoder;
  EXPECT_EQ(encoder.encode(sine_chunk(0, 480, 0)).error(), "audio encoder: encode() before configure()");
  EXPECT_EQ(encoder.configure(48000, 0, 128000).error(), "audio encoder: channels must be > 0");
  auto bad_rate = encoder.configure(1, 2, 128000);
  ASSERT_FALSE(bad_rate);
  EXPECT_TRUE(bad_rate.error().starts_with("avcodec_open2 failed: AVERROR ")) << bad_rate.error();
}

TEST(AacEncoder, PacketsOf480FrameChunksTakeEveryOtherChunksTimestamp) {
  enc::AacEncoder encoder;
  ASSERT_TRUE(encoder.configure(48000, 2, 128000));
  std::vector<std::uint64_t> stamps;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    auto packets = encoder.encode(sine_chunk(i * 480, 480, 1'000'000 + i * 10'000));
    ASSERT_TRUE(packets) << packets.error();
    for (const auto& p : *packets) {
      EXPECT_FALSE(p.config);
      EXPECT_GT(p.payload.size(), 0u);
      EXPECT_LE(p.payload.size(), 1536u);
      bytes += p.payload.size();
      stamps.push_back(p.timestamp_us);
    }
  }
  // 19,200 frames: 18 whole packets went in, the encoder holds one back.
  ASSERT_GE(stamps.size(), 10u);
  EXPECT_EQ(stamps.size(), encoder.packets_out());
  // Packet n starts at frame 1024 n, in chunk floor(1024 n / 480).
  for (std::size_t n = 0; n < stamps.size(); ++n) EXPECT_EQ(stamps[n], 1'000'000 + (1024 * n / 480) * 10'000) << n;
  EXPECT_EQ(encoder.frames_total(), 40u * 480);
  // About 128 kbit/s once the first packets are behind.
  EXPECT_GT(bytes, 1000u);
}

TEST(AacEncoder, ChunksAddWholeFramesOnly) {
  enc::AacEncoder encoder;
  ASSERT_TRUE(encoder.configure(48000, 2, 128000));
  // Fewer samples than channels: no samples and no anchor.
  ASSERT_TRUE(encoder.encode({floats({0.25f}), 5}));
  ASSERT_TRUE(encoder.encode({{}, 6}));
  EXPECT_EQ(encoder.frames_total(), 0u);
  EXPECT_TRUE(encoder.anchors().empty());
  EXPECT_TRUE(encoder.pending().empty());
  // An odd stereo chunk loses its last sample; beyond full scale clips.
  ASSERT_TRUE(encoder.encode({floats({2.0f, -3.0f, 0.5f}), 7}));
  EXPECT_EQ(encoder.frames_total(), 1u);
  EXPECT_EQ(encoder.pending(), (std::deque<std::int16_t>{32767, -32767}));
  ASSERT_EQ(encoder.anchors().size(), 1u);
  EXPECT_EQ(encoder.anchors().front(), (enc::Anchor{0, 7}));
}

TEST(AacEncoder, PacketsCompletedEarlierStillComeOutOfAnEmptyChunk) {
  enc::AacEncoder encoder;
  ASSERT_TRUE(encoder.configure(48000, 2, 128000));
  // 3 packets' worth in one chunk: the encoder's look-ahead holds one.
  auto first = encoder.encode(sine_chunk(0, 3 * 1024, 0));
  ASSERT_TRUE(first);
  const std::size_t out = first->size();
  auto again = encoder.encode({{}, 1});
  ASSERT_TRUE(again);
  EXPECT_EQ(out + again->size(), encoder.packets_out());
  EXPECT_GE(encoder.packets_out(), 2u);
  EXPECT_LT(encoder.pending().size(), 2u * 1024);
}

}  // namespace
}  // namespace audio_encoder_test
