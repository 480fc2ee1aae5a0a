// Limits how often the viewer asks the host for a keyframe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "corvane_core/instant.h"

namespace corvane_viewer_core::keyframe_gate {

// The interval a viewer session uses.
inline constexpr std::chrono::milliseconds SESSION_MIN_INTERVAL{300};

class KeyframeRequestGate {
 public:
  using Instant = corvane_core::clock::Instant;

  explicit KeyframeRequestGate(std::chrono::steady_clock::duration min_interval) : min_interval_(min_interval) {}

  // True (and the request counted) for the first request and for one at
  // least min_interval after the last allowed one; otherwise false and
  // nothing changes.
  bool should_send(Instant now) noexcept;

  std::uint64_t sent() const noexcept { return sent_; }
  std::optional<Instant> last_sent() const noexcept { return last_sent_; }

 private:
  std::optional<Instant> last_sent_;
  std::uint64_t sent_ = 0;
  std::chrono::steady_clock::duration min_interval_;
};

}  // namespace corvane_viewer_core::keyframe_gate
