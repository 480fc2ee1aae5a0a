/*
 * Lets a keyframe request through if none was sent before or min_interval_ has passed since the
 * last one let through; a clock reading before that one counts as zero elapsed time.
 */
#include "corvane_viewer_core/keyframe_gate.h"

namespace corvane_viewer_core::keyframe_gate {

bool KeyframeRequestGate::should_send(Instant now) noexcept {
  if (last_sent_) {
    const auto elapsed = now > *last_sent_ ? now - *last_sent_ : std::chrono::steady_clock::duration::zero();
    if (elapsed < min_interval_) return false;
  }
  last_sent_ = now;
  ++sent_;
  return true;
}

}  // namespace corvane_viewer_core::keyframe_gate
