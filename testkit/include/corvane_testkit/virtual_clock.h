// A clock that moves only when the test says so (corvane_core::clock::Clock).
//
//   auto clock = std::make_shared<corvane_testkit::VirtualClock>();
//   start a loop on `clock` (a thread that sleeps on it, a coroutine that
//   waits on it) ...
//   clock->wait_for_sleepers(1);      // the thread has finished its turn
//   clock->advance(8ms);              // and takes the next one
//
// Its wall clock moves with its monotonic one. A thread in sleep_until is
// woken by the advance that reaches its deadline; a coroutine's wait
// (corvane_core/io/clock_wait.h) is resumed on its executor. Every member
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane_core/clock.h"

namespace corvane_testkit {

class VirtualClock final : public corvane_core::clock::Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // 2027-01-01 00:00:00 UTC.
  static constexpr std::chrono::seconds WALL_START{1'798'761'600};

  // Starts well away from the epoch so that "now - 30 s" never underflows.
  explicit VirtualClock(time_point start = time_point{} + std::chrono::hours(1000), Wall wall_start = Wall{} + WALL_START)
      : start_(start), now_(start), wall_start_(wall_start) {}
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  time_point now() const override;
  Wall wall_now() const override;
  void sleep_until(time_point deadline) const override;
  bool call_when_reached(time_point deadline, std::function<void()> reached) const override;

  template <class Rep, class Period>
  time_point advance(std::chrono::duration<Rep, Period> d) {
    return advance_to(now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  // Moves the clock to `t` (nothing when it is past) and wakes what waited
  // for an instant up to it; the new reading.
  time_point advance_to(time_point t);
  // Time since the clock started.
  std::chrono::nanoseconds elapsed() const { return now() - start_; }

  // The earliest instant a sleeping thread or a waiting coroutine waits for.
  std::optional<time_point> next_wake() const;
  // advance_to(next_wake()); false when nothing waits.
  bool advance_to_next_wake();
  // The threads blocked in sleep_until (an advance that reaches a thread's
  // deadline stops counting it at once, before it has woken).
  std::size_t sleepers() const;
  // Waits, in real time and at most `limit`, until `n` threads sleep;
  // whether they did.
  bool wait_for_sleepers(std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  const time_point start_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  time_point now_;
  const Wall wall_start_;
  // Deadlines of the sleeping threads.
  mutable std::multiset<time_point> sleeping_;
  mutable std::multimap<time_point, std::function<void()>> waiting_;
};

// A clock for a loop that the test runs on its own thread, pass by pass:
// time moves only when the loop sleeps (or a coroutine waits) on it, at
// once to the deadline, and then `on_sleep` is called with the length of
// that sleep, so the test sees each sleep, drains what the loop sent and
// steers the loop. advance() moves it between passes. Its wall clock moves
// with its monotonic one. For one thread only.
class SteppedClock final : public corvane_core::clock::Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit SteppedClock(time_point start = time_point{} + std::chrono::seconds(100),
                        Wall wall_start = Wall{} + VirtualClock::WALL_START)
      : start_(start), now_(start), wall_start_(wall_start) {}
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  time_point now() const override { return now_; }
  Wall wall_now() const override;
  // Moves the clock to `deadline` (a sleep of length 0 when it has passed)
  // and calls on_sleep.
  void sleep_until(time_point deadline) const override;
  // As sleep_until, then `reached`.
  bool call_when_reached(time_point deadline, std::function<void()> reached) const override;

  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  std::function<void(std::chrono::nanoseconds)> on_sleep;

 private:
  const time_point start_;
  mutable time_point now_;
  const Wall wall_start_;
};

}  // namespace corvane_testkit
