/*
 * Counts events per display stage and keeps each stage's largest gap between neighbouring events
 * until the window is taken.
 */
#include "corvane_viewer_core/display_trace.h"

#include <limits>

namespace corvane_viewer_core::display_trace {

void DisplayTraceWindow::record(Stage stage, std::uint64_t now_us, std::optional<std::uint64_t> pts_us) noexcept {
  Record& r = stages_[static_cast<std::size_t>(stage)];
  if (r.window.count != std::numeric_limits<std::uint64_t>::max()) ++r.window.count;
  if (r.last_us) {
    // A clock that steps back counts as a zero gap.
    const std::uint64_t gap = now_us > *r.last_us ? now_us - *r.last_us : 0;
    if (gap > r.window.max_gap_us) {
      r.window.max_gap_us = gap;
      r.window.max_gap_pts_us = pts_us;
      r.window.max_gap_event_us = now_us;
    }
  }
  r.last_us = now_us;
}

DisplayTraceSnapshot DisplayTraceWindow::take() noexcept {
  DisplayTraceSnapshot s;
  StageSnapshot* out[3] = {&s.decoded, &s.sample_built, &s.layer_enqueued};
  for (std::size_t i = 0; i < 3; ++i) {
    *out[i] = stages_[i].window;
    // Only the window is reset; last_us stays, so a gap that spans two windows is charged to the
    // later one.
    stages_[i].window = StageSnapshot{};
  }
  return s;
}

}  // namespace corvane_viewer_core::display_trace
