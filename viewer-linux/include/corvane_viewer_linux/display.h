// The viewer's video display sink on cairo: CairoVideoDisplaySink shows the
// FFmpeg decoder's pictures (decoder.h) in the viewer window's drawing area,
// with a small circle marking the host's pointer.
//
// The decode pump hands every picture to enqueue_decoded. The sink's own
// thread "cv-video-display" converts it with libswscale to BGRx, scaled
// straight to the size at which the area shows it (aspect fit), into a
// cairo RGB24 image surface; the converted picture is handed to the main
// thread, which paints it 1:1 on its next draw. Both hand-overs keep only
// the newest picture: a picture still waiting for conversion, or converted
// but not yet drawn, is replaced by the next one, so a slow main thread
// costs skipped pictures, never a growing queue. A redraw is asked for once
// per drawn picture.
//
// With media tracing the sink times three stages per picture (decoded =
// enqueued, sample built = converted, layer enqueued = handed to the main
// thread) on the trace clock, and reads its own renderer counters
// (pictures handed over, replaced before drawing, the total enqueue-to-draw
// delay, whether one was drawn) on the main thread on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "corvane_platform_linux/main_loop.h"
#include "corvane_viewer_core/platform/video_display_sink.h"
#include "corvane_viewer_linux/content_layer.h"

namespace corvane_core::worker {
class SerialWorker;
}

namespace corvane_viewer_linux::display {

namespace traits = corvane_viewer_core::traits;
namespace main_loop = corvane_platform_linux::main_loop;

// Microseconds of CLOCK_MONOTONIC_RAW (seconds x 1,000,000 + nanoseconds /
// 1000, saturating); 0 when the clock cannot be read.
std::uint64_t trace_uptime_raw_micros() noexcept;

// Where the cursor circle's centre goes in bounds of bw x bh (top-left
// origin): the picture of display_w x display_h fitted into the bounds,
// `position` its fractions from the picture's top-left corner, each clamped
// to 0..1. Nothing (the circle hidden) without a position, without a
// picture size or with empty bounds.
std::optional<std::pair<double, double>> cursor_point(double bw, double bh, std::uint64_t display_w,
                                                      std::uint64_t display_h,
                                                      std::optional<std::pair<double, double>> position) noexcept;

// The cursor circle: 12 x 12, radius 6, filled RGB (1, 0.35, 0.2) at alpha
// 0.9 with a white border 1.5 wide at alpha 0.9.
inline constexpr double CURSOR_SIZE = 12.0;
inline constexpr double CURSOR_BORDER = 1.5;

class CairoVideoDisplaySink final : public content_layer::DisplaySinkLayer {
 public:
  // Tracing is decided here, once. `main` is the main thread the sink hands
  // pictures and cursor moves to.
  explicit CairoVideoDisplaySink(bool media_trace,
                                 std::shared_ptr<main_loop::MainThread> main = main_loop::glib_main_thread());
  ~CairoVideoDisplaySink() override;
  CairoVideoDisplaySink(const CairoVideoDisplaySink&) = delete;
  CairoVideoDisplaySink& operator=(const CairoVideoDisplaySink&) = delete;

  void enqueue_decoded(traits::DecodedSample sample) override;
  std::uint64_t frame_count_snapshot() override;
  bool has_received_decodable_frame() override;
  void set_remote_cursor(std::optional<std::pair<double, double>> position) override;
  std::optional<corvane_viewer_core::display_trace::DisplayTraceSnapshot> take_media_trace_snapshot() override;
  void request_renderer_metrics() override;

  void attach(GtkWidget* area) override;
  void detach() override;
  void resized(int width_px, int height_px) override;
  void draw(cairo_t* cr, double width, double height) override;

  // The sink's own counters (what the renderer metrics report).
  struct Counters {
    std::uint64_t converted = 0;     // pictures converted
    std::uint64_t handed_over = 0;   // converted pictures handed to the main thread
    std::uint64_t replaced = 0;      // of those, replaced before they were drawn
    std::uint64_t drawn = 0;         // pictures drawn
    std::uint64_t delay_total_us = 0;  // enqueue-to-draw delay of the drawn ones
  };
  Counters counters() const;
  // The picture size of the last decoded picture (0 x 0 before one).
  std::pair<std::uint64_t, std::uint64_t> display_size() const;
  // Waits until the conversion thread has done what was queued before.
  void flush_conversions();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<corvane_core::worker::SerialWorker> worker_;
};

}  // namespace corvane_viewer_linux::display
