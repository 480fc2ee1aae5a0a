/*
 * Checks that nearest-rank percentiles are taken from the samples themselves whatever order they
 * come in, that the caller's vector keeps its order, and that an empty set gives no result.
 */
#include "corvane_media_policy/profile.h"

#include <gtest/gtest.h>

#include <vector>

namespace profile_percentiles_test {
namespace {
using corvane_media_policy::profile::Percentiles;
using corvane_media_policy::profile::percentiles;

TEST(ProfilePercentiles, NearestRank) {
  struct Case {
    std::vector<std::uint32_t> samples;
    // For {5, 1, 3, 2} the median is the second smallest of four, 2, not the average 2.5.
    Percentiles want;
  } cases[] = {
      {{7}, {7, 7, 7}},
      {{5, 1, 3, 2}, {2, 5, 5}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {5, 9, 10}},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {5, 9, 10}},
      {{2, 1}, {1, 2, 2}},
      {{3, 3, 1}, {3, 3, 3}},
      {{4294967295u, 0}, {0, 4294967295u, 4294967295u}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {6, 10, 11}},
  };
  for (const auto& c : cases) {
    const auto input = c.samples;
    auto got = percentiles(c.samples);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.samples.size();
    EXPECT_EQ(c.samples, input) << "the input is not reordered";
  }
  EXPECT_FALSE(percentiles(std::vector<std::uint32_t>{}));
}

}  // namespace
}  // namespace profile_percentiles_test
