// The readings of the clocks: Unix milliseconds and seconds, the monotonic origin.
#include <gtest/gtest.h>

#include "corvane_core/clock.h"

namespace clock_test {
namespace {
using namespace std::chrono;
using corvane_core::clock::unix_ms_at;
using corvane_core::clock::unix_secs_at;

TEST(Clock, UnixMilliseconds) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_ms_at(epoch), 0u);
  EXPECT_EQ(unix_ms_at(epoch + milliseconds(1'700'000'000'123)), 1'700'000'000'123u);
  // 5,999,999 microseconds are 5,999.999 ms; rounding would give 6,000.
  EXPECT_EQ(unix_ms_at(epoch + seconds(5) + microseconds(999'999)), 5'999u);  // the sub-millisecond part is cut
  // The result is unsigned, so a time before the epoch has to become 0 rather than wrap to a huge
  // value.
  EXPECT_EQ(unix_ms_at(epoch - microseconds(1)), 0u);                        // before 1970
  EXPECT_EQ(unix_ms_at(epoch - hours(24)), 0u);
  EXPECT_GT(corvane_core::clock::unix_now_ms(), 1'700'000'000'000u);  // after November 2023
}

TEST(Clock, UnixSeconds) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_secs_at(epoch - seconds(5)), 0u);
  // Half a second before the epoch also gives 0, and 1,999 ms below gives 1: whole seconds are
  // cut, not rounded.
  EXPECT_EQ(unix_secs_at(epoch - milliseconds(500)), 0u);
  EXPECT_EQ(unix_secs_at(epoch + seconds(1700000000)), 1700000000u);
  EXPECT_EQ(unix_secs_at(epoch + milliseconds(1999)), 1u);
  EXPECT_GT(corvane_core::clock::unix_now_secs(), 1700000000u);
}

TEST(Clock, MonoUsStartsNearZeroAndNeverGoesBack) {
  const std::uint64_t first = corvane_core::clock::mono_us();
  // The limit is one minute in microseconds, generous enough for a slow start but far below a
  // count from the epoch.
  EXPECT_LT(first, 60u * 1000 * 1000);  // the reference is taken by the first call in this process
  std::uint64_t last = first;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t now = corvane_core::clock::mono_us();
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    EXPECT_GE(now, last);
    last = now;
  }
}

}  // namespace

namespace {

// Units that are zero are left out, so 25 hours and 3 ns read "1d 1h 3ns". Zero itself still needs
// a text, "0s", and a negative duration is shown the same way.
TEST(Clock, DurationText) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {seconds(10), "10s"},
      {seconds(90), "1m 30s"},
      {milliseconds(1500), "1s 500ms"},
      {microseconds(250), "250us"},
      {hours(25) + nanoseconds(3), "1d 1h 3ns"},
      {nanoseconds(0), "0s"},
      {seconds(-1), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane_core::clock::duration_text(c.d), c.text);
}

}  // namespace
}  // namespace clock_test
