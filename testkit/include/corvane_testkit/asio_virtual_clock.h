// A process-wide virtual clock for Asio timers, so that code built on
// `basic_waitable_timer<Clock, WaitTraits>` runs in virtual time:
//
//   using Timer = boost::asio::basic_waitable_timer<AsioVirtualClock, AsioVirtualWaitTraits>;
//   AsioVirtualClock::reset();
//   ... start work on io ...
//   run_virtual(io, 1ms, [&] { return done; }, 10s);
//
// Timers fire only when the clock is advanced and the context is polled:
// the wait traits make the reactor look at its timers on every poll instead
// of sleeping. Use from one thread only, with poll(), never run().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace corvane_testkit {

struct AsioVirtualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<AsioVirtualClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(ticks().load())); }
  static void advance(duration d) noexcept { ticks() += d.count(); }
  static void reset() noexcept { ticks() = 0; }
  // Time since the last reset.
  static duration elapsed() noexcept { return duration(ticks().load()); }

 private:
  static std::atomic<rep>& ticks() noexcept {
    static std::atomic<rep> value{0};
    return value;
  }
};

struct AsioVirtualWaitTraits {
  static AsioVirtualClock::duration to_wait_duration(const AsioVirtualClock::duration&) { return {}; }
  static AsioVirtualClock::duration to_wait_duration(const AsioVirtualClock::time_point&) { return {}; }
};

// Polls, then advances the clock by `step` until `done()` holds or `limit`
// of virtual time has passed since the call. Returns whether `done()` held.
template <class Done>
bool run_virtual(boost::asio::io_context& io, AsioVirtualClock::duration step, Done done,
                 AsioVirtualClock::duration limit) {
  const auto until = AsioVirtualClock::now() + limit;
  for (;;) {
    io.poll();
    io.restart();
    if (done()) return true;
    if (AsioVirtualClock::now() >= until) return false;
    AsioVirtualClock::advance(step);
  }
}

}  // namespace corvane_testkit
