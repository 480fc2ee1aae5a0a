// The virtual clock: a sleeping thread wakes at the advance that reaches its
// deadline and stops counting as a sleeper at that advance, and the wall clock
// moves with the monotonic one.
#include "corvane_testkit/virtual_clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace virtual_clock_test {
namespace {

using namespace std::chrono_literals;
using corvane_testkit::VirtualClock;

TEST(VirtualClock, ASleepingThreadWakesAtTheAdvanceThatReachesItsDeadline) {
  VirtualClock clock;
  std::atomic<int> turns{0};
  std::thread sleeper([&] {
    for (int i = 0; i < 3; ++i) {
      clock.sleep_for(8ms);
      ++turns;
    }
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(turns.load(), i);
    EXPECT_EQ(clock.next_wake(), clock.now() + 8ms);
    clock.advance(7ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    // Counted out at this advance, before it has woken: the next wait
    // sees its next sleep, after its next turn.
    clock.advance(1ms);
  }
  sleeper.join();
  EXPECT_EQ(turns.load(), 3);
  EXPECT_EQ(clock.elapsed(), 24ms);
  EXPECT_EQ(clock.next_wake(), std::nullopt);
  EXPECT_FALSE(clock.advance_to_next_wake());
}

TEST(VirtualClock, TheWallClockMovesWithTheMonotonicOne) {
  VirtualClock clock;
  EXPECT_EQ(clock.unix_secs(), 1'798'761'600u);
  clock.advance(90s);
  EXPECT_EQ(clock.unix_ms(), 1'798'761'690'000u);
  clock.advance_to(clock.now() - 1h);  // never backwards
  EXPECT_EQ(clock.elapsed(), 90s);
  // A sleep whose deadline has passed returns at once.
  clock.sleep_until(clock.now());
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace virtual_clock_test
