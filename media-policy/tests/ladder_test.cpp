// Rung sizes, the candidate ladder and the allocator.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvane_media_policy/allocator.h"
#include "corvane_media_policy/candidates.h"
#include "corvane_media_policy/policy.h"
#include "corvane_media_policy/scale.h"

namespace corvane_media_policy::scale {
// gtest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of Extent.
// Failed size checks then print as 1280x720 and not as raw bytes.
void PrintTo(const Extent& e, std::ostream* os) { *os << e.width << "x" << e.height; }
}  // namespace corvane_media_policy::scale

namespace {

using namespace corvane_media_policy;
using candidates::Candidate;
using candidates::LadderContext;
using transport::TransportClass;

// Expected score where no utility can be computed, and expected runner-up where there is no second
// candidate.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// The last row needs 64-bit arithmetic: (4,294,967,295 x 2 + 2) / 4 = 2,147,483,648, and the
// product alone does not fit 32 bits.
TEST(RungExtent, Table) {
  struct Case {
    std::uint32_t w, h, target;
    scale::Extent want;
  } cases[] = {
      {2560, 1440, 1080, {1920, 1080}},
      {1366, 768, 720, {1280, 720}},
      {1920, 1080, 1080, {1920, 1080}},  // target not below the source height
      {1920, 1080, 0, {1920, 1080}},
      {1920, 1080, 1, {4, 2}},           // height at least 2: (1920 x 2 + 540) / 1080 = 4
      {1920, 1080, 721, {1280, 720}},    // odd target rounded down to even
      {0, 1080, 720, {0, 1080}},
      {1920, 0, 720, {1920, 0}},
      {1, 1000, 500, {2, 500}},          // width at least 2
      {1440, 2560, 1080, {608, 1080}},   // portrait: 607.5 rounds half up to 608
      {4'294'967'295u, 4, 2, {2'147'483'648u, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale::rung_extent(c.w, c.h, c.target), c.want) << c.w << "x" << c.h << " @" << c.target;
  }
}

TEST(RungPixels, SourceSizeForRungZeroAndTallRungs) {
  EXPECT_EQ(scale::rung_pixels(1920, 1080, 0), 2'073'600u);
  EXPECT_EQ(scale::rung_pixels(1920, 1080, 1080), 2'073'600u);
  EXPECT_EQ(scale::rung_pixels(1920, 1080, 720), 921'600u);
  // With a source height of 0 the rung is not below the source, so the plain product, 0, comes
  // back.
  EXPECT_EQ(scale::rung_pixels(0, 0, 720), 0u);
}

// One expected rung: its index into RUNG_HEIGHTS and the frame size it should give.
struct Shape {
  std::uint8_t rung;
  std::uint32_t width, height;
};

// Checks a whole ladder: rungs in the given order with seven frame rates each, so entry r * 7 + f
// is rung r at rate f. The size check is an ASSERT because the loop would otherwise read past the
// end; it leaves only this helper, and the calling test goes on.
void expect_ladder(const std::vector<Candidate>& ladder, const std::vector<Shape>& rungs) {
  ASSERT_EQ(ladder.size(), rungs.size() * 7);
  for (std::size_t r = 0; r < rungs.size(); ++r) {
    for (std::size_t f = 0; f < 7; ++f) {
      const Candidate& c = ladder[r * 7 + f];
      EXPECT_EQ(c.rung, rungs[r].rung);
      EXPECT_EQ(c.max_h, scale::RUNG_HEIGHTS[rungs[r].rung]);
      EXPECT_EQ(c.pixels, static_cast<double>(rungs[r].width) * rungs[r].height);
      EXPECT_EQ(c.fps, candidates::FRAME_RATES[f]);
    }
  }
}

TEST(Enumerate, FullHdSkipsTheRungEqualToTheSource) {
  const auto ladder = candidates::enumerate(1920, 1080, LadderContext{});
  expect_ladder(ladder, {{0, 1920, 1080}, {2, 1280, 720}, {3, 960, 540}});
  // Rung 1 has 1080 lines and would repeat the source, which leaves 3 rungs x 7 rates.
  EXPECT_EQ(ladder.size(), 21u);
}

TEST(Enumerate, QhdTakesAllFourRungs) {
  const auto ladder = candidates::enumerate(2560, 1440, LadderContext{});
  expect_ladder(ladder, {{0, 2560, 1440}, {1, 1920, 1080}, {2, 1280, 720}, {3, 960, 540}});
  // Four rungs x 7 rates fill MAX_CANDIDATES exactly, so adding a rung or a frame rate means
  // changing that constant too.
  EXPECT_EQ(ladder.size(), candidates::MAX_CANDIDATES);
}

TEST(Enumerate, RungCountsByContext) {
  // The context is written as pixel-rate cap, highest rung, actuator failed, scaler available.
  // Without a working scaler only the 7 source-size entries remain, and every rung taken adds 7.
  struct Case {
    const char* name;
    std::uint32_t w, h;
    LadderContext ctx;
    std::size_t count;
  } cases[] = {
      {"no scaler", 2560, 1440, {std::nullopt, 3, false, false}, 7},
      {"actuator failed", 2560, 1440, {std::nullopt, 3, true, true}, 7},
      {"max rung 1", 2560, 1440, {std::nullopt, 1, false, true}, 14},
      {"max rung above 3 counts as 3", 2560, 1440, {std::nullopt, 9, false, true}, 28},
      // 1280x800 -> 1152x720 shrinks by 1.23x (< 2^0.4), left out; 540 lines vs 1280x800 taken.
      {"small shrink left out", 1280, 800, {}, 14},
      {"source below every rung", 800, 500, {}, 7},
      {"zero width", 0, 1080, {}, 0},
      {"zero height", 1920, 0, {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidates::enumerate(c.w, c.h, c.ctx).size(), c.count) << c.name;
  }
}

TEST(Enumerate, PixelRateCapKeepsWhatFitsInOrder) {
  LadderContext ctx;
  ctx.pixel_rate_cap = 62'208'000;  // 1920 x 1080 x 30
  const auto ladder = candidates::enumerate(1920, 1080, ctx);
  // At full size 15, 20, 24 and 30 fps fit, 30 landing exactly on the cap, which is allowed. Even
  // 1280 x 720 x 60 = 55,296,000 fits, so both smaller rungs keep all seven rates.
  ASSERT_EQ(ladder.size(), 4u + 14u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ladder[i].rung, 0);
    EXPECT_EQ(ladder[i].fps, candidates::FRAME_RATES[i]);
  }
  EXPECT_EQ(ladder[3].fps, 30u);
  EXPECT_EQ(ladder[4].rung, 2);
  EXPECT_EQ(ladder[4].fps, 15u);
  EXPECT_EQ(ladder.back().rung, 3);
  EXPECT_EQ(ladder.back().fps, 60u);
}

TEST(Enumerate, PixelRateCapBelowEverythingLeavesTheCheapest) {
  LadderContext ctx;
  ctx.pixel_rate_cap = 1;
  const auto ladder = candidates::enumerate(1920, 1080, ctx);
  ASSERT_EQ(ladder.size(), 1u);
  // Candidates are written as pixels, max_h, fps, rung. The ladder is not left empty: the lowest
  // pixel rate stays although it breaks the cap.
  EXPECT_EQ(ladder[0], (Candidate{960.0 * 540.0, 540, 15, 3}));

  // A cap of 0 is a real limit, not "no cap", so again one entry is left, this time at source
  // size.
  ctx.pixel_rate_cap = 0;
  ctx.scaler_available = false;
  const auto unscaled = candidates::enumerate(1920, 1080, ctx);
  ASSERT_EQ(unscaled.size(), 1u);
  EXPECT_EQ(unscaled[0], (Candidate{1920.0 * 1080.0, 0, 15, 0}));
}

TEST(Enumerate, HugePixelRatesDoNotOverflowPastTheCap) {
  LadderContext ctx;
  ctx.scaler_available = false;
  // One below the largest 64-bit value, so a saturated product is still over the cap. A product
  // that wrapped would fall under it and leave all seven rates.
  ctx.pixel_rate_cap = std::numeric_limits<std::uint64_t>::max() - 1;
  // 2^32-1 squared times 60 overflows 64 bits: counts as the largest value, above the cap.
  const auto ladder = candidates::enumerate(4'294'967'295u, 4'294'967'295u, ctx);
  ASSERT_EQ(ladder.size(), 1u);
  EXPECT_EQ(ladder[0].fps, 15u);
}

// The distance is the steps between the two frame rates plus the steps between the rungs: 15 to 60
// fps is 6 steps and rung 3 to 0 is 3, giving 9. Both argument orders are checked because it must
// be symmetric.
TEST(Manhattan, Table) {
  struct Case {
    std::uint32_t f1;
    std::uint8_t r1;
    std::uint32_t f2;
    std::uint8_t r2;
    std::uint32_t want;
  } cases[] = {
      {30, 0, 30, 0, 0}, {30, 0, 60, 0, 3}, {15, 0, 20, 0, 1}, {15, 3, 60, 0, 9},
      {24, 2, 24, 1, 1}, {25, 0, 15, 0, 0},  // rates outside the set index as 0, like 15
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allocator::manhattan(c.f1, c.r1, c.f2, c.r2), c.want);
    EXPECT_EQ(allocator::manhattan(c.f2, c.r2, c.f1, c.r1), c.want);
  }
}

TEST(Utility, FrameRateTermsByClass) {
  const double s = 1920.0 * 1080.0;
  const double plenty = 1e12;  // no bits-per-pixel penalty
  const auto lan = class_weights(TransportClass::Lan);
  const auto wan = class_weights(TransportClass::DirectWan);
  EXPECT_DOUBLE_EQ(allocator::utility(lan, s, 30, s, plenty).fps_term, 0.0);
  // Frame rate is scored in doublings from 30 fps: halving costs 4 on Lan, while doubling earns 1
  // on Lan but only 0.15 on DirectWan.
  EXPECT_DOUBLE_EQ(allocator::utility(lan, s, 15, s, plenty).fps_term, -4.0);
  EXPECT_DOUBLE_EQ(allocator::utility(lan, s, 60, s, plenty).fps_term, 1.0);
  EXPECT_DOUBLE_EQ(allocator::utility(wan, s, 60, s, plenty).fps_term, 0.15);
  // The pixel term is 1.5 x log2(P / S).
  EXPECT_DOUBLE_EQ(allocator::utility(lan, s / 4, 30, s, plenty).pixel_term, -3.0);
  // At 30 fps with plenty of rate the other terms are 0, so the score is the pixel term alone.
  EXPECT_DOUBLE_EQ(allocator::utility(lan, s / 4, 30, s, plenty).score, -3.0);
}

TEST(Utility, BitsPerPixelPenalty) {
  const double s = 1920.0 * 1080.0;
  const auto lan = class_weights(TransportClass::Lan);
  // 3,000,000 / (60 x 2,073,600) = 0.0241 >= 0.02: no penalty.
  const auto at_60 = allocator::utility(lan, s, 60, s, 3'000'000);
  EXPECT_NEAR(at_60.bpp, 0.0241, 1e-4);
  EXPECT_EQ(at_60.penalty_term, 0.0);
  // Full size and no penalty leave just the 60 fps term of 1.0.
  EXPECT_DOUBLE_EQ(at_60.score, 1.0);
  // Half the target bits per pixel: D = 1, penalty 3.
  const double half_target_rate = 0.01 * 30 * s;
  const auto starved = allocator::utility(lan, s, 30, s, half_target_rate);
  EXPECT_DOUBLE_EQ(starved.penalty_term, 3.0);
  EXPECT_DOUBLE_EQ(starved.score, -3.0);
  // Not computable.
  for (auto u : {allocator::utility(lan, 0, 30, s, 1e6), allocator::utility(lan, s, 0, s, 1e6),
                 allocator::utility(lan, s, 30, 0, 1e6), allocator::utility(lan, s, 30, s, 0),
                 allocator::utility(lan, s, 30, s, std::nan(""))}) {
    // The result must be minus infinity and not NaN, because a NaN compares false with every score
    // and would upset the search for the best one.
    EXPECT_EQ(u.score, NEG_INF);
    EXPECT_EQ(u.bpp, 0.0);
  }
}

TEST(Argmax, PicksTheHighestUtilityAndReportsTheRunnerUp) {
  const auto ladder = candidates::enumerate(1920, 1080, LadderContext{});
  const auto lan = class_weights(TransportClass::Lan);
  const double s = 1920.0 * 1080.0;
  // Plenty of rate on Lan: full size at 60 fps scores 1.0, the best of the ladder.
  const auto r = allocator::argmax(ladder, lan, Allocation{}, s, 50'000'000);
  EXPECT_EQ(r.rung, 0);
  EXPECT_EQ(r.fps, 60u);
  EXPECT_EQ(r.max_h, 0u);
  EXPECT_DOUBLE_EQ(r.score, 1.0);
  // Runner-up: full size at 48 fps, log2(48/30).
  EXPECT_DOUBLE_EQ(r.runner_up, std::log2(48.0 / 30.0));

  // Little rate: a smaller rung wins.
  const auto low = allocator::argmax(ladder, lan, Allocation{}, s, 300'000);
  // Full size at 15 fps would get 300,000 / (15 x 2,073,600) = 0.0096 bits per pixel, against
  // 0.0386 for 960 x 540 at the same frame rate.
  EXPECT_NE(low.rung, 0);
  // The slack allows for the tie rule, by which a winner may score up to 1e-9 less than the
  // runner-up.
  EXPECT_LT(low.runner_up, low.score + 1e-9);
}

TEST(Argmax, TieBreaks) {
  const auto lan = class_weights(TransportClass::Lan);
  // Equal pixels and frame rate give equal utilities: the tie rules decide.
  const Candidate a{1000, 0, 30, 0}, b{1000, 1080, 30, 1}, c{1000, 720, 30, 2};
  const std::vector<Candidate> ladder{a, b, c};
  // Closest to the current allocation wins.
  EXPECT_EQ(allocator::argmax(ladder, lan, Allocation{1080, 30, 1}, 1000, 1e9).rung, 1);
  EXPECT_EQ(allocator::argmax(ladder, lan, Allocation{720, 30, 2}, 1000, 1e9).rung, 2);
  // Equally close (rung 1 lies between): the earlier one stays.
  EXPECT_EQ(allocator::argmax(std::vector<Candidate>{a, c}, lan, Allocation{1080, 30, 1}, 1000, 1e9).rung, 0);
  // Within 1e-9: the candidate sharing the current rung and frame rate wins over a marginally better one.
  const double s = 2'073'600;
  const Candidate near_a{s, 0, 30, 0};
  // The extra pixels are worth about 1.5 x log2(1 + 1e-12) = 2e-12, far inside the 1e-9 window.
  // This candidate is listed first, so ladder order cannot explain the result.
  const Candidate near_b{s * (1 + 1e-12), 1080, 30, 1};
  EXPECT_EQ(allocator::argmax(std::vector<Candidate>{near_b, near_a}, lan, Allocation{0, 30, 0}, s, 1e9).rung, 0);
  // At equal distance more pixels win, then the lower frame rate.
  // (Without a source size only the tie rules choose.)
  const Candidate small{500, 720, 30, 2}, big{501, 720, 30, 2};
  // A source size of 0 makes both scores minus infinity, a tie at equal distance. The expected
  // winner is listed second here and in the frame-rate check below.
  EXPECT_EQ(allocator::argmax(std::vector<Candidate>{small, big}, lan, Allocation{0, 30, 0}, 0, 1e9).pixels, 501);
  const Candidate f24{500, 0, 24, 0}, f40{500, 0, 40, 0};  // both one frame-rate step from 30
  EXPECT_EQ(allocator::argmax(std::vector<Candidate>{f40, f24}, lan, Allocation{0, 30, 0}, 0, 1e9).fps, 24u);
}

TEST(Argmax, WithoutSizeOrRateTheClosestWins) {
  const auto ladder = candidates::enumerate(1920, 1080, LadderContext{});
  const auto lan = class_weights(TransportClass::Lan);
  // The pairs cover no source size, a zero rate and a negative rate. All scores are then minus
  // infinity, and the 24 fps entry on rung 2 wins at distance 0 from the current allocation.
  for (auto [s, rate] : {std::pair{0.0, 1e6}, std::pair{2'073'600.0, 0.0}, std::pair{2'073'600.0, -5.0}}) {
    const auto r = allocator::argmax(ladder, lan, Allocation{720, 24, 2}, s, rate);
    EXPECT_EQ(r.rung, 2);
    EXPECT_EQ(r.fps, 24u);
    EXPECT_EQ(r.score, NEG_INF);
    EXPECT_EQ(r.runner_up, NEG_INF);
  }
}

TEST(Argmax, EmptyAndSingleLadders) {
  const auto lan = class_weights(TransportClass::Lan);
  const auto empty = allocator::argmax({}, lan, Allocation{540, 20, 3}, 1000, 1e6);
  // With nothing to choose from, the current allocation comes back unchanged, so applying the
  // result alters nothing.
  EXPECT_EQ(empty.allocation(), (Allocation{540, 20, 3}));
  EXPECT_EQ(empty.pixels, 0.0);
  EXPECT_EQ(empty.score, NEG_INF);
  EXPECT_EQ(empty.runner_up, NEG_INF);

  const std::vector<Candidate> one{{1000, 0, 30, 0}};
  const auto single = allocator::argmax(one, lan, Allocation{}, 1000, 1e9);
  // Source size, 30 fps and ample rate make every term 0, which is a valid score, unlike the
  // missing runner-up.
  EXPECT_DOUBLE_EQ(single.score, 0.0);
  EXPECT_EQ(single.runner_up, NEG_INF);
}

// Pins the exact spelling of the names. A new enumerator is not covered until it gets a line here.
TEST(Blocked, Names) {
  using allocator::Blocked;
  EXPECT_EQ(allocator::debug_name(Blocked::None), "None");
  EXPECT_EQ(allocator::debug_name(Blocked::Margin), "Margin");
  EXPECT_EQ(allocator::debug_name(Blocked::DwellRung), "DwellRung");
  EXPECT_EQ(allocator::debug_name(Blocked::DwellFps), "DwellFps");
  EXPECT_EQ(allocator::debug_name(Blocked::Cooldown), "Cooldown");
  EXPECT_EQ(allocator::debug_name(Blocked::Actuator), "Actuator");
  EXPECT_EQ(allocator::debug_name(Blocked::NoScaler), "NoScaler");
  EXPECT_EQ(allocator::debug_name(Blocked::AxisSequenced), "AxisSequenced");
}

}  // namespace
