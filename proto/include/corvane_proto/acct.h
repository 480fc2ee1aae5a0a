// Byte accounting of framed traffic: counts by class (video, audio, other)
// with the first and last video frame counter of a window, and the window
// timer the transports use to log one accounting line per window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "corvane_core/instant.h"
#include "corvane_proto/codec.h"

namespace corvane_proto::acct {

enum class FrameClass : std::uint8_t { Video, Audio, Other };

// What counting a frame needs, taken without keeping the frame.
struct FrameDesc {
  std::uint64_t length = 0;
  std::optional<std::uint16_t> counter;  // present for frames of at least 8 bytes
  FrameClass frame_class = FrameClass::Other;

  friend bool operator==(const FrameDesc&, const FrameDesc&) = default;
};

// One direction of one transport. Byte counts are whole frame lengths,
// header included; every counter saturates at 2^64 - 1. Reset by assigning a
// new tally.
struct ByteTally {
  std::uint64_t video_bytes = 0;
  std::uint64_t video_msgs = 0;
  std::uint64_t audio_bytes = 0;
  std::uint64_t audio_msgs = 0;
  std::uint64_t other_bytes = 0;  // every other type, and anything shorter than a header
  std::uint64_t other_msgs = 0;
  std::optional<std::uint16_t> vseq_lo;  // counter of the first video frame counted
  std::optional<std::uint16_t> vseq_hi;  // counter of the last video frame counted

  // Type 0x21 is video, 0x22 audio, anything else (or under 8 bytes) other.
  static FrameDesc describe(ByteView frame) noexcept;
  void record(ByteView frame) noexcept { record_desc(describe(frame)); }
  void record_desc(const FrameDesc& desc) noexcept;

  friend bool operator==(const ByteTally&, const ByteTally&) = default;
};

// A window timer: armed at the first event of a window, due once the period
// has passed.
class WindowClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  explicit WindowClock(Duration period) noexcept : period_(period) {}

  // Remembers `now` as the window's start unless already armed.
  void arm(Instant now) noexcept;
  // Nothing when not armed or when less than the period has passed since
  // the start; otherwise disarms and answers the elapsed microseconds (0 for
  // an instant before the start).
  std::optional<std::uint64_t> take_due(Instant now) noexcept;

  bool armed() const noexcept { return start_.has_value(); }
  Duration period() const noexcept { return period_; }

 private:
  std::optional<Instant> start_;
  Duration period_;
};

}  // namespace corvane_proto::acct
