// The viewer's delay-congestion detector. Fed one delay sample per
// receiver-report window; answers true when the viewer should tell the host
// that delay is building up. Pure: no clock, no I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace corvane_media_policy::viewer_delay {

inline constexpr std::size_t WINDOW_COUNT = 30;      // windows the baseline looks back over
inline constexpr double MARGIN_MS = 200.0;           // a window counts when it stands more than this
inline constexpr double RATIO = 1.5;                 // ...and more than this times above the baseline
inline constexpr std::uint32_t MIN_CONSECUTIVE = 2;  // counted windows in a row before a signal
inline constexpr std::uint32_t COOLDOWN_WINDOWS = 5; // windows between two signals

class ViewerDelayCongestion {
 public:
  // Records one window. The sample counts when `has_delay` and the delay is
  // finite and not negative. True when congestion is to be signalled now:
  // the second counted window in a row above the 30-window minimum, then
  // every fifth window while it lasts.
  bool note_window(bool has_delay, double delay_ms);

  std::uint32_t cooldown() const noexcept { return cooldown_; }
  std::uint32_t consecutive() const noexcept { return consecutive_; }

 private:
  std::deque<std::optional<double>> window_;  // oldest first
  std::uint32_t cooldown_ = 0;
  std::uint32_t consecutive_ = 0;
};

}  // namespace corvane_media_policy::viewer_delay
