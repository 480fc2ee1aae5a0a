// Time for the whole program: the one instant type of the engines and the
// one reading of the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane_core::clock {

// An instant of the monotonic clock: what every engine takes as `now`.
// Engines never read a clock themselves; the code that drives them reads
// std::chrono::steady_clock::now(), and tests pass instants of their own
// making (Instant{} + a literal duration).
using Instant = std::chrono::steady_clock::time_point;

// Unix milliseconds of a wall-clock reading: whole seconds times 1000 plus
// the sub-second part in whole milliseconds; 0 for a reading before 1970.
std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t) noexcept;

// unix_ms_at(the wall clock now).
std::uint64_t unix_now_ms();

}  // namespace corvane_core::clock
