/*
 * Derives a hold time and a frame interval from measured arrival gaps, and decides how many held
 * frames are due. The two estimators work on a sorted copy of the gaps and return fixed values
 * while there are too few samples. The release planner takes a cushion and an interval as plain
 * arguments and keeps no state between calls.
 */
#include "corvane_viewer_core/cushion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane_viewer_core::cushion {

namespace {

std::vector<double> sorted_copy(std::span<const double> values) {
  std::vector<double> v(values.begin(), values.end());
  // NaN never comes from the pump (gaps are saturating durations); a total
  // order keeps the sort well defined whatever a caller passes.
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::isless(a, b) || (!std::isnan(a) && std::isnan(b)); });
  return v;
}

// n must be at least 1, since n - 1 wraps on zero. With 10 values, 0.95 picks index 9, the
// largest.
std::size_t at_fraction(double fraction, std::size_t n) {
  const auto pos = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(n)));
  return std::min(pos, n - 1);
}

}  // namespace

double cushion_ms(std::span<const double> gaps, bool wan) {
  if (gaps.size() < MIN_CUSHION_GAPS) return 0.0;
  const auto sorted = sorted_copy(gaps);
  const double p95 = sorted[at_fraction(0.95, sorted.size())];
  const double p50 = sorted[at_fraction(0.5, sorted.size())];
  const double spread = std::max(p95 - p50, 0.0);
  // The negated test also sends a NaN spread to 0.
  if (!(spread >= SPREAD_THRESHOLD_MS)) return 0.0;
  return std::min(spread * CUSHION_FACTOR, wan ? WAN_CAP_MS : LAN_CAP_MS);
}

double raw_interval_ms(std::span<const double> gaps) {
  if (gaps.size() < MIN_INTERVAL_GAPS) return DEFAULT_INTERVAL_MS;
  const auto sorted = sorted_copy(gaps);
  const std::size_t n = sorted.size();
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  return std::clamp(median, MIN_INTERVAL_MS, MAX_INTERVAL_MS);
}

ReleasePlan plan_cushion_release(std::span<const double> ages, std::optional<double> since, double cushion,
                                 double interval) {
  const double step = interval > 0 ? interval : DEFAULT_INTERVAL_MS;
  const std::size_t n = ages.size();
  if (n == 0) return {0, step};
  if (cushion <= 0) return {n, 0};
  const std::size_t excess = n > MAX_HOLD_DEPTH ? n - MAX_HOLD_DEPTH : 0;
  std::size_t due = 0;
  // With since given, whole steps set the count: 35 ms at a 10 ms step makes 3 due. Below one step
  // the answer is the remaining wait, unless more than MAX_HOLD_DEPTH frames are held.
  if (since) {
    const double k = std::floor(*since / step);
    if (std::isfinite(k) && k > 0) {
      due = k >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                ? std::numeric_limits<std::size_t>::max()
                : static_cast<std::size_t>(k);
    } else if (n <= MAX_HOLD_DEPTH) {
      return {0, step - std::max(*since, 0.0)};
    }
  } else if (ages.front() >= cushion) {
    due = 1;
  } else if (n <= MAX_HOLD_DEPTH) {
    return {0, cushion - ages.front()};
  }
  return {std::min(n, std::max(due, excess)), 0};
}

}  // namespace corvane_viewer_core::cushion
