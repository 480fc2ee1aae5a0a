/*
 * Checks how bytes of little-endian 32-bit float audio become signed 16-bit samples, including
 * out-of-range and incomplete input.
 */
#include "corvane_host_core/audio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace audio_test {
namespace {

using corvane_host_core::audio::pcm_f32le_to_i16;

std::vector<std::uint8_t> f32le(std::initializer_list<float> samples) {
  std::vector<std::uint8_t> out;
  for (float f : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

// The scale is 32767, so 0.5 gives 16383.5, which rounds away from zero to 16384. The range is
// symmetric: -1.0 and anything below it give -32767, not -32768. NaN has no nearest sample and
// becomes 0.
TEST(PcmF32ToI16, ClampsScalesAndRoundsHalfAwayFromZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto got = pcm_f32le_to_i16(f32le({1.0f, -1.0f, 2.0f, 0.5f, -0.5f, 0.0f, -2.0f, inf, -inf, nan}));
  const std::vector<std::int16_t> want = {32767, -32767, 32767, 16384, -16384, 0, -32767, 32767, -32767, 0};
  EXPECT_EQ(got, want);
}

TEST(PcmF32ToI16, IgnoresTrailingBytes) {
  auto seven = f32le({0.25f});
  // Seven bytes hold one whole four-byte sample; the three left over are dropped.
  seven.insert(seven.end(), {1, 2, 3});
  EXPECT_EQ(pcm_f32le_to_i16(seven), (std::vector<std::int16_t>{8192}));  // 8191.75 rounds up
  EXPECT_TRUE(pcm_f32le_to_i16(std::vector<std::uint8_t>{1, 2, 3}).empty());
  EXPECT_TRUE(pcm_f32le_to_i16({}).empty());
}

}  // namespace
}  // namespace audio_test
