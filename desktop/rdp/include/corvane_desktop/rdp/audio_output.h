// The sound of a live RDP session on the viewer's audio output: the engine
// hands over PCM blocks, the viewer's output plays AAC, so each block is
// encoded at 128000 bit/s and its packets played. The encoder and output are
// (re)configured whenever a block's rate or channel count differs from the
// last configured ones; a failed configuration is tried again by the next
// block. Owned and called by the session's pump thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "corvane_host_core/platform/audio_encoder.h"
#include "corvane_rdp/audio.h"
#include "corvane_viewer_core/platform/audio_output.h"

namespace corvane_desktop::rdp::audio_output {

inline constexpr std::uint32_t BIT_RATE = 128000;

class RdpAudioOutput {
 public:
  RdpAudioOutput(std::unique_ptr<corvane_host_core::audio::AudioEncoder> encoder,
                 std::unique_ptr<corvane_viewer_core::traits::AudioOutput> output);
  // FFmpeg's AAC encoder into a PulseAudio output on libpulse's default
  // server and sink; none when this FFmpeg has no AAC encoder.
  static std::unique_ptr<RdpAudioOutput> platform();

  // Encodes one block (its millisecond timestamp as the chunk's microseconds) and plays its
  // packets; the encoder's or the output's error otherwise.
  std::expected<void, std::string> play(const corvane_rdp::audio::AudioBlock& block);

  bool configured() const { return configured_; }

 private:
  std::unique_ptr<corvane_host_core::audio::AudioEncoder> encoder_;
  std::unique_ptr<corvane_viewer_core::traits::AudioOutput> output_;
  bool configured_ = false;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

}  // namespace corvane_desktop::rdp::audio_output
