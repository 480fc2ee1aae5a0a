/*
 * Keeps a running estimate of the usable send rate, r_hat, updated once per window from what was
 * offered, delivered and signalled. note_window is one ordered pass: decayed backlog sums help
 * decide congestion, congestion and the run counters decide whether the estimate is cut, held or
 * raised, and later steps may undo a cut or add a periodic raise before r_hat is stored. The
 * counters and sums are members carried from window to window, so feed each window once and in
 * order. bounded and probe_limit supply the caps for raising the estimate.
 */
#include "corvane_media_policy/rate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane_media_policy::rate {
namespace {

constexpr double DECAY = 0.8;
constexpr double ONE_MINUS_DECAY = 1.0 - DECAY;  // 0.19999999999999996
constexpr double MIN_RATE = 100'000;
constexpr double BIG_OFFER = 400'000;
constexpr double PROBE_LIMIT_MAX = 3'000'000;
constexpr std::uint32_t RESTORE_WINDOWS = 6;

// Saturates instead of wrapping, so a very long run cannot fall back to 0 and look like a fresh
// start.
std::uint32_t inc(std::uint32_t v) noexcept { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::uint32_t dec(std::uint32_t v) noexcept { return v == 0 ? 0 : v - 1; }

// std::fmin/std::fmax return the other operand when one is NaN.
double min3(double a, double b, double c) noexcept { return std::fmin(std::fmin(a, b), c); }

}  // namespace

RateEstimator RateEstimator::fresh(const RateConfig& config) noexcept {
  RateEstimator e;
  e.config = config;
  return e;
}

RateEstimator RateEstimator::seeded(const RateConfig& config, double start) noexcept {
  RateEstimator e = fresh(config);
  e.r_hat = start;
  // Zero boost windows switch off the boost lambda in note_window, which would otherwise multiply
  // a start value that was given on purpose.
  e.boost_windows = 0;
  return e;
}

double RateEstimator::probe_limit() const noexcept {
  // Dividing by 0.95 matches the 0.95 * old < floor test in note_window: this is the rate at which
  // that test stops holding. It also takes over when probe_ref is 0.
  return std::fmin(std::fmax(probe_ref, config.floor / 0.95), PROBE_LIMIT_MAX);
}

double RateEstimator::bounded(double x) const noexcept {
  // Above the ceiling the estimate goes only as far as verified delivery supports. With ceiling
  // 10, cap 30, verified 12 and peak_growth 1.5, x = 25 becomes 18.
  return min3(x, std::fmax(config.cap, config.ceiling), std::fmax(config.ceiling, verified * config.peak_growth));
}

void RateEstimator::clear_ring() noexcept {
  delivered_ring.fill(0);
  ring_index = 0;
}

void RateEstimator::clear_probe() noexcept {
  probe = false;
  probe_floor = 0;
  probe_ref = 0;
  probe_hold = 0;
  probe_clean = 0;
  probe_step_hold = 0;
}

void RateEstimator::cancel_restore() noexcept {
  restore_rate = 0;
  restore_windows = 0;
  restore_clean = 0;
  restore_armed = 0;
}

Verdict RateEstimator::note_window(const WindowInput& in) noexcept {
  const RateConfig& c = config;
  // A negative, infinite or NaN length counts as one second; zero passes through.
  const double secs = (in.seconds < 0 || !std::isfinite(in.seconds)) ? 1.0 : in.seconds;
  const double delivered = in.delivered;
  const double offered = in.offered;
  const double target = in.target;

  // 2. Largest recent clean delivery on a relay class.
  double ring_max = 0;
  if (c.relay && !probe) {
    for (double v : delivered_ring) ring_max = std::fmax(ring_max, v);
  }

  // 3. Smoothed offer.
  if (!smoothed_offered_set) {
    // The first offer seeds the average whole. Later ones move it an eighth of the way: 800,000
    // followed by an offer of 1,600,000 gives 900,000.
    smoothed_offered = offered;
    smoothed_offered_set = true;
  } else {
    smoothed_offered = 0.125 * offered + 0.875 * smoothed_offered;
  }

  // 4. Backlog: offered bits not delivered, over decayed sums.
  const std::uint32_t l = inc(deficit_windows);
  const double new_offered_sum = secs * offered + DECAY * offered_sum;
  const double new_delivered_sum = delivered + DECAY * delivered_sum;
  const double new_seconds_sum = DECAY * seconds_sum + secs;
  // Sum of the decay weights over l windows: 1 for one window, 1 + 0.8 = 1.8 for two. Dividing the
  // delivered sum by it gives a decayed mean rate.
  const double weight = (1.0 - std::pow(DECAY, static_cast<double>(l))) / ONE_MINUS_DECAY;
  const double drained = DECAY * drained_sum;
  // A first window of one second with 1,000,000 offered and 700,000 delivered leaves 300,000. The
  // drained part removes what earlier cuts have already written off.
  const double raw_backlog = new_offered_sum - (new_delivered_sum / weight) * new_seconds_sum - drained;
  bool deficit = false;
  if (raw_backlog > 0) {
    offered_sum = new_offered_sum;
    delivered_sum = new_delivered_sum;
    seconds_sum = new_seconds_sum;
    drained_sum = drained;
    deficit_windows = l;
    deficit_bits = raw_backlog;
    // Needs a fifth window in a row with backlog, since the branch below resets the count, and a
    // backlog above a fifth of the decayed offer.
    deficit = seconds_sum > 0 && l > 4 && offered_sum / seconds_sum >= BIG_OFFER && raw_backlog > 0.2 * offered_sum;
  } else {
    offered_sum = delivered_sum = seconds_sum = drained_sum = 0;
    deficit_bits = 0;
    deficit_windows = 0;
  }
  // The backlog the later steps work with: never negative.
  const double backlog = deficit_bits;

  // 5. Congestion.
  const bool congested = in.delay_behind || in.congestion_signal || in.local_queue_high || deficit;
  congested_windows = congested ? inc(congested_windows) : 0;

  // 6. Highest cleanly delivered rate.
  if (!congested && !in.hold) {
    // A rate counts as proven only as far as delivered, offered and target all support it.
    const double m = min3(delivered, offered, target);
    if (std::isfinite(m)) verified = std::fmax(verified, m);
  }

  // 7. Relay ring of clean deliveries.
  if (c.relay && !probe) {
    const bool usable = !congested && !in.delay_rising && !in.hold && std::isfinite(delivered);
    // Unusable windows store 0 instead of being skipped, so old deliveries still age out of the
    // ring.
    delivered_ring[ring_index] = usable ? std::fmax(delivered, 0.0) : 0.0;
    ring_index = static_cast<std::uint8_t>((ring_index + 1) % delivered_ring.size());
  }

  // 8, 9. Filled and clean windows.
  const bool filled = offered >= 0.95 * target || in.local_queue_high;
  const bool relay_short = c.relay && delivered < 0.95 * offered;
  clean_windows = (!congested && filled && !in.hold && !relay_short) ? inc(clean_windows) : 0;

  // 10. Probe bookkeeping.
  if (probe) {
    if (delivered < 0.95 * offered || !filled || congested || in.hold || in.delay_rising || delivered < probe_floor) {
      probe_clean = 0;
    } else {
      probe_clean = inc(probe_clean);
      // Leaving a probe takes sixteen good windows in a row and an expired hold. Emptying the ring
      // makes a later probe take its reference from newer deliveries.
      if (probe_clean >= 16 && probe_hold == 0) {
        probe = false;
        clear_ring();
        clean_windows = 0;
      }
    }
  }

  // 11.
  const double old = r_hat;
  const bool pinned = old >= c.ceiling && in.delay_rising && !congested;

  // 12. The new estimate.
  double next = old;
  bool deep = false;
  bool deficit_cut = false;
  const bool only_delay_behind = in.delay_behind && !deficit && !in.congestion_signal && !in.local_queue_high;
  if (c.relay && congested_windows == 1 && only_delay_behind) {
    // The first congested window on a relay, when delay is the only sign, ends the fast growth but
    // cuts nothing; a second in a row does cut.
    slow_start = false;
    boost_windows = 0;
    relay_step_windows = 0;
  } else if (congested) {
    if (slow_start) {
      slow_start = false;
      // Holds even deep cuts to 10 percent for ten windows, this one included.
      gentle_windows = 10;
    }
    boost_windows = 0;
    double cut;
    if (deficit) {
      cut = 0.9 * (delivered_sum / weight);
      deep = true;
      deficit_cut = true;
    } else {
      cut = 0.9 * std::fmin(delivered, old);
      deep = congested_windows >= 2 && offered >= BIG_OFFER;
    }
    cut = std::fmin(cut, old);
    if (!(deep && gentle_windows == 0)) cut = std::fmax(cut, 0.9 * old);
    // With old 1,000,000 and delivered 400,000 the cut is 360,000. A shallow cut is raised to
    // 900,000; a deep one outside the gentle windows stops at half, 500,000.
    next = std::fmax(std::fmax(cut, 0.5 * old), MIN_RATE);
    if (old > 0) {
      // Splits the backlog in proportion to the cut: going from 1,000,000 to 900,000 with 300,000
      // backlog writes off 30,000 and leaves 270,000. The local backlog keeps the value from
      // before the cut for step 13.
      drained_sum += (1.0 - next / old) * backlog;
      deficit_bits = backlog * next / old;
    }
    if (c.relay && ((offered >= BIG_OFFER && in.congestion_signal) || (in.delay_behind && deep))) {
      if (!probe) {
        // Set only on entering a probe. Later congestion restarts the holds and moves probe_floor
        // but keeps this reference.
        probe_ref = std::fmin(0.95 * old, ring_max > 0 ? ring_max : std::fmax(delivered, 0.0));
        clear_ring();
      }
      probe_step_hold = 8;
      probe_hold = 8;
      probe_clean = 0;
      probe = true;
      probe_floor = 0.95 * old;
    }
    if (deep) {
      verified = std::fmin(verified, next);
      // Growth by ceiling_growth must wait until verified exceeds this delivery.
      if (std::isfinite(delivered)) backoff_delivered = std::fmax(delivered, 0.0);
    }
    relay_step_windows = 0;
  } else if (c.relay && in.delay_rising) {
    clean_windows = 0;
    relay_step_windows = 0;
  } else if (!c.relay || (delivered >= 0.95 * offered && filled) || 0.95 * old < c.floor) {
    const bool below_floor = 0.95 * old < c.floor;
    if (!probe || below_floor) {
      auto boost = [&](double y) {
        if (boost_windows > 0 && slow_start && c.boost_growth > 1.05) {
          next = std::fmax(next, min3(y * c.boost_growth, c.ceiling, std::fmax(c.cap, c.ceiling)));
        }
      };
      if (pinned) {
        // Moves down to the ceiling by at most 10 percent a window: with a ceiling of 5,000,000,
        // 8,000,000 becomes 7,200,000. Other pinned paths hold their rate.
        if (c.cellular) next = std::fmax(std::fmin(old, c.ceiling), 0.9 * old);
      } else if (below_floor) {
        // Below the floor the estimate may jump to 5 percent above proven throughput, even during
        // a probe.
        next = bounded(1.05 * std::fmax(min3(offered, delivered, target), old));
        if (probe && !filled) next = std::fmin(next, probe_limit());
      } else if (filled) {
        double factor;
        if (old < c.ceiling || slow_start) {
          factor = slow_start ? 1.2 : 1.05;
        } else {
          factor = (clean_windows >= 3 && verified > backoff_delivered) ? std::fmax(c.ceiling_growth, 1.05) : 1.05;
        }
        next = bounded(factor * old);
      } else if (offered >= BIG_OFFER) {
        const double x = std::fmax(min3(offered, delivered, target), old);
        next = bounded(1.05 * x);
        boost(x);
      } else if (!(in.hold && relay_step_windows == 0)) {
        next = bounded(1.05 * old);
        boost(old);
      }
      relay_step_windows = 0;
    } else {
      if (!in.hold) {
        // Eight good windows use up the hold, each clearing clean_windows, and then every four
        // clean ones buy one 5 percent step. The first step thus comes on the twelfth good window
        // in a row.
        if (probe_hold == 0) {
          if (clean_windows >= 4) {
            next = bounded(1.05 * old);
            clean_windows = 0;
          }
        } else {
          probe_hold = dec(probe_hold);
          clean_windows = 0;
        }
      }
      relay_step_windows = 0;
    }
  } else {
    clean_windows = 0;
    const double limit = probe_limit();
    if (delivered >= 0.8 * offered && offered < BIG_OFFER && probe && !in.hold && limit > old) {
      if (probe_step_hold == 0) {
        relay_step_windows = inc(relay_step_windows);
        // The run is not reset after a step, so from its fourth window on each one adds 5 percent,
        // up to the probe limit.
        if (relay_step_windows > 3) next = bounded(std::fmin(1.05 * old, limit));
      } else {
        probe_step_hold = dec(probe_step_hold);
        relay_step_windows = 0;
      }
    } else {
      relay_step_windows = 0;
    }
  }

  // 13. Undo of cuts that proved to be false alarms.
  bool restored = false;
  if (probe) {
    cancel_restore();
  } else if (!in.hold) {
    const double threshold = 0.2 * smoothed_offered * secs;
    // The next window not on hold judges a deficit cut: if the backlog is still a fifth of the
    // smoothed offer, the restore is dropped.
    if (restore_armed > 0) {
      if (backlog >= threshold) {
        restore_armed = dec(restore_armed);
        if (restore_armed == 0) cancel_restore();
      } else {
        restore_armed = 0;
      }
    }
    if (!congested) {
      if (restore_windows > 0) {
        restore_windows = dec(restore_windows);
        if (backlog >= threshold) {
          restore_clean = 0;
        } else {
          restore_clean = inc(restore_clean);
          // Three low-backlog windows in a row bring the old rate back. Congested windows do not
          // use up restore_windows.
          if (restore_clean > 2) {
            if (restore_rate > next) {
              next = bounded(restore_rate);
              restored = true;
            }
            cancel_restore();
          }
        }
        if (restore_windows == 0) cancel_restore();
      }
    } else if (deep) {
      if (next < old && deficit_cut) {
        // The maximum keeps the rate from before the first of several cuts.
        restore_rate = std::fmax(restore_rate, old);
        restore_windows = RESTORE_WINDOWS;
        restore_armed = 1;
      } else {
        cancel_restore();
      }
      restore_clean = 0;
    } else {
      if (next < old) {
        restore_rate = std::fmax(restore_rate, old);
        restore_windows = RESTORE_WINDOWS;
      }
      restore_clean = 0;
    }
  }

  // 14. Countdowns and the periodic probe off the relay.
  const std::uint32_t countdown_before = probe_countdown;
  boost_windows = dec(boost_windows);
  probe_countdown = dec(probe_countdown);
  gentle_windows = dec(gentle_windows);
  bool probed = false;
  // Uses the count from before the decrement, so a count of 1 fires now. While pinned the
  // countdown stays at 0, and the raise comes in the first unpinned window.
  if (countdown_before < 2 && !c.relay) {
    probed = true;
    if (!pinned) {
      next = bounded(1.05 * next);
      probe_countdown = PROBE_PERIOD_WINDOWS;
    }
  }

  r_hat = next;

  // 15, 16.
  Verdict v;
  // Several signals can be set at once and the first match names the cause. The cellular move down
  // to the ceiling happens without congestion, so it reports "other".
  if (next < old) {
    if (deep && deficit_cut) v.cause = "aligned_deficit";
    else if (in.congestion_signal) v.cause = "relay_congestion";
    else if (in.local_queue_high) v.cause = "local_queue";
    else if (in.delay_behind) v.cause = "delay";
    else if (deficit) v.cause = "shortfall";
    else v.cause = "other";
  } else {
    v.cause = "none";
  }
  v.probe_ref = probe_ref;
  v.probe_limit = probe_limit();
  v.r_hat = r_hat;
  v.deficit_bits = deficit_bits;
  v.deficit_offered_bits = offered_sum;
  v.probe_hold = probe_hold;
  v.probe_step_hold = probe_step_hold;
  v.probe_clean = probe_clean;
  v.deficit_windows = deficit_windows;
  v.clean = !congested && !in.delay_rising && !in.hold;
  v.probe = probe;
  v.hold = in.hold;
  v.congested = congested;
  v.filled = filled;
  v.deficit = deficit;
  v.probed = probed;
  v.restored = restored;
  return v;
}

}  // namespace corvane_media_policy::rate
