// Audio encoding: the interface the Linux layer implements to compress
// captured system audio to AAC (an FFmpeg encoder), and testkit's
// FakeAudioEncoder stands in for. Nothing here touches the system.
//
// Owned by the host runtime's audio thread and called from it alone, one
// call at a time. No call throws; failures are error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "corvane_host_core/audio.h"
#include "corvane_host_core/platform/audio_capture.h"

namespace corvane_host_core::audio {

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;

  // Builds the encoder; the codec configuration bytes (the AAC
  // AudioSpecificConfig) or an error text.
  virtual std::expected<Bytes, std::string> configure(std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::uint32_t bit_rate) = 0;
  // The packets this chunk completed, possibly none (none of them carries a
  // configuration), or an error text (encode before configure among them).
  virtual std::expected<std::vector<EncodedAudio>, std::string> encode(const traits::AudioChunk& chunk) = 0;
};

}  // namespace corvane_host_core::audio
