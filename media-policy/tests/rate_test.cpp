// Scenarios of the rate estimator, driven window by window.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corvane_media_policy/policy.h"
#include "corvane_media_policy/rate.h"

namespace rate_test {
namespace {

using namespace corvane_media_policy;
using rate::RateEstimator;
using rate::WindowInput;
using transport::TransportClass;

RateEstimator fresh(TransportClass c) { return RateEstimator::fresh(rate_config(c)); }

// A window in which everything offered arrived.
WindowInput flowing(double rate, double target) {
  WindowInput in;
  in.delivered = rate;
  in.offered = rate;
  in.target = target;
  in.seconds = 1.0;
  return in;
}

// The policy's input: the spend rate follows the estimate.
WindowInput following(const RateEstimator& e) { return flowing(0.95 * e.r_hat, 0.95 * e.r_hat); }

TEST(RateEstimator, SlowStartGrowsByAFifthBoundedByTheVerifiedRate) {
  auto e = fresh(TransportClass::Lan);
  std::vector<double> seen;
  for (int i = 0; i < 20; ++i) {
    const double old = e.r_hat;
    const auto v = e.note_window(following(e));
    EXPECT_TRUE(v.clean);
    EXPECT_TRUE(v.filled);
    EXPECT_EQ(v.cause, "none");
    const double bound = std::fmax(8'000'000, 1.25 * e.verified);
    EXPECT_DOUBLE_EQ(e.r_hat, std::fmin(1.2 * old, bound)) << "window " << i;
    EXPECT_DOUBLE_EQ(e.verified, 0.95 * old);  // the clean window verified what it carried
  }
  // Above the ceiling only as fast as verified rates allow: each step at most 1.25 x 0.95 = 1.1875.
  EXPECT_GT(e.r_hat, 8'000'000);
  EXPECT_TRUE(e.slow_start);
}

TEST(RateEstimator, VerifiedRateLetsGrowthPassTheCeilingBy25Percent) {
  auto e = fresh(TransportClass::Lan);
  e.verified = 7'000'000;
  e.r_hat = 8'000'000;
  for (int i = 0; i < 10; ++i) e.note_window(flowing(7'000'000, 7'000'000));
  EXPECT_DOUBLE_EQ(e.r_hat, 8'750'000);
}

TEST(RateEstimator, EarlyBoostOfUnfilledWindowsStopsAtTheCeilingAndNeedsAFreshEstimator) {
  // The encoder offers only 1,000,000 of a 2,000,000+ target: not filled.
  auto boosted = fresh(TransportClass::Lan);
  auto seeded = RateEstimator::seeded(rate_config(TransportClass::Lan), 2'000'000);
  const double expect_boosted[] = {2'400'000, 2'880'000, 3'456'000, 4'147'200, 4'976'640, 5'971'968, 7'166'361.6,
                                   8'000'000, 8'000'000, 8'000'000};
  double expect_seeded = 2'000'000;
  for (double want : expect_boosted) {
    boosted.note_window(flowing(1'000'000, 0.95 * boosted.r_hat));
    EXPECT_NEAR(boosted.r_hat, want, 1e-6);
    seeded.note_window(flowing(1'000'000, 0.95 * seeded.r_hat));
    expect_seeded *= 1.05;
    EXPECT_NEAR(seeded.r_hat, expect_seeded, 1e-6);
  }
}

TEST(RateEstimator, FirstCongestionAfterSlowStartIsGentleThenDeepCutsAtMostHalve) {
  auto e = fresh(TransportClass::Lan);
  e.r_hat = 4'000'000;
  // Everything offered arrives (no backlog), but the delay stands high.
  WindowInput congested = flowing(500'000, 3'800'000);
  congested.delay_behind = true;
  // Ten windows of 10 % cuts (the first one ends slow start), however little arrives.
  for (int i = 0; i < 10; ++i) {
    const double old = e.r_hat;
    const auto v = e.note_window(congested);
    EXPECT_DOUBLE_EQ(e.r_hat, 0.9 * old) << "window " << i;
    EXPECT_EQ(v.cause, "delay");
    EXPECT_TRUE(v.congested);
  }
  EXPECT_FALSE(e.slow_start);
  EXPECT_EQ(e.gentle_windows, 0u);
  // Then a deep cut: 0.9 x delivered (450,000), but never more than half.
  const double old = e.r_hat;
  ASSERT_LT(0.9 * 500'000, 0.5 * old);
  e.note_window(congested);
  EXPECT_DOUBLE_EQ(e.r_hat, 0.5 * old);
  e.note_window(congested);
  EXPECT_DOUBLE_EQ(e.r_hat, 450'000);
  // And never below 100,000.
  congested = flowing(400'000, 400'000);
  congested.delay_behind = true;
  for (int i = 0; i < 40; ++i) e.note_window(congested);
  EXPECT_DOUBLE_EQ(e.r_hat, 100'000);
}

TEST(RateEstimator, DeepCutNeedsTwoCongestedWindowsAndARealOffer) {
  auto e = fresh(TransportClass::Lan);
  e.slow_start = false;
  e.r_hat = 4'000'000;
  e.verified = 4'000'000;
  WindowInput starved = flowing(0, 4'000'000);
  starved.offered = 300'000;  // below 400,000: never deep
  starved.local_queue_high = true;
  for (int i = 0; i < 3; ++i) {
    const double old = e.r_hat;
    EXPECT_EQ(e.note_window(starved).cause, "local_queue");
    EXPECT_DOUBLE_EQ(e.r_hat, 0.9 * old);
  }
  starved.offered = 400'000;
  e.note_window(starved);
  EXPECT_DOUBLE_EQ(e.r_hat, 0.9 * 0.9 * 0.9 * 4'000'000 * 0.5);
  EXPECT_DOUBLE_EQ(e.verified, e.r_hat);  // a deep cut forgets verified rates above it
  EXPECT_DOUBLE_EQ(e.backoff_delivered, 0);
}

TEST(RateEstimator, CausesOfACut) {
  struct Case {
    const char* name;
    bool signal, queue, delay;
    const char* cause;
  } cases[] = {
      {"explicit signal first", true, true, true, "relay_congestion"},
      {"then the local queue", false, true, true, "local_queue"},
      {"then delay", false, false, true, "delay"},
      {"nothing: growth", false, false, false, "none"},
  };
  for (const auto& c : cases) {
    auto e = fresh(TransportClass::Lan);
    e.slow_start = false;
    e.r_hat = 4'000'000;
    WindowInput in = flowing(3'800'000, 3'800'000);
    in.congestion_signal = c.signal;
    in.local_queue_high = c.queue;
    in.delay_behind = c.delay;
    const auto v = e.note_window(in);
    EXPECT_EQ(v.cause, c.cause) << c.name;
    EXPECT_EQ(v.congested, c.signal || c.queue || c.delay) << c.name;
  }
}

TEST(RateEstimator, PersistentShortfallIsADeficitCut) {
  auto e = fresh(TransportClass::Lan);
  e.slow_start = false;
  // Half of every offer stays behind: the backlog counts from the fifth window.
  WindowInput in = flowing(1'000'000, 2'000'000);
  in.offered = 2'000'000;
  for (int i = 0; i < 4; ++i) {
    const auto v = e.note_window(in);
    EXPECT_FALSE(v.deficit) << i;
    EXPECT_GT(v.deficit_bits, 0) << i;
    EXPECT_EQ(v.deficit_windows, static_cast<std::uint32_t>(i + 1));
  }
  const double old = e.r_hat;
  EXPECT_NEAR(old, 2'000'000 * std::pow(1.05, 4), 1e-6);
  const auto v = e.note_window(in);
  EXPECT_TRUE(v.deficit);
  EXPECT_TRUE(v.congested);
  EXPECT_EQ(v.cause, "aligned_deficit");
  // 0.9 x the mean delivered rate (1,000,000) is below half: the cut stops at half.
  EXPECT_DOUBLE_EQ(e.r_hat, 0.5 * old);
  EXPECT_EQ(e.restore_armed, 1u);
  EXPECT_EQ(e.restore_windows, 6u);
  EXPECT_DOUBLE_EQ(e.restore_rate, old);
  // The backlog shrank in proportion to the cut.
  EXPECT_NEAR(v.deficit_bits, 0.5 * (v.deficit_offered_bits - 1'000'000 * (1 + 0.8 + 0.64 + 0.512 + 0.4096)), 1e-3);
}

TEST(RateEstimator, RelayIgnoresALoneDelayWindowThenCutsAndProbes) {
  auto e = fresh(TransportClass::WifiRelay);
  WindowInput behind = flowing(2'000'000, 2'000'000);
  behind.delay_behind = true;
  auto v = e.note_window(behind);
  EXPECT_TRUE(v.congested);
  EXPECT_DOUBLE_EQ(e.r_hat, 2'000'000);
  EXPECT_EQ(v.cause, "none");
  EXPECT_FALSE(e.slow_start);

  v = e.note_window(behind);
  EXPECT_DOUBLE_EQ(e.r_hat, 1'800'000);  // deep, without gentle windows: 0.9 x delivered
  EXPECT_EQ(v.cause, "delay");
  EXPECT_TRUE(v.probe);
  EXPECT_DOUBLE_EQ(v.probe_ref, 1'900'000);  // min(0.95 x old, delivered)
  EXPECT_DOUBLE_EQ(v.probe_limit, 1'900'000);
  EXPECT_EQ(v.probe_hold, 8u);
  EXPECT_DOUBLE_EQ(e.probe_floor, 1'900'000);
}

TEST(RateEstimator, RelayProbeHoldsStepsAndLeaves) {
  auto e = fresh(TransportClass::WifiRelay);
  WindowInput signal = flowing(1'900'000, 1'900'000);
  signal.congestion_signal = true;
  auto v = e.note_window(signal);
  ASSERT_TRUE(v.probe);
  EXPECT_EQ(v.cause, "relay_congestion");
  const double entry = 2'000'000;
  EXPECT_DOUBLE_EQ(e.r_hat, 0.9 * entry);

  std::vector<int> grew;
  int left_at = 0;
  for (int w = 1; w <= 40; ++w) {
    const double old = e.r_hat;
    v = e.note_window(following(e));
    if (e.r_hat > old) {
      EXPECT_DOUBLE_EQ(e.r_hat, 1.05 * old) << "window " << w;
      grew.push_back(w);
    }
    if (!v.probe && left_at == 0) left_at = w;
  }
  // Eight held windows, then a 5 % step after every four clean windows; the
  // probe ends after 16 clean windows at or above 95 % of the rate it began
  // at, and from then every clean window grows.
  EXPECT_EQ(left_at, 36);
  const std::vector<int> want = {12, 16, 20, 24, 28, 32, 36, 37, 38, 39, 40};
  EXPECT_EQ(grew, want);
}

TEST(RateEstimator, ShallowCutIsUndoneAfterThreeQuietWindows) {
  auto e = fresh(TransportClass::WifiRelay);
  e.slow_start = false;
  WindowInput signal = flowing(300'000, 1'900'000);  // small offer: no probe mode
  signal.congestion_signal = true;
  auto v = e.note_window(signal);
  EXPECT_DOUBLE_EQ(e.r_hat, 1'800'000);
  EXPECT_FALSE(v.probe);
  EXPECT_EQ(e.restore_windows, 6u);

  // Delay rising on a relay holds the estimate, so only the undo can move it.
  WindowInput rising = flowing(300'000, 1'710'000);
  rising.delay_rising = true;
  v = e.note_window(rising);
  EXPECT_FALSE(v.restored);
  v = e.note_window(rising);
  EXPECT_FALSE(v.restored);
  EXPECT_DOUBLE_EQ(e.r_hat, 1'800'000);
  v = e.note_window(rising);
  EXPECT_TRUE(v.restored);
  EXPECT_DOUBLE_EQ(e.r_hat, 2'000'000);
  EXPECT_EQ(e.restore_windows, 0u);
  EXPECT_EQ(e.restore_rate, 0.0);
}

TEST(RateEstimator, UndoLapsesAfterSixWindows) {
  auto e = fresh(TransportClass::WifiRelay);
  e.slow_start = false;
  WindowInput signal = flowing(300'000, 1'900'000);
  signal.congestion_signal = true;
  e.note_window(signal);
  // A backlog above a fifth of the window's smoothed offer keeps resetting the quiet count.
  WindowInput lagging = flowing(0, 1'710'000);
  lagging.offered = 300'000;
  lagging.delay_rising = true;
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(e.note_window(lagging).restored);
    EXPECT_EQ(e.restore_clean, 0u);
  }
  EXPECT_EQ(e.restore_windows, 0u);
  EXPECT_DOUBLE_EQ(e.r_hat, 1'800'000);
}

TEST(RateEstimator, LanProbesFivePercentEverySixtyQuietWindows) {
  auto e = fresh(TransportClass::Lan);
  WindowInput held;
  held.delivered = e.r_hat;
  held.offered = 0;
  held.target = 1'900'000;
  held.hold = true;
  double rate = 2'000'000;
  for (int w = 1; w <= 180; ++w) {
    const auto v = e.note_window(held);
    if (w % 60 == 0) {
      rate *= 1.05;
      EXPECT_TRUE(v.probed) << w;
    } else {
      EXPECT_FALSE(v.probed) << w;
    }
    EXPECT_DOUBLE_EQ(e.r_hat, rate) << "window " << w;
  }
}

TEST(RateEstimator, RelayNeverRunsThePeriodicProbe) {
  auto e = fresh(TransportClass::CellularRelay);
  WindowInput held;
  held.delivered = e.r_hat;
  held.target = 1'900'000;
  held.hold = true;
  for (int w = 1; w <= 130; ++w) EXPECT_FALSE(e.note_window(held).probed);
  EXPECT_DOUBLE_EQ(e.r_hat, 2'000'000);
}

TEST(RateEstimator, WindowSecondsSanitised) {
  struct Case {
    double seconds;
    double offered_bits;
  } cases[] = {
      {0.0, 0}, {-1.0, 1'000'000}, {std::nan(""), 1'000'000}, {INFINITY, 1'000'000}, {2.5, 2'500'000},
  };
  for (const auto& c : cases) {
    auto e = fresh(TransportClass::Lan);
    WindowInput in = flowing(0, 1'000'000);
    in.offered = 1'000'000;
    in.seconds = c.seconds;
    const auto v = e.note_window(in);
    EXPECT_DOUBLE_EQ(v.deficit_offered_bits, c.offered_bits) << c.seconds;
    EXPECT_DOUBLE_EQ(v.deficit_bits, c.offered_bits) << c.seconds;
  }
}

TEST(RateEstimator, NonFiniteInputsNeverPoisonTheEstimate) {
  const double odd[] = {std::nan(""), INFINITY, -INFINITY, -1e9, 0, 1e300};
  for (TransportClass c : transport::kAllTransportClasses) {
    auto e = fresh(c);
    for (double d : odd) {
      for (double o : odd) {
        WindowInput in = flowing(d, 0.95 * e.r_hat);
        in.offered = o;
        in.delay_behind = std::isnan(d);
        e.note_window(in);
        ASSERT_TRUE(std::isfinite(e.r_hat)) << d << " " << o;
        ASSERT_GE(e.r_hat, 100'000);
      }
    }
  }
}

}  // namespace
}  // namespace rate_test
