/*
 * Encodes blocks of remote sound to AAC and plays them through PulseAudio. Each block passes
 * through the encoder and then the output. Both are set up again whenever the sample rate or
 * channel count differs from the last block's.
 */
#include "corvane_desktop/rdp/audio_output.h"

#include <utility>

#include "corvane_host_linux/audio_encoder.h"
#include "corvane_viewer_linux/audio.h"

namespace corvane_desktop::rdp::audio_output {

RdpAudioOutput::RdpAudioOutput(std::unique_ptr<corvane_host_core::audio::AudioEncoder> encoder,
                               std::unique_ptr<corvane_viewer_core::traits::AudioOutput> output)
    : encoder_(std::move(encoder)), output_(std::move(output)) {}

std::unique_ptr<RdpAudioOutput> RdpAudioOutput::platform() {
  if (!corvane_host_linux::audio_encoder::aac_encoder_available()) return nullptr;
  return std::make_unique<RdpAudioOutput>(std::make_unique<corvane_host_linux::audio_encoder::AacEncoder>(),
                                          std::make_unique<corvane_viewer_linux::audio::PulseAudioOutput>());
}

std::expected<void, std::string> RdpAudioOutput::play(const corvane_rdp::audio::AudioBlock& block) {
  if (!configured_ || block.sample_rate != sample_rate_ || block.channels != channels_) {
    // Cleared first, so that after a failed configure the next block tries again even in the old
    // format.
    configured_ = false;
    auto asc = encoder_->configure(block.sample_rate, block.channels, BIT_RATE);
    if (!asc) return std::unexpected(asc.error());
    // The output is configured with what the encoder's configure returned, so the encoder goes
    // first.
    if (auto ok = output_->configure(*asc); !ok) return std::unexpected(ok.error());
    configured_ = true;
    sample_rate_ = block.sample_rate;
    channels_ = block.channels;
  }
  // Widened before multiplying: 5000000 becomes 5000000000, which 32 bits cannot hold.
  auto packets = encoder_->encode({block.bytes, static_cast<std::uint64_t>(block.timestamp) * 1000});
  if (!packets) return std::unexpected(packets.error());
  for (const auto& packet : *packets) output_->play(packet.payload);
  return {};
}

}  // namespace corvane_desktop::rdp::audio_output
