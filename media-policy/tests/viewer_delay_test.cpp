/*
 * Feeds a congestion detector one delay per window and checks which windows signal. The expected
 * values pin the rule: a window is high when it exceeds both the baseline, the lowest sample of
 * the last thirty windows, plus 200 ms and 1.5 times that baseline. The second high window of a
 * run signals, and while the run lasts the signal repeats five windows later. State carries over
 * between calls, so window order matters.
 */
#include "corvane_media_policy/viewer_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace viewer_delay_test {
namespace {
using corvane_media_policy::viewer_delay::ViewerDelayCongestion;

// One window: a delay in ms, or NaN for a window without a usable value.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

std::vector<bool> run(ViewerDelayCongestion& d, const std::vector<double>& windows) {
  std::vector<bool> out;
  // NaN goes in as absent, but negative and infinite delays are passed as present, so the detector
  // itself has to reject them.
  for (double w : windows) out.push_back(d.note_window(!std::isnan(w), w));
  return out;
}

std::vector<bool> run(const std::vector<double>& windows) {
  ViewerDelayCongestion d;
  return run(d, windows);
}

// With a baseline of 600 the factor decides: 850 is over 800 but not over 900, exactly 900 fails
// too, and 901 counts. With 100 the 200 ms margin decides, since the factor asks for just 150.
TEST(ViewerDelay, Scenarios) {
  struct Case {
    const char* name;
    std::vector<double> windows;
    std::vector<bool> signals;
  } cases[] = {
      {"a first sample is its own baseline", {1000}, {false}},
      {"two high windows signal on the second", {100, 100, 350, 350, 350}, {false, false, false, true, false}},
      {"150 above a baseline of 100 is not enough", {100, 250, 250, 250}, {false, false, false, false}},
      {"exactly 200 above a baseline of 100 is not more than 200", {100, 300, 300, 300}, {false, false, false, false}},
      {"201 above a baseline of 100 counts", {100, 301, 301}, {false, false, true}},
      {"a window at exactly baseline + 200 resets the run", {100, 301, 300, 301}, {false, false, false, false}},
      {"over 200 above but not 1.5x resets the run", {600, 900, 850, 901, 901}, {false, false, false, false, true}},
      {"an absent window does not break the run", {100, 400, kNone, 400}, {false, false, false, true}},
      {"a window without delay value does not count", {100, 400}, {false, false}},
      {"negative, infinite and NaN samples are absent",
       {100, 400, -1, std::numeric_limits<double>::infinity(), 400},
       {false, false, false, false, true}},
      {"zero is a present sample and a baseline", {0, 201, 201}, {false, false, true}},
      {"a low sample between high ones resets the run", {100, 400, 100, 400, 400}, {false, false, false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.windows), c.signals) << c.name;

  // A window flagged as having no delay value is absent whatever the number.
  ViewerDelayCongestion d;
  EXPECT_FALSE(d.note_window(true, 100));
  EXPECT_FALSE(d.note_window(true, 400));
  EXPECT_FALSE(d.note_window(false, 400));
  EXPECT_TRUE(d.note_window(true, 400));
}

TEST(ViewerDelay, RepeatsEveryFifthWindowWhileHigh) {
  ViewerDelayCongestion d;
  std::vector<double> windows{100, 100};
  // The high windows take indexes 2 to 15, so the second of them is 3.
  windows.insert(windows.end(), 14, 350.0);
  auto signals = run(d, windows);
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i]) at.push_back(i);
  }
  EXPECT_EQ(at, (std::vector<std::size_t>{3, 8, 13}));
  EXPECT_EQ(d.consecutive(), 14u) << "a signal does not reset the run";
}

// The signal falls on index 2. If the five absent windows did not count toward the spacing, the
// last 400 would still be held back.
TEST(ViewerDelay, CooldownRunsDownOnAbsentWindowsToo) {
  ViewerDelayCongestion d;
  auto signals = run(d, {100, 400, 400, kNone, kNone, kNone, kNone, kNone, 400});
  EXPECT_EQ(signals, (std::vector<bool>{false, false, true, false, false, false, false, false, true}));
}

TEST(ViewerDelay, BaselineForgetsAfterThirtyWindows) {
  ViewerDelayCongestion d;
  EXPECT_FALSE(d.note_window(true, 100));
  for (int i = 0; i < 29; ++i) d.note_window(true, 1000);  // high run against the 100 baseline
  // The 100 sample has now left the window: 1000 is the baseline, so 1000 no longer counts.
  EXPECT_FALSE(d.note_window(true, 1000));
  // A first high window returns false as well, so the zero count is what shows that 1000 was not
  // high.
  EXPECT_EQ(d.consecutive(), 0u);
  // Against the new baseline of 1000 a window needs more than 1500.
  EXPECT_FALSE(d.note_window(true, 1600));
  EXPECT_EQ(d.consecutive(), 1u);
}

TEST(ViewerDelay, AbsentWindowsAlsoAgeOutTheBaseline) {
  ViewerDelayCongestion d;
  d.note_window(true, 100);
  for (int i = 0; i < 29; ++i) d.note_window(false, 0);
  EXPECT_FALSE(d.note_window(true, 1000));  // 100 has left: this sample is its own baseline
  EXPECT_EQ(d.consecutive(), 0u);
}

}  // namespace
}  // namespace viewer_delay_test
