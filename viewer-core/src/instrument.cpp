/*
 * Measures how long frames take through the viewer and formats the figures as log lines. Stamps on
 * a frame give the spans in the debug lines, while a window gathers totals and the latest age
 * until take_summary drains it into average, p95 and maximum for the info line. The age comes from
 * comparing arrival time with media time since a base frame.
 */
#include "corvane_viewer_core/instrument.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "corvane_core/logging.h"

namespace corvane_viewer_core::instrument {

namespace logging = corvane_core::logging;

namespace {

using Duration = std::chrono::steady_clock::duration;

// later - earlier in whole microseconds; 0 when either is missing or the
// later stamp is earlier.
std::uint64_t span_us(const std::optional<Instant>& earlier, const std::optional<Instant>& later) {
  if (!earlier || !later || *later <= *earlier) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*later - *earlier).count());
}

double to_ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

std::optional<Duration> FrameTiming::total() const {
  if (!received || !display_enqueued) return std::nullopt;
  if (*display_enqueued <= *received) return Duration::zero();
  return *display_enqueued - *received;
}

double RelAgeGauge::note(std::uint64_t pts_us, Instant arrival) {
  if (!base_) {
    base_.emplace(pts_us, arrival);
    return 0.0;
  }
  const auto [base_pts, base_arrival] = *base_;
  // The unsigned subtraction may wrap, and the signed cast reads it back as negative, so a pts of
  // 900 against a base of 1000 gives -0.1 ms.
  const double media_ms = static_cast<double>(static_cast<std::int64_t>(pts_us - base_pts)) / 1000.0;
  const double age = to_ms(arrival - base_arrival) - media_ms;
  // A frame that arrives earlier than the base predicts becomes the new base, so the returned age
  // is never negative. With 100 ms of media since the base but only 90 ms elapsed, age is -10, so
  // this frame rebases and reports 0.
  if (age < 0) {
    base_.emplace(pts_us, arrival);
    return 0.0;
  }
  return age;
}

void LatencyWindow::note(double total_ms, std::optional<double> age_ms) {
  // Once the cap is reached, further totals are dropped until the next summary, but the age still
  // updates.
  if (totals_ms_.size() < MAX_WINDOW_TOTALS) totals_ms_.push_back(total_ms);
  if (age_ms) latest_age_ms_ = age_ms;
}

std::optional<LatencySummary> LatencyWindow::take_summary() {
  // Without totals the age is discarded too, so it can't carry over into a later window's summary.
  if (totals_ms_.empty()) {
    latest_age_ms_.reset();
    return std::nullopt;
  }
  std::vector<double> totals;
  totals.swap(totals_ms_);
  LatencySummary s;
  s.latest_age_ms = std::exchange(latest_age_ms_, std::nullopt);
  s.frames = totals.size();
  s.avg_ms = std::accumulate(totals.begin(), totals.end(), 0.0) / static_cast<double>(totals.size());
  std::sort(totals.begin(), totals.end());
  // Nearest rank, counted from one: 10 totals give ceil(9.5) = 10 and index 9, and a single total
  // gives index 0.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(totals.size())));
  s.p95_ms = totals[std::min(rank == 0 ? 0 : rank - 1, totals.size() - 1)];
  s.max_ms = totals.back();
  return s;
}

std::string decode_line(bool is_keyframe, std::optional<std::uint64_t> pts_us, const FrameTiming& timing) {
  const auto& from = timing.decrypted ? timing.decrypted : timing.received;
  return fmt::format("[DECODE] keyframe={} pts_us={} arrival_to_decode_submit_us={}", is_keyframe,
                     pts_us.value_or(0), span_us(from, timing.decode_submitted));
}

std::optional<std::string> viewer_frame_line(const FrameTiming& timing) {
  if (!timing.received || !timing.display_enqueued) return std::nullopt;
  return fmt::format("[VIEWER-FRAME] total_us={} arrival_to_decrypt_us={} decode_submit_to_display_us={}",
                     span_us(timing.received, timing.display_enqueued), span_us(timing.received, timing.decrypted),
                     span_us(timing.decode_submitted, timing.display_enqueued));
}

std::string latency_summary_line(const LatencySummary& s) {
  const std::string age = s.latest_age_ms ? fmt::format("{:.0f}", *s.latest_age_ms) : std::string("-");
  return fmt::format("[VIEWER-LAT] frames={} avg_ms={:.1f} p95_ms={:.1f} max_ms={:.1f} age_drift_ms={}", s.frames,
                     s.avg_ms, s.p95_ms, s.max_ms, age);
}

void log_decode(bool is_keyframe, std::optional<std::uint64_t> pts_us, const FrameTiming& timing) {
  if (!logging::enabled(logging::Level::Debug)) return;
  logging::debug(LOG_TARGET, decode_line(is_keyframe, pts_us, timing));
}

void log_viewer_frame(const FrameTiming& timing) {
  if (!logging::enabled(logging::Level::Debug)) return;
  if (auto line = viewer_frame_line(timing)) logging::debug(LOG_TARGET, std::move(*line));
}

void log_latency_summary(const LatencySummary& summary) {
  if (!logging::enabled(logging::Level::Info)) return;
  logging::info(LOG_TARGET, latency_summary_line(summary));
}

}  // namespace corvane_viewer_core::instrument
