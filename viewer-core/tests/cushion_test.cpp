// The cushion's planning functions and the rules that read its settings.
#include "corvane_viewer_core/cushion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_viewer_core/pump.h"

namespace cushion_test {
namespace {

using namespace corvane_viewer_core::cushion;
using corvane_viewer_core::pump::CushionMode;
using corvane_viewer_core::pump::cushion_mode_from_env;
using corvane_viewer_core::pump::pinned_cushion_from_env;

// n gaps: the first `low` are `a`, the rest `b`.
std::vector<double> gaps(std::size_t n, std::size_t low, double a, double b) {
  // Filling with b first leaves only the low part to overwrite; low must not exceed n, since the
  // loop writes by index.
  std::vector<double> v(n, b);
  for (std::size_t i = 0; i < low; ++i) v[i] = a;
  return v;
}

// The cushion is p95 minus p50, times 1.15, and 0 for fewer than 8 gaps or a spread under 8 ms.
// Eight gaps with one of 30 among 10s give 20 * 1.15 = 23. The cap applies after the factor: a
// spread of 200 gives 230, cut to 120 on wan and 20 on lan.
TEST(Cushion, HoldDelayFromTheGapSpread) {
  // 20 gaps: p50 is element 10, p95 element 19 of the sorted list.
  struct Case {
    const char* name;
    std::vector<double> gaps;
    bool wan;
    double cushion;
  } cases[] = {
      {"7 gaps are too few", {10, 10, 10, 10, 10, 10, 200}, true, 0},
      {"8 gaps are enough", {10, 10, 10, 10, 10, 10, 10, 30}, true, 23.0},
      {"spread 7.9 ms is below the threshold", gaps(20, 19, 30, 37.9), true, 0},
      {"spread 8 ms counts", gaps(20, 19, 30, 38), true, 8 * 1.15},
      {"spread 10 ms gives 11.5", gaps(20, 19, 30, 40), true, 11.5},
      {"spread 200 ms is capped at 120 on wan", gaps(20, 19, 30, 230), true, 120},
      {"spread 200 ms is capped at 20 on lan", gaps(20, 19, 30, 230), false, 20},
      {"order of the gaps does not matter", {40, 30, 30, 30, 30, 30, 30, 30, 30, 30,
                                             30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, true, 11.5},
      {"an even stream has no cushion", std::vector<double>(120, 33.3), true, 0},
  };
  // Compared with a tolerance because 1.15 has no exact binary form.
  for (const auto& c : cases) EXPECT_NEAR(cushion_ms(c.gaps, c.wan), c.cushion, 1e-9) << c.name;
}

// The interval is the median gap, held between 16.67 and 100 ms. Below five gaps the default is
// used whatever the values, so four gaps of 50 give 33.33 and not 50.
TEST(Cushion, RawInterval) {
  struct Case {
    const char* name;
    std::vector<double> gaps;
    double interval;
  } cases[] = {
      {"four gaps give the default", {50, 50, 50, 50}, 33.333333333333336},
      {"all 5 ms clamp to 60 fps", std::vector<double>(10, 5), 16.666666666666668},
      {"all 250 ms clamp to 100", std::vector<double>(10, 250), 100},
      {"odd count: the middle", {20, 40, 30, 50, 10}, 30},
      {"even count: mean of the middle two", {20, 40, 30, 50, 10, 60}, 35},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(raw_interval_ms(c.gaps), c.interval) << c.name;
}

// Before the first release, the oldest frame waits until its age reaches the cushion: 30 of 40 ms
// leaves 10. After that the interval sets the pace, and 50 ms at 20 ms each is 2.5 intervals, so 2
// frames go. Holding more than 20 frames overrides the wait and releases the excess, 25 - 20 = 5.
TEST(Cushion, ReleasePlan) {
  struct Case {
    const char* name;
    // Ages in milliseconds, oldest frame first.
    std::vector<double> ages;
    // Time since the last release; absent means nothing has been released yet.
    std::optional<double> since;
    double cushion, interval;
    // One of release and wait is 0 in each row: a plan either lets frames go now or says how long
    // to hold on.
    std::size_t release;
    double wait;
  } cases[] = {
      {"nothing held waits one interval", {}, std::nullopt, 40, 20, 0, 20},
      {"nothing held, bad interval: default", {}, std::nullopt, 40, 0, 0, 33.333333333333336},
      {"no cushion releases everything", {5, 4, 3}, 10.0, 0, 20, 3, 0},
      {"first frame younger than the cushion waits for the rest", {30, 10}, std::nullopt, 40, 20, 0, 10},
      {"first frame aged by the cushion goes alone", {40, 20}, std::nullopt, 40, 20, 1, 0},
      {"21 held, none released yet, oldest young: 1", std::vector<double>(21, 1), std::nullopt, 40, 20, 1, 0},
      {"25 held: the excess of 5", std::vector<double>(25, 1), std::nullopt, 40, 20, 5, 0},
      {"2.5 intervals since the last release: 2", {9, 8, 7}, 50.0, 40, 20, 2, 0},
      {"2.5 intervals but one held: 1", {9}, 50.0, 40, 20, 1, 0},
      {"half an interval since: wait the rest", {9, 8}, 10.0, 40, 20, 0, 10},
      {"half an interval since but 22 held: the excess", std::vector<double>(22, 1), 10.0, 40, 20, 2, 0},
      {"negative since counts as 0", {9}, -5.0, 40, 20, 0, 20},
      {"bad interval uses the default", {9}, 40.0, 40, -1, 1, 0},
  };
  for (const auto& c : cases) {
    const auto plan = plan_cushion_release(c.ages, c.since, c.cushion, c.interval);
    EXPECT_EQ(plan.release, c.release) << c.name;
    EXPECT_DOUBLE_EQ(plan.wait_ms, c.wait) << c.name;
  }
}

// Modes are trimmed and matched without regard to case, relay meaning the same as wan; other texts
// turn the cushion off. A pinned value must be a whole number text above 0, fractions and
// exponents included, and is capped at 120, so 500 and inf both give 120 while nan, 0 and "12ms"
// give nothing.
TEST(CushionSettings, ModeAndPinnedValueFromTheirTexts) {
  struct ModeCase {
    std::optional<std::string> value;
    CushionMode mode;
  } modes[] = {
      {std::nullopt, CushionMode::Off}, {" RELAY ", CushionMode::Wan}, {"relay", CushionMode::Wan},
      {"Wan", CushionMode::Wan},        {"LAN", CushionMode::Lan},     {"\tlan\n", CushionMode::Lan},
      {"", CushionMode::Off},           {"on", CushionMode::Off},      {"lan wan", CushionMode::Off},
      {"1", CushionMode::Off},          {"lan\xff", CushionMode::Off},
  };
  for (const auto& c : modes) {
    // The view borrows from the row's own string, which outlives the call.
    const auto got = cushion_mode_from_env(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(got, c.mode) << (c.value ? *c.value : "(unset)");
  }
  struct PinCase {
    std::optional<std::string> value;
    std::optional<double> pinned;
  } pins[] = {
      {std::nullopt, std::nullopt}, {"500", 120.0},  {"40", 40.0},          {" 37.5 ", 37.5},
      {"+12", 12.0},                {"1e1", 10.0},   {"120", 120.0},        {"0", std::nullopt},
      {"-5", std::nullopt},         {"abc", std::nullopt}, {"", std::nullopt}, {"12ms", std::nullopt},
      {"nan", std::nullopt},        {"inf", 120.0},  {"+-3", std::nullopt},
      {"\xc9", std::nullopt},
  };
  for (const auto& c : pins) {
    const auto got = pinned_cushion_from_env(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(got, c.pinned) << (c.value ? *c.value : "(unset)");
  }
}

}  // namespace
}  // namespace cushion_test
