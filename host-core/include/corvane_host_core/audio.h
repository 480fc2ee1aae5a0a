// Encoded audio as the host's audio encoder hands it over, and the sample
// conversion in front of the encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane_host_core::audio {

using Bytes = std::vector<std::uint8_t>;

// One compressed audio packet: the access unit, the decoder configuration
// that travels ahead of it when present, the capture time.
struct EncodedAudio {
  Bytes payload;
  std::optional<Bytes> config;
  std::uint64_t timestamp_us = 0;
  friend bool operator==(const EncodedAudio&, const EncodedAudio&) = default;
};

// Little-endian 32-bit float samples to signed 16-bit: each sample is
// clamped to [-1, 1], scaled by 32767 and rounded half away from zero. One
// sample per complete 4 bytes; 1 to 3 trailing bytes are ignored. NaN
// becomes 0.
std::vector<std::int16_t> pcm_f32le_to_i16(std::span<const std::uint8_t> samples);

}  // namespace corvane_host_core::audio
