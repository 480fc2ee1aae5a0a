// The display sink: the interface the Linux layer implements to show decoded
// pictures in the session's window (a GTK sink), and testkit's
// RecordingDisplaySink stands in for. Nothing here touches the system.
//
// The sink is shared by the decode pump's thread, which hands it every
// picture it drains, and the session loop, which reads its counters and
// moves the host cursor overlay: every operation may be called from any
// thread at once, none fails and none waits for the window. Counters are
// monotonic and may be read slightly late.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "corvane_viewer_core/display_trace.h"
#include "corvane_viewer_core/platform/video_decoder.h"

namespace corvane_viewer_core::traits {

class VideoDisplaySink {
 public:
  virtual ~VideoDisplaySink() = default;

  // Takes one picture, in the pump's drain order, and displays it.
  virtual void enqueue_decoded(DecodedSample sample) = 0;
  // Pictures enqueued so far.
  virtual std::uint64_t frame_count_snapshot() = 0;
  // True once at least one picture reached the display.
  virtual bool has_received_decodable_frame() = 0;
  // The host cursor as fractions (0..1) of the remote screen from its
  // top-left corner; absent hides the overlay.
  virtual void set_remote_cursor(std::optional<std::pair<double, double>> position) = 0;
  // Display-stage counters since the previous call (which resets them);
  // absent when media tracing is off.
  virtual std::optional<display_trace::DisplayTraceSnapshot> take_media_trace_snapshot() = 0;
  // Asks the display to gather renderer metrics; the implementation
  // delivers them itself.
  virtual void request_renderer_metrics() = 0;
};

}  // namespace corvane_viewer_core::traits
