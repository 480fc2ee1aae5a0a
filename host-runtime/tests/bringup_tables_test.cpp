// The values bring-up derives from what it reads: the stored LAN port and
// the capture extent of the main display.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane_host_runtime/host_runtime.h"

namespace bringup_tables_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;

TEST(LanPortSetting, TrimsAndAcceptsOnlyPortNumbers) {
  EXPECT_EQ(hr::parse_lan_port(" 5000\n"), 5000);
  EXPECT_EQ(hr::parse_lan_port("+5000"), 5000);
  EXPECT_EQ(hr::parse_lan_port("0"), 0);
  EXPECT_EQ(hr::parse_lan_port("65535"), 65535);
  EXPECT_EQ(hr::parse_lan_port("-1"), std::nullopt);
  EXPECT_EQ(hr::parse_lan_port("70000"), std::nullopt);
  EXPECT_EQ(hr::parse_lan_port("65536"), std::nullopt);
  EXPECT_EQ(hr::parse_lan_port("abc"), std::nullopt);
  EXPECT_EQ(hr::parse_lan_port(""), std::nullopt);
  EXPECT_EQ(hr::parse_lan_port("  "), std::nullopt);
  EXPECT_EQ(hr::parse_lan_port("50 00"), std::nullopt);
}

TEST(CaptureExtent, WideDisplaysScaleTo2560WithAnEvenHeight) {
  struct Row {
    double w, h;
    std::uint64_t want_w, want_h;
  };
  const Row rows[] = {
      {3840, 2160, 2560, 1440},  // exact
      {3000, 2000, 2560, 1706},  // 1706.67 rounds to 1707, made even
      {5120, 2881, 2560, 1440},  // 1440.5 rounds up to 1441, made even
      {3000, 1001, 2560, 854},   // 854.19
      {2880, 1800, 2560, 1600},
      {2561, 1, 2560, 0},        // a sliver
      {2560, 1441, 2560, 1441},  // not scaled: an odd height stays
      {1440, 900, 1440, 900},
      {1439.9, 899.5, 1439, 899},  // fractions are cut off
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.w << "x" << row.h);
    EXPECT_EQ(hr::capture_extent(row.w, row.h), (hr::CaptureExtent{row.want_w, row.want_h}));
  }
}

TEST(CaptureExtent, OddSizesSaturate) {
  EXPECT_EQ(hr::capture_extent(-5, std::nan("")), (hr::CaptureExtent{0, 0}));
  EXPECT_EQ(hr::capture_extent(0, 0), (hr::CaptureExtent{0, 0}));
  // A height too large for the exact product still scales.
  const auto huge = hr::capture_extent(5120, 1e19);
  EXPECT_EQ(huge.width, 2560u);
  EXPECT_NEAR(static_cast<double>(huge.height), 5e18, 1e6);
  EXPECT_EQ(huge.height % 2, 0u);
  const auto inf = hr::capture_extent(std::numeric_limits<double>::infinity(), 100);
  EXPECT_EQ(inf.width, 2560u);
  EXPECT_EQ(inf.height, 0u);

  const auto [w, h] = hr::extent_u32({std::uint64_t{1} << 40, 7});
  EXPECT_EQ(w, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(h, 7u);
}

}  // namespace
}  // namespace bringup_tables_test
