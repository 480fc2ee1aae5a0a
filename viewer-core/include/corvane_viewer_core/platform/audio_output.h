// Audio output: the interface the Linux layer implements to play a
// session's audio (a PulseAudio output). Nothing here touches the system.
//
// The output is owned by its user and called from one thread: the session
// loop of a viewer session, or the RDP client's audio path, which feeds it
// AAC it encodes itself.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace corvane_viewer_core::traits {

using ByteView = std::span<const std::uint8_t>;
// Success, or an error with a text.
using Status = std::expected<void, std::string>;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // The AAC AudioSpecificConfig of an audio configuration frame. On error
  // the caller logs "audio configure failed" and goes on.
  virtual Status configure(ByteView audio_specific_config) = 0;
  // One AAC access unit (timestamp prefix already removed), played in
  // arrival order. An output whose configuration failed may drop it.
  virtual void play(ByteView access_unit) = 0;
};

}  // namespace corvane_viewer_core::traits
