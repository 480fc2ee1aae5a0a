// Per-frame timing of the viewer's video path, from arrival to the hand-over
// to the display, and the log lines field diagnostics read:
//   "[DECODE] keyframe=... pts_us=... arrival_to_decode_submit_us=..."      (debug)
//   "[VIEWER-FRAME] total_us=... arrival_to_decrypt_us=... decode_submit_to_display_us=..."  (debug)
//   "[VIEWER-LAT] frames=... avg_ms=... p95_ms=... max_ms=... age_drift_ms=..."  (info, once a second)
// All lines use the log target "corvane_viewer". Durations between stamps
// saturate at 0 and print in whole microseconds. Used on the pump thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_core/instant.h"

namespace corvane_viewer_core::instrument {

inline constexpr const char* LOG_TARGET = "corvane_viewer";
inline constexpr std::size_t MAX_WINDOW_TOTALS = 512;

using Instant = corvane_core::clock::Instant;

struct FrameTiming {
  std::optional<Instant> received;          // the access unit's arrival
  std::optional<Instant> decrypted;         // when the frame was opened (the pump leaves it unset)
  std::optional<Instant> decode_submitted;  // just before the decoder call
  std::optional<Instant> display_enqueued;  // after pictures went to the display sink

  // The stamps, at `now` of the pump's clock.
  void mark_decode_submit(Instant now) { decode_submitted = now; }
  void mark_display_enqueue(Instant now) { display_enqueued = now; }

  // display_enqueued - received (0 when negative) when both are set.
  std::optional<std::chrono::steady_clock::duration> total() const;
};

// How much later than the earliest-arriving frame (relative to the host's
// media clock) the current frame arrived.
class RelAgeGauge {
 public:
  // ms of arrival delay against the base; the first call, and any frame
  // that arrives relatively earlier than the base, becomes the new base
  // and gives 0.
  double note(std::uint64_t pts_us, Instant arrival);

 private:
  std::optional<std::pair<std::uint64_t, Instant>> base_;
};

struct LatencySummary {
  std::optional<double> latest_age_ms;
  std::size_t frames = 0;
  double avg_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
};

class LatencyWindow {
 public:
  // Keeps the total (up to 512 per window); a present age replaces the
  // latest one.
  void note(double total_ms, std::optional<double> age_ms);
  // Closes the window. Nothing (and the latest age forgotten) when it holds
  // no totals.
  std::optional<LatencySummary> take_summary();

 private:
  std::vector<double> totals_ms_;
  std::optional<double> latest_age_ms_;
};

// Formatting (also used by the log functions).
std::string decode_line(bool is_keyframe, std::optional<std::uint64_t> pts_us, const FrameTiming& timing);
// Nothing unless received and display_enqueued are both set.
std::optional<std::string> viewer_frame_line(const FrameTiming& timing);
std::string latency_summary_line(const LatencySummary& summary);

void log_decode(bool is_keyframe, std::optional<std::uint64_t> pts_us, const FrameTiming& timing);
void log_viewer_frame(const FrameTiming& timing);
void log_latency_summary(const LatencySummary& summary);

}  // namespace corvane_viewer_core::instrument
