// Display geometry: mapping between the global desktop and captured pixels,
// and the choice of a display after the captured one went away.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane_host_core/platform/displays.h"

namespace displays_test {
namespace {

using namespace corvane_host_core::traits;
using Point = std::optional<std::pair<double, double>>;

// 1920x1080 at (1440, 0), captured at 2560x1440.
const DisplayGeometry kRight{2560, 1440, 1920, 1080, 1440, 0};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DisplayGeometry, ToCapture) {
  struct Case {
    DisplayGeometry g;
    double x, y;
    Point want;
  };
  const Case cases[] = {
      {kRight, 2400, 540, std::pair{1280.0, 720.0}},
      {kRight, 100, -50, std::pair{0.0, 0.0}},
      {kRight, 99999, 99999, std::pair{2560.0, 1440.0}},
      {kRight, kNaN, 0, std::nullopt},
      {kRight, 0, kInf, std::nullopt},
      {DisplayGeometry{2560, 1440, 0, 1080, 0, 0}, 10, 10, std::nullopt},  // no area
  };
  for (const auto& c : cases) EXPECT_EQ(c.g.to_capture(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(DisplayGeometry, RemapClamped) {
  struct Case {
    DisplayGeometry g;
    double x, y;
    Point want;
  };
  const DisplayGeometry zero_capture{0, 0, 1920, 1080, 1440, 0};
  const Case cases[] = {
      {kRight, 1280, 720, std::pair{2400.0, 540.0}},
      {kRight, 2560, 1440, std::pair{3360.0, 1080.0}},  // the far edge is inside
      {kRight, 5000, 5000, std::pair{3360.0, 1080.0}},
      {kRight, -5, -5, std::pair{1440.0, 0.0}},
      {zero_capture, 100, 100, std::pair{1440.0, 100.0}},  // unscaled, only clamped
      {zero_capture, 2000, 2000, std::pair{2000.0, 1080.0}},
      {kRight, kNaN, 1, std::nullopt},
      {kRight, 1, -kInf, std::nullopt},
      {DisplayGeometry{1e-320, 1e-320, 1e308, 1e308, 0, 0}, 1e10, 1, std::nullopt},  // overflows to infinity
  };
  for (const auto& c : cases) EXPECT_EQ(c.g.remap_clamped(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(DisplayRetarget, AfterDisplayLoss) {
  const DisplayEntry builtin{"Built-in Display (1512x982)", 1, 1512, 982, true};
  const DisplayEntry external{"Display 1 (1920x1080)", 7, 1920, 1080, false};
  const DisplayEntry other{"Display 2 (1920x1080)", 8, 1920, 1080, false};
  using K = DisplayRetarget::Kind;
  struct Case {
    std::vector<DisplayEntry> list;
    std::uint32_t current;
    DisplayRetarget want;
  };
  const Case cases[] = {
      {{builtin, external}, 7, {K::Keep, 0}},
      {{builtin, external}, 9, {K::SwitchTo, 1}},
      {{external, builtin}, 9, {K::SwitchTo, 1}},  // the main one, wherever it is listed
      {{external, other}, 9, {K::SwitchTo, 7}},    // no main: the first
      {{}, 7, {K::NoDisplays, 0}},
      {{builtin}, 0, {K::Keep, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(retarget_after_display_loss(c.list, c.current), c.want) << c.current;
}

}  // namespace
}  // namespace displays_test
