// The host media policy: seeding, window steps, switching rules and the
// bounds every decision keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "corvane_media_policy/policy.h"
#include "corvane_media_policy/scale.h"

namespace policy_test {
namespace {

using namespace corvane_media_policy;
using allocator::Blocked;
using profile::ClassStats;
using transport::TransportClass;

// Score reported when no candidate could be scored: by the seed, and by a step that knows neither
// the source size nor the encoded size.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// A fixed clock keeps the age checks exact to the second.
constexpr std::int64_t NOW = 1'700'000'000;

// A rich, fresh profile summary.
ClassStats rich(std::uint32_t p50) {
  // An hour old, with 3 sessions and 300 windows, this summary clears the age, session and window
  // limits, so a test varies only the median or spoils one field.
  ClassStats s;
  s.last_ended_unix = NOW - 3600;
  s.p50_bps = p50;
  s.p90_bps = p50;
  s.max_bps = p50;
  s.sessions = 3;
  s.windows = 300;
  return s;
}

// Takes the summary by value, so the caller's copy keeps its fields. Setting has_decoder_ceiling
// makes a limit of 0 a real limit rather than an absent one.
ClassStats with_decoder(ClassStats s, std::uint32_t max_pixels, std::uint32_t max_fps) {
  s.has_decoder_ceiling = true;
  s.max_pixels = max_pixels;
  s.max_fps = max_fps;
  return s;
}

// A 1920x1080 window in which everything offered arrived, encoded at the commanded size.
WindowStats window(const Policy& p, double rate) {
  WindowStats s;
  s.width = 1920;
  s.height = 1080;
  s.delivered = rate;
  s.offered = rate;
  s.report_interval_s = 1.0;
  s.scaler_available = true;
  // Read from the policy's allocation at the time of the call. Once a step has changed the frame
  // rate or rung, a reused WindowStats still describes the old one, so loops that follow the
  // policy build a new window for each step.
  s.received_fps = p.allocation().fps;
  s.max_gap_ms = 50;
  // Deriving the encoded size from the commanded height keeps the mismatch count at zero. Tests
  // that want a mismatch overwrite enc afterwards.
  const auto e = scale::rung_extent(1920, 1080, p.allocation().max_h);
  s.enc = EncodedSize{e.width, e.height};
  return s;
}

// A window the estimator holds (the capture pipeline is backed up), so the rate stays put.
WindowStats held(const Policy& p) {
  WindowStats s = window(p, p.r_spend());
  // Ten seconds of queue is far beyond the limit at the frame rates used here, so the window is
  // held. With the rate fixed, dwell and cooldown tests can count windows without the best choice
  // shifting under them.
  s.producer_q_ms = 10'000;
  return s;
}

// Spells out the constants that later tests compute from. For example, a Lan gop_seconds of 3
// gives 90 frames at 30 fps, and a peak_growth of 1.25 bounds the slow start.
TEST(ClassTable, Values) {
  struct Case {
    TransportClass c;
    double floor, ceiling, queue_ms, gop_s, peak, ceiling_growth, boost;
    std::uint32_t cooldown;
    bool cellular;
    double target_bpp, fps_above;
  } cases[] = {
      {TransportClass::Lan, 500'000, 8'000'000, 60, 3, 1.25, 1.1, 1.2, 10, false, 0.02, 1.0},
      {TransportClass::DirectWan, 600'000, 16'000'000, 60, 2, 1.25, 1.1, 1.05, 10, false, 0.033, 0.15},
      {TransportClass::WifiRelay, 600'000, 16'000'000, 60, 2, 1.25, 1.1, 1.05, 10, false, 0.033, 0.15},
      {TransportClass::CellularRelay, 600'000, 3'000'000, 80, 2, 1.1, 1.05, 1.05, 12, true, 0.033, 0.15},
  };
  for (const auto& c : cases) {
    const ClassTable t = class_table(c.c);
    SCOPED_TRACE(transport::debug_name(c.c));
    EXPECT_EQ(t.floor_bps, c.floor);
    EXPECT_EQ(t.ceiling_bps, c.ceiling);
    EXPECT_EQ(t.start_bps, 2'000'000);
    EXPECT_EQ(t.queue_limit_ms, c.queue_ms);
    EXPECT_EQ(t.gop_seconds, c.gop_s);
    EXPECT_EQ(t.cap_bps, 100'000'000);
    EXPECT_EQ(t.peak_growth, c.peak);
    EXPECT_EQ(t.ceiling_growth, c.ceiling_growth);
    EXPECT_EQ(t.boost_growth, c.boost);
    EXPECT_EQ(t.rung_cooldown_windows, c.cooldown);
    EXPECT_EQ(t.max_rung, 3);
    EXPECT_EQ(t.cellular, c.cellular);
    const auto w = class_weights(c.c);
    EXPECT_EQ(w.target_bpp, c.target_bpp);
    EXPECT_EQ(w.fps_weight_above, c.fps_above);
    EXPECT_EQ(w.pixel_weight, 3.0);
    EXPECT_EQ(w.bpp_penalty, 3.0);
    EXPECT_EQ(w.fps_weight, 4.0);
    EXPECT_EQ(w.ref_fps, 30.0);
    const auto r = rate_config(c.c);
    EXPECT_EQ(r.relay, transport::is_relay(c.c));
    EXPECT_EQ(r.cellular, c.cellular);
  }
}

// The result is unsigned 32-bit, so input outside that range must be pinned before conversion:
// negatives and NaN give 0, while 5e9 and infinity give 4,294,967,295.
TEST(RoundRate, HalfAwayFromZeroAndClamped) {
  EXPECT_EQ(round_rate(1.5), 2u);
  EXPECT_EQ(round_rate(2.4999), 2u);
  EXPECT_EQ(round_rate(-3), 0u);
  EXPECT_EQ(round_rate(std::nan("")), 0u);
  EXPECT_EQ(round_rate(5e9), 4'294'967'295u);
  EXPECT_EQ(round_rate(INFINITY), 4'294'967'295u);
}

// Without a profile, each class starts from an estimate of 2,000,000 and spends 95 % of it,
// 1,900,000. At 30 fps the GOP is 30 x 3 = 90 frames on Lan and 30 x 2 = 60 on the others.
TEST(Policy, FreshSeedAllocation) {
  for (TransportClass c : transport::kAllTransportClasses) {
    const Policy p(c);
    const Decision d = p.seed_allocation();
    SCOPED_TRACE(transport::debug_name(c));
    EXPECT_EQ(d.bitrate, 1'900'000u);
    EXPECT_EQ(d.fps, 30u);
    EXPECT_EQ(d.max_h, 0u);
    EXPECT_EQ(d.gop_frames, c == TransportClass::Lan ? 90u : 60u);
    EXPECT_EQ(d.r_hat, 2'000'000);
    EXPECT_EQ(d.r_spend, 1'900'000);
    EXPECT_EQ(d.alloc_rate, 1'900'000);
    EXPECT_EQ(d.score, NEG_INF);
    EXPECT_EQ(d.runner_up, NEG_INF);
    EXPECT_EQ(d.changed, 0);
    EXPECT_EQ(d.blocked_by, Blocked::None);
    EXPECT_FALSE(d.act_failed);
    EXPECT_EQ(p.estimator().boost_windows, 30u);
  }
}

// A summary seeds the estimate only if it is recent, long enough and has a median above zero;
// otherwise the policy starts as if it had none. The pairs around 120 windows and 2,592,000
// seconds (30 days) show that both limits are inclusive. An end time ahead of the clock does not
// disqualify.
TEST(Policy, FromProfileQualification) {
  struct Case {
    const char* name;
    TransportClass c;
    std::optional<ClassStats> stats;
    double start;  // 0: not seeded
  } cases[] = {
      {"no stats", TransportClass::Lan, std::nullopt, 0},
      {"rich", TransportClass::Lan, rich(5'000'000), 5'000'000},
      {"119 windows", TransportClass::Lan, [] { auto s = rich(5'000'000); s.windows = 119; return s; }(), 0},
      {"120 windows", TransportClass::Lan, [] { auto s = rich(5'000'000); s.windows = 120; return s; }(), 5'000'000},
      {"one session", TransportClass::Lan, [] { auto s = rich(5'000'000); s.sessions = 1; return s; }(), 0},
      {"zero median", TransportClass::Lan, rich(0), 0},
      {"30 days old", TransportClass::Lan,
       [] { auto s = rich(5'000'000); s.last_ended_unix = NOW - 2'592'000; return s; }(), 5'000'000},
      {"a second older", TransportClass::Lan,
       [] { auto s = rich(5'000'000); s.last_ended_unix = NOW - 2'592'001; return s; }(), 0},
      {"ended in the future", TransportClass::Lan,
       [] { auto s = rich(5'000'000); s.last_ended_unix = NOW + 100; return s; }(), 5'000'000},
      {"below the floor", TransportClass::Lan, rich(100'000), 500'000},
      {"above the ceiling", TransportClass::Lan, rich(20'000'000), 8'000'000},
      {"wifi relay at most 3M", TransportClass::WifiRelay, rich(5'000'000), 3'000'000},
      {"direct wan keeps 5M", TransportClass::DirectWan, rich(5'000'000), 5'000'000},
      {"cellular ceiling", TransportClass::CellularRelay, rich(5'000'000), 3'000'000},
      {"relay, 100 windows", TransportClass::WifiRelay,
       [] { auto s = rich(5'000'000); s.windows = 100; return s; }(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Policy p = Policy::from_profile(c.c, c.stats, NOW);
    const Decision d = p.seed_allocation();
    // A rejected summary leaves the plain defaults, including the 30 boost windows.
    if (c.start == 0) {
      EXPECT_EQ(d.r_hat, 2'000'000);
      EXPECT_EQ(d.bitrate, 1'900'000u);
      EXPECT_EQ(p.estimator().boost_windows, 30u);
    } else {
      EXPECT_EQ(d.r_hat, c.start);
      // The floor applies after the 0.95 factor too. A median of 100,000 on Lan is raised to
      // 500,000; 95 % of that is 475,000, so the spend goes back up to 500,000.
      const double spend = std::max(class_table(c.c).floor_bps, 0.95 * c.start);
      EXPECT_EQ(d.bitrate, round_rate(spend));
      EXPECT_EQ(p.estimator().boost_windows, 0u);  // the early boost never applies to a seeded policy
    }
    EXPECT_EQ(d.fps, 30u);
    EXPECT_EQ(d.max_h, 0u);
  }
}

// The difference between these two times does not fit in 64 signed bits. A wrapped age could look
// recent and let the summary through; saturated, it counts as too old and the default of 2,000,000
// stays.
TEST(Policy, FromProfileSaturatesTheAge) {
  auto s = rich(5'000'000);
  s.last_ended_unix = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(Policy::from_profile(TransportClass::Lan, s, std::numeric_limits<std::int64_t>::max())
                .seed_allocation()
                .r_hat,
            2'000'000);
}

// The frame rate becomes the highest step within the decoder's limit, but never more than the
// usual 30: 29 gives 24, 19 gives 15, and even 0 gives 15. The pixel limit works likewise against
// a 1920x1080 source: 2,073,600 just fits, one pixel less gives 720 lines, and a limit too small
// for every rung still gives 540.
TEST(Policy, FromProfileDecoderCeilingSetsFrameRateAndHeight) {
  struct Case {
    std::uint32_t max_pixels, max_fps;
    std::uint32_t fps, max_h;
    std::uint8_t rung;
  } cases[] = {
      {2'073'600, 60, 30, 0, 0},   {2'073'600, 30, 30, 0, 0},  {2'073'600, 29, 24, 0, 0},
      {2'073'600, 24, 24, 0, 0},   {2'073'600, 23, 20, 0, 0},  {2'073'600, 20, 20, 0, 0},
      {2'073'600, 19, 15, 0, 0},   {2'073'600, 0, 15, 0, 0},   {2'073'599, 30, 30, 720, 2},
      {921'600, 30, 30, 720, 2},   {921'599, 30, 30, 540, 3},  {0, 30, 30, 540, 3},
  };
  for (const auto& c : cases) {
    const Policy p = Policy::from_profile(TransportClass::Lan, with_decoder(rich(5'000'000), c.max_pixels, c.max_fps), NOW);
    SCOPED_TRACE(testing::Message() << c.max_pixels << " px @ " << c.max_fps);
    EXPECT_EQ(p.allocation(), (Allocation{c.max_h, c.fps, c.rung}));
    EXPECT_EQ(p.seed_allocation().fps, c.fps);
    // Lan has a 3-second GOP, so its frame count must follow the reduced frame rate: 24 fps gives
    // 72 frames.
    EXPECT_EQ(p.seed_allocation().gop_frames, c.fps * 3);
  }
}

// With no size at all there are no pixels to divide by, so bpp is 0 and the allocation stays as it
// was. An encoded size is enough to score the current choice, but not to move it.
TEST(Policy, UnknownSourceSizeKeepsTheAllocationOrUsesTheEncodedSize) {
  Policy p(TransportClass::Lan);
  WindowStats s = window(p, 1'900'000);
  s.width = 0;
  s.height = 0;
  s.enc.reset();
  const Decision d = p.step(s);
  EXPECT_EQ(d.blocked_by, Blocked::None);
  EXPECT_EQ(p.allocation(), Allocation{});
  EXPECT_EQ(d.score, NEG_INF);
  EXPECT_EQ(d.bpp, 0);

  s.enc = EncodedSize{1280, 720};
  const Decision e = p.step(s);
  EXPECT_EQ(p.allocation(), Allocation{});
  // The divisor is pixels per second at the encoded size: 30 x 1280 x 720 = 27,648,000.
  EXPECT_DOUBLE_EQ(e.bpp, e.alloc_rate / (30.0 * 1280 * 720));
  EXPECT_GT(e.score, NEG_INF);
  EXPECT_EQ(p.mismatch_windows(), 0u);  // no source size: nothing to compare with
}

// Four mismatched windows only raise the count; the fifth sets act_failed. From then on the policy
// stops asking for a scaled rung, since the encoder has shown it does not follow the command.
TEST(Policy, ActuatorMismatchLatchesOnTheFifthWindow) {
  Policy p(TransportClass::Lan);
  WindowStats s = held(p);
  s.enc = EncodedSize{1280, 720};  // while 1920x1080 is commanded
  for (int i = 1; i <= 4; ++i) {
    const Decision d = p.step(s);
    EXPECT_FALSE(d.act_failed) << i;
    EXPECT_EQ(p.mismatch_windows(), static_cast<std::uint32_t>(i));
  }
  Decision d = p.step(s);
  EXPECT_TRUE(d.act_failed);
  EXPECT_EQ(d.max_h, 0u);
  EXPECT_EQ(d.blocked_by, Blocked::None);  // at 1,900,000 the source size is best anyway

  // The rate falls until a working scaler would pick a smaller rung: the
  // latch keeps the source size and says why.
  int actuator_from = -1;
  for (int w = 0; w < 40; ++w) {
    WindowStats slow = window(p, 300'000);
    // Three quarters of the offered bits arrive and the delay flag is set, which drives the rate
    // down window after window.
    slow.offered = 400'000;
    slow.delay_behind = true;
    // window() would fill in the commanded size, so the mismatch has to be put back each time.
    slow.enc = EncodedSize{1280, 720};
    d = p.step(slow);
    EXPECT_TRUE(d.act_failed);
    EXPECT_EQ(d.max_h, 0u);
    // Remembers the first window blocked by the actuator. From there each later window must give
    // the same reason, and the check after the loop fails if the rate never fell that far.
    if (d.blocked_by == Blocked::Actuator && actuator_from < 0) actuator_from = w;
    if (actuator_from >= 0) {
      EXPECT_EQ(d.blocked_by, Blocked::Actuator) << w;
    }
  }
  EXPECT_GE(actuator_from, 0);
}

// The dwell and the mismatch count run side by side. Windows 1 to 4 mismatch the source size, and
// the fourth also moves the rung to 720 lines. Window 5 mismatches 1280x720 as well, so the count
// reaches five across the change and the latch undoes the move.
TEST(Policy, LatchedActuatorDropsAScaledRungBackToTheSource) {
  auto p = Policy::from_profile(TransportClass::Lan, rich(550'000), NOW);
  WindowStats s = held(p);
  s.enc = EncodedSize{640, 360};  // matches neither 1920x1080 nor 1280x720
  for (int i = 0; i < 4; ++i) p.step(s);
  ASSERT_EQ(p.allocation().max_h, 720u);  // the dwell moved it to 720 lines meanwhile
  const Decision d = p.step(s);
  EXPECT_TRUE(d.act_failed);
  EXPECT_EQ(d.max_h, 0u);
  EXPECT_EQ(d.changed & CHANGED_MAX_H, CHANGED_MAX_H);
  EXPECT_EQ(d.blocked_by, Blocked::Actuator);
  // The move to 720 lines had started a cooldown of 10. Zero here means the forced return clears
  // it rather than counting it down or starting another.
  EXPECT_EQ(p.rung_cd(), 0u);
}

// One window with a close enough size wipes out the whole count, so only consecutive mismatches
// lead to the latch. At a 7,600,000 spend the source size stays commanded throughout.
TEST(Policy, SizeWithinTenPercentResetsTheMismatchCount) {
  auto p = Policy::from_profile(TransportClass::Lan, rich(8'000'000), NOW);
  WindowStats s = held(p);
  s.enc = EncodedSize{1280, 720};
  for (int i = 0; i < 4; ++i) p.step(s);
  EXPECT_EQ(p.mismatch_windows(), 4u);
  s.enc = EncodedSize{1920, 1000};  // 7.4 % short
  p.step(s);
  EXPECT_EQ(p.mismatch_windows(), 0u);
  s.enc.reset();  // unknown: the count stays
  s.enc = EncodedSize{1280, 720};
  p.step(s);
  // The step before brought the count to 1. A window without an encoded size neither raises nor
  // clears it.
  s.enc.reset();
  p.step(s);
  EXPECT_EQ(p.mismatch_windows(), 1u);
  EXPECT_FALSE(p.act_failed());
}

// NoScaler is the reason from the very first window, whereas the same rate with a scaler reports
// DwellRung for three windows first. A missing scaler is also not an actuator failure.
TEST(Policy, WithoutAScalerTheSmallerRungIsReportedNotApplied) {
  auto p = Policy::from_profile(TransportClass::Lan, rich(550'000), NOW);
  WindowStats s = held(p);
  s.scaler_available = false;
  for (int i = 0; i < 10; ++i) {
    const Decision d = p.step(s);
    EXPECT_EQ(d.max_h, 0u);
    EXPECT_EQ(d.blocked_by, Blocked::NoScaler);
    EXPECT_FALSE(d.act_failed);
  }
}

// The spend is 0.95 x 550,000 = 522,500, where 720 lines score best. Three windows wait and the
// fourth moves.
TEST(Policy, FewerPixelsAfterFourWindowsOfAgreement) {
  auto p = Policy::from_profile(TransportClass::Lan, rich(550'000), NOW);
  for (int w = 1; w <= 3; ++w) {
    const Decision d = p.step(held(p));
    EXPECT_EQ(d.blocked_by, Blocked::DwellRung) << w;
    EXPECT_EQ(d.max_h, 0u);
    // 0.6 is the margin for a rung change alone. A frame-rate change adds 0.03, which is where the
    // 0.63 in the next test comes from.
    EXPECT_DOUBLE_EQ(d.margin_needed, 0.6);
  }
  const Decision d = p.step(held(p));
  EXPECT_EQ(d.blocked_by, Blocked::None);
  EXPECT_EQ(d.max_h, 720u);
  EXPECT_EQ(d.fps, 30u);
  EXPECT_EQ(d.changed, CHANGED_MAX_H);
  EXPECT_EQ(p.rung_cd(), 10u);
  // Settled: nothing else wants to move.
  const Decision after = p.step(held(p));
  EXPECT_EQ(after.blocked_by, Blocked::None);
  EXPECT_EQ(after.changed, 0);
  // The cooldown is set to its full length by the step that changes the rung and drops by one on
  // each step after it.
  EXPECT_EQ(p.rung_cd(), 9u);
}

TEST(Policy, FewerPixelsAtAnotherFrameRateMovesTheRungFirst) {
  // At 570,000 bits/s 1280x720 at 40 fps edges out 30 fps by about 0.002.
  auto p = Policy::from_profile(TransportClass::Lan, rich(600'000), NOW);
  for (int w = 1; w <= 3; ++w) {
    const Decision d = p.step(held(p));
    EXPECT_EQ(d.blocked_by, Blocked::DwellRung) << w;
    EXPECT_DOUBLE_EQ(d.margin_needed, 0.63);
  }
  // The best choice differs in both height and frame rate, but a step applies one axis at a time.
  // Going to fewer pixels, the rung moves first and AxisSequenced reports that the frame rate is
  // still to come.
  Decision d = p.step(held(p));
  EXPECT_EQ(d.blocked_by, Blocked::AxisSequenced);
  EXPECT_EQ(d.max_h, 720u);
  EXPECT_EQ(d.fps, 30u);
  // The frame-rate step alone is not worth its 0.03 margin.
  for (int w = 0; w < 5; ++w) {
    d = p.step(held(p));
    EXPECT_EQ(d.blocked_by, Blocked::Margin);
    EXPECT_EQ(d.fps, 30u);
    EXPECT_DOUBLE_EQ(d.margin_needed, 0.03);
    // Equality with the runner-up shows that score belongs to the choice in use, not to the better
    // one held back by the margin.
    EXPECT_DOUBLE_EQ(d.runner_up, d.score);  // the kept choice is the allocator's runner-up
  }
}

// The decoder ceiling only shapes the starting allocation. These windows carry no pixel rate cap,
// so later steps may go beyond 720 lines and 30 fps.
TEST(Policy, MorePixelsChangesTheFrameRateFirstThenTheRungAfterEightWindows) {
  // 720 lines at 30 fps with a 7,600,000 spend: 1920x1080 at 60 fps is best.
  auto p = Policy::from_profile(TransportClass::Lan, with_decoder(rich(8'000'000), 921'600, 30), NOW);
  ASSERT_EQ(p.allocation(), (Allocation{720, 30, 2}));
  Decision d = p.step(held(p));
  EXPECT_EQ(d.blocked_by, Blocked::DwellFps);
  EXPECT_DOUBLE_EQ(d.margin_needed, 0.63);
  // The frame rate needs two windows of agreement, so it moves here while the rung is still in its
  // dwell.
  d = p.step(held(p));
  EXPECT_EQ(d.blocked_by, Blocked::AxisSequenced);
  EXPECT_EQ(d.fps, 60u);
  EXPECT_EQ(d.max_h, 720u);
  EXPECT_EQ(d.changed, CHANGED_FPS);
  EXPECT_EQ(d.gop_frames, 180u);
  // The rung count has been running since window 1 and survives the frame-rate change. Were it
  // restarted there, window 8 would still be blocked.
  for (int w = 3; w <= 7; ++w) {
    d = p.step(held(p));
    EXPECT_EQ(d.blocked_by, Blocked::DwellRung) << w;
    EXPECT_EQ(d.max_h, 720u);
  }
  d = p.step(held(p));
  EXPECT_EQ(d.blocked_by, Blocked::None);
  EXPECT_EQ(d.max_h, 0u);
  EXPECT_EQ(d.fps, 60u);
  EXPECT_EQ(p.rung_cd(), 10u);
}

// Agreement gathered under one cap does not count under another, even if the best choice is the
// same.
TEST(Policy, NewPixelRateCapRestartsTheDwell) {
  auto p = Policy::from_profile(TransportClass::Lan, rich(550'000), NOW);
  WindowStats s = held(p);
  for (int i = 0; i < 3; ++i) p.step(s);
  EXPECT_EQ(p.rung_streak(), 3u);
  s.pixel_rate_cap = 1'000'000'000;  // generous: the ladder is the same, but the cap is new
  Decision d = p.step(s);
  EXPECT_EQ(d.blocked_by, Blocked::DwellRung);
  // The window that brings the new cap already counts as the first of four, so two more wait and
  // the one after them moves.
  EXPECT_EQ(p.rung_streak(), 1u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p.step(s).max_h, 0u);
  EXPECT_EQ(p.step(s).max_h, 720u);
}

// No candidate fits a cap of 1 pixel per second, yet the smallest one is kept so that there is
// always something to choose. As the current choice is no longer on offer, margin, dwell and
// one-axis-at-a-time are skipped and both axes change together. The cooldown still starts.
TEST(Policy, CurrentChoiceOutsideTheLadderMovesAtOnce) {
  Policy p(TransportClass::Lan);
  WindowStats s = held(p);
  s.pixel_rate_cap = 1;  // only 960x540 at 15 fps remains
  const Decision d = p.step(s);
  EXPECT_EQ(d.max_h, 540u);
  EXPECT_EQ(d.fps, 15u);
  EXPECT_EQ(d.blocked_by, Blocked::None);
  EXPECT_EQ(d.changed, CHANGED_MAX_H | CHANGED_FPS);
  EXPECT_EQ(p.rung_cd(), 10u);
}

// At 950,000 bits/s and 30 fps, 1920x1080 gets about 0.0153 bits per pixel, nearer Lan's
// target_bpp of 0.02 than DirectWan's 0.033. 1280x720 gets about 0.0344, which meets the DirectWan
// target, so changing the class alone changes the best rung.
TEST(Policy, CooldownAfterARungChange) {
  // 540 lines at 950,000 bits/s on Lan: 1920x1080 at 30 fps is best, after eight windows.
  auto p = Policy::from_profile(TransportClass::Lan, with_decoder(rich(1'000'000), 0, 30), NOW);
  ASSERT_EQ(p.allocation(), (Allocation{540, 30, 3}));
  for (int w = 1; w <= 7; ++w) EXPECT_EQ(p.step(held(p)).blocked_by, Blocked::DwellRung) << w;
  Decision d = p.step(held(p));
  ASSERT_EQ(d.max_h, 0u);
  EXPECT_EQ(p.rung_cd(), 10u);
  // On DirectWan the same rate wants 720 lines, but the last change is too recent.
  p.reclassify(TransportClass::DirectWan);
  EXPECT_EQ(p.rung_cd(), 10u);  // a higher ceiling starts no cooldown
  for (int w = 1; w <= 10; ++w) {
    d = p.step(held(p));
    EXPECT_EQ(d.blocked_by, Blocked::Cooldown) << w;
    EXPECT_EQ(d.max_h, 0u);
  }
  // The move comes in the first window after the cooldown, with no DwellRung in between: agreement
  // keeps adding up while the cooldown blocks.
  d = p.step(held(p));
  EXPECT_EQ(d.max_h, 720u);
  EXPECT_EQ(d.blocked_by, Blocked::None);
  EXPECT_EQ(p.rung_cd(), 10u);
}

// A viewer that stops drawing delivers little without the network being at fault, so the estimate
// is frozen. The hold ends after eight windows although the stall count goes on to 12, so a
// lasting stall cannot freeze the rate for good.
TEST(Policy, StalledViewerHoldsTheEstimateForEightWindows) {
  Policy p(TransportClass::Lan);
  for (int w = 1; w <= 12; ++w) {
    WindowStats s = window(p, 100'000);
    s.offered = 2'000'000;
    s.max_gap_ms = 600;
    // Taken before the step, because a held step must leave the estimate exactly as it was.
    const double before = p.estimator().r_hat;
    p.step(s);
    EXPECT_EQ(p.verdict()->hold, w <= 8) << w;
    EXPECT_EQ(p.stall_windows(), static_cast<std::uint32_t>(w));
    if (w <= 8) {
      EXPECT_EQ(p.estimator().r_hat, before) << w;
    }
  }
  // A delay signal means the viewer is really behind: no hold even while stalled.
  Policy q(TransportClass::Lan);
  WindowStats s = window(q, 100'000);
  s.received_fps = 2;
  s.delay_rising = true;
  q.step(s);
  EXPECT_FALSE(q.verdict()->hold);
  // A frame-rate stall counts like a gap stall.
  Policy r(TransportClass::Lan);
  // The same window without the delay flag. Its gap is only 50 ms, so the 2 fps received against
  // 30 commanded is what makes it a stall.
  s.delay_rising = false;
  r.step(s);
  EXPECT_TRUE(r.verdict()->hold);
}

// The limit is the larger of the class's 60 ms and 2.5 frame times: 83.3 ms at 30 fps, but 41.7 ms
// at 60 fps, where 60 ms wins. A queue of 70 ms therefore passes in the first case and holds in
// the second.
TEST(Policy, ProducerQueueLimitFollowsTheFrameRate) {
  // 30 fps: limit max(60, 83.3).
  Policy p(TransportClass::Lan);
  WindowStats s = window(p, 1'900'000);
  s.producer_q_ms = 70;
  p.step(s);
  EXPECT_FALSE(p.verdict()->hold);
  // 60 fps: limit 60.
  auto q = Policy::from_profile(TransportClass::Lan, rich(8'000'000), NOW);
  // Two windows are the frame-rate dwell, after which this spend runs at 60 fps.
  for (int i = 0; i < 2; ++i) q.step(window(q, q.r_spend()));
  ASSERT_EQ(q.allocation().fps, 60u);
  s = window(q, q.r_spend());
  s.producer_q_ms = 70;
  q.step(s);
  EXPECT_TRUE(q.verdict()->hold);
  // The local queue is judged against the same limit.
  s.producer_q_ms = 0;
  // One millisecond over the limit. A long local queue counts as congestion, whereas a long
  // producer queue only holds the estimate.
  s.local_q_ms = 61;
  q.step(s);
  EXPECT_TRUE(q.verdict()->congested);
  EXPECT_EQ(q.verdict()->cause, "local_queue");
}

// A busy host can cause delay by itself, so its delay flags are ignored. The load covers one step
// only: the same window fed again without a new set_host_load call counts as congested.
TEST(Policy, BusyHostMasksDelaySignals) {
  Policy p(TransportClass::Lan);
  WindowStats s = window(p, 200'000);
  s.offered = 1'900'000;
  s.delay_behind = true;
  p.set_host_load(HostLoad::Busy);
  p.step(s);
  EXPECT_FALSE(p.verdict()->congested);
  EXPECT_EQ(p.host_load(), HostLoad::Normal);  // read and reset by the step
  p.step(s);
  EXPECT_TRUE(p.verdict()->congested);
}

// Each window delivers the whole spend, so the estimate may climb, but never beyond the larger of
// the Lan ceiling and 1.25 times the verified rate. The bitrate must not dip on the way up.
TEST(Policy, SlowStartStaysWithinTheVerifiedRate) {
  Policy p(TransportClass::Lan);
  std::uint32_t previous = p.seed_allocation().bitrate;
  for (int w = 0; w < 40; ++w) {
    const Decision d = p.step(window(p, p.r_spend()));
    const auto& e = p.estimator();
    EXPECT_LE(d.r_hat, std::fmax(8'000'000, 1.25 * e.verified) + 1e-6) << w;
    EXPECT_GE(d.bitrate, previous) << w;
    EXPECT_EQ(d.bitrate, round_rate(std::fmax(500'000, 0.95 * d.r_hat)));
    previous = d.bitrate;
  }
  // Clean windows verified rates above the ceiling, so the estimate went past it.
  EXPECT_GT(p.estimator().r_hat, 8'000'000);
}

TEST(Policy, ReclassifyToALowerCeiling) {
  auto p = Policy::from_profile(TransportClass::DirectWan, rich(12'000'000), NOW);
  p.step(window(p, p.r_spend()));
  // Makes sure there is a verified rate to lose; otherwise the zero checked below would prove
  // nothing.
  ASSERT_GT(p.estimator().verified, 0);
  // Everything takes effect inside the call, before any step: the estimate drops to the new
  // ceiling, the spend follows at 0.95 x 3,000,000 = 2,850,000, the rate verified on the old path
  // is forgotten and the new class's cooldown of 12 begins.
  p.reclassify(TransportClass::CellularRelay);
  EXPECT_EQ(p.transport_class(), TransportClass::CellularRelay);
  EXPECT_EQ(p.estimator().r_hat, 3'000'000);
  EXPECT_EQ(p.estimator().verified, 0);
  EXPECT_TRUE(p.estimator().config.cellular);
  EXPECT_EQ(p.estimator().config.ceiling, 3'000'000);
  EXPECT_EQ(p.rung_cd(), 12u);
  EXPECT_DOUBLE_EQ(p.r_spend(), 2'850'000);
  EXPECT_EQ(p.rung_streak(), 0u);

  // Up again: nothing is lowered and no cooldown starts.
  p.reclassify(TransportClass::Lan);
  EXPECT_EQ(p.estimator().r_hat, 3'000'000);
  EXPECT_EQ(p.rung_cd(), 12u);
  EXPECT_DOUBLE_EQ(p.r_spend(), 2'850'000);
}

// Random windows, including nonsense values, across classes and reclassifications.
TEST(PolicyInvariant, EveryDecisionStaysWithinTheClassBounds) {
  // A fixed seed makes a failing run and window, printed by the assertions, repeatable.
  std::mt19937_64 rng(0x5eed'0001);
  auto pick = [&](std::initializer_list<double> values) {
    std::uniform_int_distribution<std::size_t> i(0, values.size() - 1);
    return *(values.begin() + i(rng));
  };
  auto coin = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  std::uniform_real_distribution<double> rate(0, 40'000'000);
  // Indexed by window number with a different offset for each field, so two fields hit in the same
  // window get different odd values.
  const double odd[] = {std::nan(""), INFINITY, -INFINITY, -1, 0, 1e300};

  for (int run = 0; run < 200; ++run) {
    auto cls = transport::kAllTransportClasses[run % 4];
    std::optional<ClassStats> stats;
    if (coin(0.5)) stats = with_decoder(rich(static_cast<std::uint32_t>(rate(rng))), 921'600, 24);
    Policy p = Policy::from_profile(cls, stats, NOW);
    for (int w = 0; w < 150; ++w) {
      if (coin(0.02)) {
        cls = transport::kAllTransportClasses[std::uniform_int_distribution<int>(0, 3)(rng)];
        // cls changes together with the policy, because the bounds below are looked up from it and
        // must be those of the class in force.
        p.reclassify(cls);
      }
      WindowStats s;
      s.width = static_cast<std::uint32_t>(pick({0, 1, 640, 1366, 1920, 2560, 3840, 5120}));
      s.height = static_cast<std::uint32_t>(pick({0, 1, 480, 768, 1080, 1440, 2160, 2880}));
      s.delivered = coin(0.05) ? odd[w % 6] : rate(rng);
      s.offered = coin(0.05) ? odd[(w + 1) % 6] : rate(rng);
      s.local_q_ms = coin(0.1) ? 200 : 5;
      s.producer_q_ms = coin(0.1) ? 200 : 5;
      s.report_interval_s = coin(0.05) ? odd[(w + 2) % 6] : 1.0;
      if (coin(0.8)) s.received_fps = coin(0.1) ? 2.0 : 30.0;
      if (coin(0.8)) s.max_gap_ms = coin(0.1) ? 900.0 : 40.0;
      // 62,208,000 is exactly 1920 x 1080 at 30 fps, which puts that candidate right on the edge
      // of the cap; 1 leaves none that fits.
      if (coin(0.2)) s.pixel_rate_cap = static_cast<std::uint64_t>(pick({1, 30e6, 62'208'000, 250e6}));
      if (coin(0.7)) s.enc = EncodedSize{static_cast<std::uint32_t>(pick({0, 1280, 1920})), 720};
      s.scaler_available = coin(0.8);
      s.delay_behind = coin(0.15);
      s.delay_rising = coin(0.15);
      s.congestion_signal = coin(0.05);
      p.set_host_load(static_cast<HostLoad>(std::uniform_int_distribution<int>(0, 2)(rng)));

      const Decision d = p.step(s);
      const ClassTable t = class_table(cls);
      ASSERT_TRUE(std::isfinite(d.r_spend)) << run << "/" << w;
      ASSERT_GE(d.bitrate, round_rate(t.floor_bps)) << run << "/" << w;
      // The upper bound is the cap and not the class ceiling, since verified rates may carry the
      // estimate past the ceiling.
      ASSERT_LE(d.bitrate, round_rate(std::fmax(t.cap_bps, t.ceiling_bps))) << run << "/" << w;
      ASSERT_TRUE(std::isfinite(d.r_hat));
      // The estimate may sink below the class floor, down to 100,000, while the bitrate checked
      // above stays at or over the floor.
      ASSERT_GE(d.r_hat, 100'000);
      ASSERT_TRUE(std::isfinite(d.alloc_rate));
      ASSERT_LE(d.alloc_rate, d.r_spend);
      ASSERT_NE(std::find(candidates::FRAME_RATES.begin(), candidates::FRAME_RATES.end(), d.fps),
                candidates::FRAME_RATES.end());
      ASSERT_NE(std::find(scale::RUNG_HEIGHTS.begin(), scale::RUNG_HEIGHTS.end(), d.max_h),
                scale::RUNG_HEIGHTS.end());
      ASSERT_EQ(d.gop_frames, round_rate(d.fps * t.gop_seconds));
      // Only NaN is ruled out here, because minus infinity is a valid score when the sizes are
      // unknown.
      ASSERT_FALSE(std::isnan(d.score));
      ASSERT_FALSE(std::isnan(d.bpp));
    }
  }
}

// With a steady source and a working scaler, resolution changes keep their
// distance while the rate swings between clean and congested stretches.
TEST(PolicyInvariant, RungChangesAreAtLeastACooldownApart) {
  std::mt19937_64 rng(0x5eed'0002);
  std::uniform_int_distribution<int> stretch(3, 40);
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  for (TransportClass cls : transport::kAllTransportClasses) {
    const std::uint32_t cooldown = class_table(cls).rung_cooldown_windows;
    int changes = 0;
    for (int run = 0; run < 20; ++run) {
      Policy p(cls);
      // Far enough back that the first change in a run always passes the distance check.
      int last_change = -1000;
      bool congested = false;
      int left = stretch(rng);
      for (int w = 0; w < 400; ++w) {
        if (--left == 0) {
          congested = !congested;
          left = stretch(rng);
        }
        WindowStats s = window(p, p.r_spend() * jitter(rng) * (congested ? 0.3 : 1.0));
        s.width = 2560;
        s.height = 1440;
        // window() filled in sizes for a 1920x1080 source. Left like that they would count as
        // mismatches, and the actuator latch could return the rung to the source without regard to
        // the cooldown.
        const auto e = scale::rung_extent(2560, 1440, p.allocation().max_h);
        s.enc = EncodedSize{e.width, e.height};
        // In a congested stretch delivery is roughly 0.24 to 0.36 of this, so the window shows a
        // real shortfall along with the delay flag.
        s.offered = p.r_spend();
        s.delay_behind = congested;
        const std::uint32_t before = p.allocation().max_h;
        const Decision d = p.step(s);
        if (d.max_h != before) {
          // With a cooldown of 10, a change in window 20 blocks windows 21 to 30, so the next can
          // come in window 31 at the earliest: a distance of 11, strictly more than the cooldown.
          ASSERT_GT(w - last_change, static_cast<int>(cooldown)) << transport::debug_name(cls) << " run " << run;
          last_change = w;
          ++changes;
        }
      }
    }
    // Without enough rung changes the distance check would pass with nothing to compare.
    EXPECT_GT(changes, 20) << transport::debug_name(cls);
  }
}

}  // namespace
}  // namespace policy_test
