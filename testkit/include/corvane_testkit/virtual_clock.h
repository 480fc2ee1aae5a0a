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

}  // namespace corvane_testkit
