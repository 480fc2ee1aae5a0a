/*
 * Checks two small helpers: reading an environment variable as text, and unsigned counters that
 * stop at their maximum instead of wrapping. One variable is driven through unset, empty, valid
 * UTF-8 and invalid bytes, and is removed at both ends so that no value leaks in or out. The
 * counting test is plain arithmetic and shares no state with it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "corvane_core/counting.h"
#include "corvane_core/env.h"

namespace env_counting_test {
namespace {
namespace counting = corvane_core::counting;

TEST(EnvText, UnsetInvalidAndValid) {
  constexpr const char* kName = "CORVANE_ENV_TEXT_TEST";
  ::unsetenv(kName);
  EXPECT_EQ(corvane_core::env::text(kName), std::nullopt);
  ::setenv(kName, "", 1);
  EXPECT_EQ(corvane_core::env::text(kName), "");
  ::setenv(kName, "caf\xc3\xa9", 1);
  EXPECT_EQ(corvane_core::env::text(kName), "caf\xc3\xa9");
  ::setenv(kName, "bad \xff", 1);
  EXPECT_EQ(corvane_core::env::text(kName), std::nullopt);
  ::unsetenv(kName);
}

TEST(Counting, PowersOfTwoAndSaturation) {
  EXPECT_FALSE(counting::is_power_of_two(0));
  EXPECT_TRUE(counting::is_power_of_two(1));
  EXPECT_TRUE(counting::is_power_of_two(2));
  EXPECT_FALSE(counting::is_power_of_two(3));
  EXPECT_TRUE(counting::is_power_of_two(std::uint64_t{1} << 63));
  EXPECT_FALSE(counting::is_power_of_two(UINT64_MAX));

  EXPECT_EQ(counting::saturating_add(2u, 3u), 5u);
  // Wrapping would give 0 here, as 4294967294 + 2 is exactly 2^32; the sum must stick at
  // 4294967295.
  EXPECT_EQ(counting::saturating_add(std::uint32_t{UINT32_MAX - 1}, 2), UINT32_MAX);
  EXPECT_EQ(counting::saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(counting::saturating_add(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(counting::saturating_add(UINT64_MAX, UINT64_MAX), UINT64_MAX);
  std::uint64_t c = UINT64_MAX - 1;
  counting::saturating_add_one(c);
  EXPECT_EQ(c, UINT64_MAX);
  counting::saturating_add_one(c);
  EXPECT_EQ(c, UINT64_MAX);
}

}  // namespace
}  // namespace env_counting_test
