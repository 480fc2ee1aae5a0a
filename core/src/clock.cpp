#include "corvane_core/clock.h"

namespace corvane_core::clock {

std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t) noexcept {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t unix_now_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

}  // namespace corvane_core::clock
