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

// The stages a display sink times, one event per picture each.
enum class Stage : std::uint8_t {
  Decoded,        // the picture reached the sink
  SampleBuilt,    // it was made ready for display
  LayerEnqueued,  // it was handed to the display
};

// The media-trace window of one sink: per stage the last event's time, an
// event count and the largest gap between two consecutive events with the
// picture and the time that ended it. The caller reads the trace clock and
// guards the window with a lock of its own.
class DisplayTraceWindow {
 public:
  // One event of `stage` at `now_us`, for the picture of presentation time
  // `pts_us`. The first event of a stage records no gap; a gap equal to the
  // largest keeps the earlier record; a clock that went back counts as a
  // gap of 0. The count saturates.
  void record(Stage stage, std::uint64_t now_us, std::optional<std::uint64_t> pts_us) noexcept;

  // The counters since the previous take (without renderer metrics), which
  // start again from 0. The last-event times stay, so the next window's
  // first gap is measured from the last event of this one.
  DisplayTraceSnapshot take() noexcept;

 private:
  struct Record {
    std::optional<std::uint64_t> last_us;
    StageSnapshot window;
  };
  Record stages_[3];
};

}  // namespace corvane_viewer_core::display_trace
