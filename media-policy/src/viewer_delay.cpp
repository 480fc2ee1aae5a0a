/*
 * Reports congestion when delay stays well above the lowest delay among recent windows, then keeps
 * quiet for a cooldown.
 */
#include "corvane_media_policy/viewer_delay.h"

#include <cmath>
#include <limits>

namespace corvane_media_policy::viewer_delay {

bool ViewerDelayCongestion::note_window(bool has_delay, double delay_ms) {
  if (cooldown_ > 0) --cooldown_;
  const bool present = has_delay && std::isfinite(delay_ms) && delay_ms >= 0.0;
  window_.push_back(present ? std::optional<double>(delay_ms) : std::nullopt);
  if (window_.size() > WINDOW_COUNT) window_.pop_front();
  // A missing sample ages the window and the cooldown but leaves the consecutive count alone.
  if (!present) return false;

  double baseline = delay_ms;
  for (const auto& sample : window_) {
    if (sample && *sample < baseline) baseline = *sample;
  }
  if (delay_ms > baseline + MARGIN_MS && delay_ms > RATIO * baseline) {
    if (consecutive_ < std::numeric_limits<std::uint32_t>::max()) ++consecutive_;
    // The count survives a report, so delay that never eases reports again as soon as the cooldown
    // ends.
    if (consecutive_ >= MIN_CONSECUTIVE && cooldown_ == 0) {
      cooldown_ = COOLDOWN_WINDOWS;
      return true;
    }
    return false;
  }
  consecutive_ = 0;
  return false;
}

}  // namespace corvane_media_policy::viewer_delay
