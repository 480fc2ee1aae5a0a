// System audio capture: the interface the Linux layer implements to capture
// what this machine plays (a PulseAudio monitor capture), and testkit's
// FakeAudioCapturer stands in for. Nothing here touches the system.
//
// The capturer is created empty and owned by the host runtime's audio
// thread, which calls it and nothing else does. It never throws: start
// answers an error text; a fault after a successful start is kept and
// handed out by fatal_error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvane_host_core::traits {

// One block of captured system audio: interleaved little-endian 32-bit
// float samples, 48,000 Hz stereo (neither is carried), and the capture
// time of its first sample in microseconds.
struct AudioChunk {
  std::vector<std::uint8_t> samples;
  std::uint64_t timestamp_us = 0;
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

class AudioCapturer {
 public:
  virtual ~AudioCapturer() = default;

  // Begins capturing; an error text when the system refuses.
  virtual std::expected<void, std::string> start() = 0;
  // Ends the stream; idempotent.
  virtual void stop() = 0;
  // The next captured chunk, without waiting.
  virtual std::optional<AudioChunk> next_chunk() = 0;
  // The message of a fault the stream recorded.
  virtual std::optional<std::string> fatal_error() = 0;
};

}  // namespace corvane_host_core::traits
