// The host's estimate of what the path to the viewer carries, moved once per
// report window: growth while windows are clean and filled, back-off on
// congestion, a careful probe mode on the relay classes, an undo of cuts that
// turn out to be false alarms, and the named cause of every cut.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane_media_policy::rate {

// Loaded from the transport class table by the policy.
struct RateConfig {
  double floor = 500'000;
  double ceiling = 8'000'000;
  double cap = 100'000'000;  // the effective cap; the policy rewrites it every window
  double peak_growth = 1.25;
  double ceiling_growth = 1.1;
  double boost_growth = 1.2;
  bool relay = false;
  bool cellular = false;
};

// One report window as the policy hands it over. Rates in bits per second.
struct WindowInput {
  double delivered = 0;
  double offered = 0;
  double target = 0;   // spend rate of the previous decision
  double seconds = 1;  // window length; negative, infinite or NaN counts as 1
  bool delay_behind = false;
  bool delay_rising = false;
  bool congestion_signal = false;
  bool local_queue_high = false;
  bool hold = false;
};

struct Verdict {
  // "aligned_deficit", "relay_congestion", "local_queue", "delay", "shortfall",
  // "other" when the estimate fell, "none" otherwise.
  std::string_view cause = "none";
  double probe_ref = 0;
  double probe_limit = 0;
  double r_hat = 0;
  double deficit_bits = 0;
  double deficit_offered_bits = 0;
  std::uint32_t probe_hold = 0;
  std::uint32_t probe_step_hold = 0;
  std::uint32_t probe_clean = 0;
  std::uint32_t deficit_windows = 0;
  bool clean = false;
  bool probe = false;
  bool hold = false;
  bool congested = false;
  bool filled = false;
  bool deficit = false;
  bool probed = false;
  bool restored = false;
};

// A plain record: the policy owns one and calls `note_window` once per window.
struct RateEstimator {
  static constexpr double START_BPS = 2'000'000;
  static constexpr std::uint32_t BOOST_WINDOWS = 30;
  static constexpr std::uint32_t PROBE_PERIOD_WINDOWS = 60;

  RateConfig config;

  double r_hat = START_BPS;
  double smoothed_offered = 0;
  bool smoothed_offered_set = false;
  double deficit_bits = 0;
  double offered_sum = 0;
  double delivered_sum = 0;
  double seconds_sum = 0;
  double drained_sum = 0;
  std::uint32_t deficit_windows = 0;
  double verified = 0;
  double backoff_delivered = 0;
  std::uint32_t congested_windows = 0;
  std::uint32_t clean_windows = 0;
  bool slow_start = true;
  std::uint32_t boost_windows = BOOST_WINDOWS;
  std::uint32_t gentle_windows = 0;
  std::uint32_t probe_countdown = PROBE_PERIOD_WINDOWS;
  double restore_rate = 0;
  std::uint32_t restore_windows = 0;
  std::uint32_t restore_clean = 0;
  std::uint32_t restore_armed = 0;
  bool probe = false;
  double probe_floor = 0;
  double probe_ref = 0;
  std::uint32_t probe_hold = 0;
  std::uint32_t probe_clean = 0;
  std::uint32_t probe_step_hold = 0;
  std::uint32_t relay_step_windows = 0;
  std::array<double, 8> delivered_ring{};
  std::uint8_t ring_index = 0;

  // A fresh estimator at 2,000,000 bits/s with the early boost available.
  static RateEstimator fresh(const RateConfig& config) noexcept;
  // An estimator started at `start` (from a stored profile) without the early boost.
  static RateEstimator seeded(const RateConfig& config, double start) noexcept;

  // The probe's upper bound: min(max(probe_ref, floor / 0.95), 3,000,000).
  double probe_limit() const noexcept;

  // Moves the estimate by one window and says why. Never fails; non-finite
  // inputs never turn the estimate into NaN.
  Verdict note_window(const WindowInput& in) noexcept;

  // Empties the relay ring of recent clean delivered rates.
  void clear_ring() noexcept;
  // Leaves probe mode and forgets its state.
  void clear_probe() noexcept;

 private:
  double bounded(double x) const noexcept;
  void cancel_restore() noexcept;
};

}  // namespace corvane_media_policy::rate
