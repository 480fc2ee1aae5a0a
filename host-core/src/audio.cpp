/*
 * Turns a buffer of little-endian 32-bit float PCM into signed 16-bit samples.
 */
#include "corvane_host_core/audio.h"

#include <bit>
#include <cmath>

namespace corvane_host_core::audio {

namespace {

// Both ends scale by 32767, so -1.0 gives -32767 and -32768 never comes out; 0.5 gives 16383.5,
// rounded away from zero to 16384.
inline std::int16_t convert(float sample) noexcept {
  // The comparisons send NaN to 0 (both fail): no undefined conversion.
  float clamped = 0.0f;
  if (sample >= 1.0f) {
    clamped = 1.0f;
  } else if (sample <= -1.0f) {
    clamped = -1.0f;
  } else if (sample == sample) {
    clamped = sample;
  }
  // |clamped * 32767| <= 32767, so the result always fits.
  return static_cast<std::int16_t>(std::lround(static_cast<double>(clamped) * 32767.0));
}

inline float load_f32le(const std::uint8_t* p) noexcept {
  // Built by shifts, so neither alignment nor host byte order matters.
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

}  // namespace

std::vector<std::int16_t> pcm_f32le_to_i16(std::span<const std::uint8_t> samples) {
  // Drops a trailing partial sample: 10 bytes give 2 samples.
  const std::size_t n = samples.size() / 4;
  std::vector<std::int16_t> out(n);
  const std::uint8_t* p = samples.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = convert(load_f32le(p + 4 * i));
  return out;
}

}  // namespace corvane_host_core::audio
