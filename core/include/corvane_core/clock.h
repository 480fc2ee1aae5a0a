// Where the code around the engines takes its time from. One clock is handed
// to each loop: steady() in the product, testkit's VirtualClock in tests.
// The loop reads it once a turn and hands that `now` to what it calls;
// threads sleep and coroutines wait (corvane_core/io/clock_wait.h) on it.
// The values it gives, and the instant type engines take, are in instant.h;
// engines never include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "corvane_core/instant.h"

namespace corvane_core::clock {

class Clock {
 public:
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // The monotonic reading.
  virtual Instant now() const = 0;
  // The wall clock's reading (the times records carry and peers are told).
  virtual Wall wall_now() const = 0;
  // Blocks the calling thread until the clock has reached `deadline`;
  // returns at once when it has.
  virtual void sleep_until(Instant deadline) const = 0;
  // For a coroutine's wait (clock_wait.h): arranges for `reached` to be
  // called, from any thread, once the clock has reached `deadline` (at once
  // when it has), and returns true. The steady clock returns false and calls
  // nothing: its waits are timers of the coroutine's own executor.
  virtual bool call_when_reached(Instant deadline, std::function<void()> reached) const = 0;

  template <class Rep, class Period>
  void sleep_for(std::chrono::duration<Rep, Period> d) const {
    sleep_until(now() + std::chrono::ceil<Instant::duration>(d));
  }
  // unix_ms_at and unix_secs_at of wall_now().
  std::uint64_t unix_ms() const { return unix_ms_at(wall_now()); }
  std::uint64_t unix_secs() const { return unix_secs_at(wall_now()); }
  // The monotonic reading in microseconds since the clock's epoch (the
  // steady clock's is CLOCK_MONOTONIC's, the same in every process).
  std::uint64_t monotonic_us() const;

 protected:
  Clock() = default;
  Clock(const Clock&) = default;
  Clock& operator=(const Clock&) = default;
};

using ClockPtr = std::shared_ptr<const Clock>;

// The product's clock: std::chrono::steady_clock, the system clock for wall
// readings, sleeps of the calling thread. One object for the whole process.
const ClockPtr& steady();

// unix_ms_at(the wall clock now).
std::uint64_t unix_now_ms();

// unix_secs_at(the wall clock now).
std::uint64_t unix_now_secs();

// Microseconds of the monotonic clock since the first call of mono_us in
// this process (the first call, from any thread, fixes the reference
// instant and returns 0).
std::uint64_t mono_us();

// Microseconds of the system's monotonic clock (CLOCK_MONOTONIC, the clock
// of steady_clock), the same in every process of the machine: the clock
// captured frames are stamped on.
std::uint64_t monotonic_us() noexcept;

}  // namespace corvane_core::clock
