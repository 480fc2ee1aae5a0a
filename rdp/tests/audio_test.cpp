// The sound handler's rules.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "corvane_rdp/audio.h"

namespace {

using namespace corvane_rdp::audio;

// Builds a 16-bit format whose derived fields agree: 2 channels at 48000 give a block of 4 bytes
// and 192000 bytes per second.
AudioFormat format(std::uint16_t channels, std::uint32_t rate) {
  const std::uint16_t align = static_cast<std::uint16_t>(channels * 2);
  return {1, channels, rate, rate * align, align, 16, 0};
}

// Puts sample i together from its four bytes, lowest first, so the result does not depend on the
// host's byte order.
float float_at(const AudioBlock& block, std::size_t i) {
  std::uint32_t bits = 0;
  for (int b = 0; b < 4; ++b) bits |= std::uint32_t{block.bytes[4 * i + b]} << (8 * b);
  return std::bit_cast<float>(bits);
}

TEST(RdpAudio, OfferedFormatsInOrder) {
  const auto formats = offered_formats();
  ASSERT_EQ(formats.size(), 4u);
  EXPECT_EQ(formats[0], format(2, 48000));
  EXPECT_EQ(formats[1], format(1, 48000));
  EXPECT_EQ(formats[2], format(2, 44100));
  EXPECT_EQ(formats[3], format(1, 44100));
  EXPECT_EQ(formats[0].avg_bytes_per_sec, 192000u);
  AudioHandler handler(std::make_shared<AudioQueue>());
  EXPECT_EQ(handler.get_flags(), 0u);
  // Equal data pointers show that the handler hands out the same storage as offered_formats, not a
  // copy.
  EXPECT_EQ(handler.get_formats().data(), formats.data());
}

TEST(RdpAudio, WaveKeepsOnlyWholeBlocksOfOfferedFormats) {
  struct Case {
    AudioFormat format;
    std::size_t bytes;
    bool queued;
  };
  AudioFormat with_extra = format(2, 48000);
  with_extra.extra_size = 2;
  AudioFormat eight_bit = format(1, 48000);
  eight_bit.bits_per_sample = 8;
  // 192000 bytes is one second of 48 kHz stereo and still passes. 196000 is also whole 4-byte
  // blocks but is too long, 192001 and 6 end inside a block, and 22050 is not an offered rate.
  const Case cases[] = {
      {format(2, 48000), 192000, true},  {format(2, 48000), 192001, false}, {format(2, 48000), 196000, false},
      {format(2, 48000), 6, false},      {format(2, 48000), 8, true},       {format(1, 48000), 2, true},
      {format(2, 44100), 4, true},       {format(1, 44100), 2, true},       {format(2, 22050), 4, false},
      {format(2, 48000), 0, false},      {with_extra, 4, false},            {eight_bit, 2, false},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<AudioQueue>();
    AudioHandler handler(queue);
    std::vector<std::uint8_t> data(c.bytes, 0);
    EXPECT_EQ(handler.wave(c.format, data), c.queued) << c.format.samples_per_sec << " " << c.bytes;
    auto blocks = queue->take();
    ASSERT_EQ(blocks.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      // Each 2-byte sample becomes a 4-byte float, so the size doubles.
      EXPECT_EQ(blocks[0].bytes.size(), c.bytes * 2);
      EXPECT_EQ(blocks[0].sample_rate, c.format.samples_per_sec);
      EXPECT_EQ(blocks[0].channels, c.format.channels);
    }
  }
}

TEST(RdpAudio, SamplesBecomeFloatsAndTheQueueKeepsTheNewestEight) {
  auto queue = std::make_shared<AudioQueue>();
  AudioHandler handler(queue);
  handler.open();
  // -32768, 32767, 0, 16384 as little-endian 16-bit.
  const std::vector<std::uint8_t> samples = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x40};
  ASSERT_TRUE(handler.wave(format(2, 48000), samples));
  auto blocks = queue->take();
  ASSERT_EQ(blocks.size(), 1u);
  // Samples are divided by 32768, so the lowest reaches exactly -1 while the highest stays just
  // under 1.
  EXPECT_EQ(float_at(blocks[0], 0), -1.0f);
  EXPECT_EQ(float_at(blocks[0], 1), 32767.0f / 32768.0f);
  EXPECT_EQ(float_at(blocks[0], 2), 0.0f);
  EXPECT_EQ(float_at(blocks[0], 3), 0.5f);
  EXPECT_EQ(debug_form(blocks[0]), "AudioBlock { sample_rate: 48000, channels: 2, bytes: 16 }");
  EXPECT_TRUE(queue->take().empty());

  // Blocks of 10 ms at 48 kHz stereo: stamped 0, 10, 20, ... from the open.
  handler.open();
  const std::vector<std::uint8_t> ten_ms(1920, 0);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(handler.wave(format(2, 48000), ten_ms));
  // Nine blocks went in and eight are kept. The one stamped 0 was pushed out, so index 0 holds
  // stamp 10.
  blocks = queue->take();
  ASSERT_EQ(blocks.size(), 8u);
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].timestamp, (i + 1) * 10) << i;
  // Opening again restarts the stamps at 0. For mono at 44100, 882 bytes are 441 samples, again 10
  // ms.
  handler.open();
  ASSERT_TRUE(handler.wave(format(1, 44100), std::vector<std::uint8_t>(882, 0)));
  ASSERT_TRUE(handler.wave(format(1, 44100), std::vector<std::uint8_t>(882, 0)));
  blocks = queue->take();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].timestamp, 0u);
  EXPECT_EQ(blocks[1].timestamp, 10u);

  ASSERT_TRUE(handler.wave(format(2, 48000), ten_ms));
  // Closing also discards the block that was queued and not yet taken.
  handler.close();
  EXPECT_TRUE(queue->take().empty());
}

}  // namespace
