/*
 * Supplies the shared real-time clock object and free functions that turn steady and system time
 * into integers or text. Code holding a Clock gets its time through the virtual now(), so another
 * implementation can stand in; the free functions read the standard clocks directly. Unix times
 * clamp moments before 1970 to zero, and conversions to a coarser unit drop the fraction.
 */
#include "corvane_core/clock.h"

#include <thread>

namespace corvane_core::clock {

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) const override { std::this_thread::sleep_until(deadline); }
  // Neither keeps nor runs the callback: false tells the caller that nothing was scheduled.
  bool call_when_reached(Instant, std::function<void()>) const override { return false; }
};

}  // namespace

// The static is initialised once even when threads race on the first call, and every caller shares
// the same clock.
const ClockPtr& steady() {
  // Never destroyed: threads that end after the statics still read it.
  static const ClockPtr* const clock = new ClockPtr(std::make_shared<SteadyClock>());
  return *clock;
}

std::uint64_t Clock::monotonic_us() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count());
}

// Whole seconds are split off first and the rest is cut to milliseconds: 1.234567890 s gives 1 *
// 1000 + 234 = 1234.
std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t) noexcept {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t unix_now_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

// Counts from the first call in this process, not from the clock's epoch, so its values must not
// be compared with those of monotonic_us. The reference is taken before the second reading, which
// keeps the difference from going negative.
std::uint64_t mono_us() {
  static const auto reference = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - reference;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

std::uint64_t monotonic_us() noexcept {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// Breaks the duration into units from days to nanoseconds and skips the zero ones:
// 90'061'000'000'000 ns gives "1d 1h 1m 1s", and 1'500'000'000 ns gives "1s 500ms". Zero and
// negative durations both read "0s".
std::string duration_text(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return "0s";
  struct Unit {
    std::int64_t nanos;
    const char* suffix;
  };
  static constexpr Unit units[] = {{86'400'000'000'000, "d"}, {3'600'000'000'000, "h"}, {60'000'000'000, "m"},
                                   {1'000'000'000, "s"},      {1'000'000, "ms"},          {1'000, "us"},
                                   {1, "ns"}};
  std::int64_t left = d.count();
  std::string out;
  for (const auto& u : units) {
    const std::int64_t n = left / u.nanos;
    left %= u.nanos;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(n);
    out += u.suffix;
  }
  return out;
}

}  // namespace corvane_core::clock
