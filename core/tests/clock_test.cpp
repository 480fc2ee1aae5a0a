// The wall-clock reading in Unix milliseconds.
#include <gtest/gtest.h>

#include "corvane_core/clock.h"

namespace {
using namespace std::chrono;
using corvane_core::clock::unix_ms_at;

TEST(Clock, UnixMilliseconds) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_ms_at(epoch), 0u);
  EXPECT_EQ(unix_ms_at(epoch + milliseconds(1'700'000'000'123)), 1'700'000'000'123u);
  EXPECT_EQ(unix_ms_at(epoch + seconds(5) + microseconds(999'999)), 5'999u);  // the sub-millisecond part is cut
  EXPECT_EQ(unix_ms_at(epoch - microseconds(1)), 0u);                        // before 1970
  EXPECT_EQ(unix_ms_at(epoch - hours(24)), 0u);
  EXPECT_GT(corvane_core::clock::unix_now_ms(), 1'700'000'000'000u);  // after November 2023
}

}  // namespace
