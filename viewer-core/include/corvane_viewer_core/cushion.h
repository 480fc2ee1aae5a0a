// Planning of the de-jitter cushion: how long to hold video frames (from the
// spread of arrival gaps), at what interval to release them, and how many
// to release now. Pure; the cushioned loop that uses them is in pump.h.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace corvane_viewer_core::cushion {

inline constexpr std::size_t LONG_WINDOW = 120;           // gaps behind the cushion
inline constexpr std::size_t SHORT_WINDOW = 20;           // gaps behind the interval
inline constexpr std::size_t MIN_CUSHION_GAPS = 8;
inline constexpr double SPREAD_THRESHOLD_MS = 8.0;
inline constexpr double CUSHION_FACTOR = 1.15;
inline constexpr double WAN_CAP_MS = 120.0;               // also the cap of a pinned cushion
inline constexpr double LAN_CAP_MS = 20.0;
inline constexpr std::size_t MIN_INTERVAL_GAPS = 5;
inline constexpr double DEFAULT_INTERVAL_MS = 1000.0 / 30.0;
inline constexpr double MIN_INTERVAL_MS = 1000.0 / 60.0;
inline constexpr double MAX_INTERVAL_MS = 100.0;
inline constexpr double SMOOTH_OLD = 0.85;
inline constexpr double SMOOTH_NEW = 0.15;
inline constexpr std::size_t MAX_HOLD_DEPTH = 20;
inline constexpr double LATENESS_LIMIT_MS = 100.0;

// The hold delay in ms: 0 with fewer than 8 gaps or a p95 - p50 spread
// below 8 ms; otherwise 1.15 x the spread, at most 120 (wan) or 20 ms.
double cushion_ms(std::span<const double> gaps, bool wan);

// The median gap clamped to [16.67, 100] ms; 33.33 ms with fewer than 5.
double raw_interval_ms(std::span<const double> gaps);

struct ReleasePlan {
  std::size_t release = 0;  // frames to release now, oldest first
  double wait_ms = 0;       // how long to wait before planning again
};

// `ages`: ms since arrival of each held frame, oldest first;
// `since_last_release_ms`: ms since the previous release, absent before the
// first. The first frame is held until it has aged by the cushion; then one
// frame goes per elapsed interval (several when the loop woke late), and
// the queue is never left deeper than 20.
ReleasePlan plan_cushion_release(std::span<const double> ages, std::optional<double> since_last_release_ms,
                                 double cushion_ms, double interval_ms);

}  // namespace corvane_viewer_core::cushion
