// What a display sink reports of its media trace: the counters of its three
// stages (picture decoded, sample built, handed to the display layer) since
// the previous snapshot, and the renderer's latest performance reading.
// Times are microseconds of the trace clock.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane_viewer_core::display_trace {

struct StageSnapshot {
  std::uint64_t count = 0;
  std::uint64_t max_gap_us = 0;                     // largest gap between consecutive events
  std::optional<std::uint64_t> max_gap_pts_us;      // presentation time of the picture that ended it
  std::optional<std::uint64_t> max_gap_event_us;    // when that event happened

  friend bool operator==(const StageSnapshot&, const StageSnapshot&) = default;
};

struct RendererMetricsSnapshot {
  std::uint64_t captured_at_us = 0;
  std::uint64_t eligible_total = 0;
  std::uint64_t dropped_total = 0;
  std::uint64_t delay_total_us = 0;
  bool ready_for_display = false;

  friend bool operator==(const RendererMetricsSnapshot&, const RendererMetricsSnapshot&) = default;
};

struct DisplayTraceSnapshot {
  StageSnapshot decoded;
  StageSnapshot sample_built;
  StageSnapshot layer_enqueued;
  std::optional<RendererMetricsSnapshot> renderer;

  friend bool operator==(const DisplayTraceSnapshot&, const DisplayTraceSnapshot&) = default;
};

}  // namespace corvane_viewer_core::display_trace
