// Time as values: the one instant type of the engines, wall-clock readings
// turned into Unix times, and durations as the texts of time-outs write
// them. Nothing here reads a clock (corvane_core/clock.h does), so engines
// may include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane_core::clock {

// An instant of the monotonic clock: what every engine takes as `now`.
// Engines never read a clock themselves; the code that drives them reads
// std::chrono::steady_clock::now(), and tests pass instants of their own
// making (Instant{} + a literal duration).
using Instant = std::chrono::steady_clock::time_point;

// Unix milliseconds of a wall-clock reading: whole seconds times 1000 plus
// the sub-second part in whole milliseconds; 0 for a reading before 1970.
std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t) noexcept;

// Whole seconds of a wall-clock reading since 1970-01-01 00:00:00 UTC; 0
// before it.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) noexcept;

// A duration as the texts of time-outs write it: its non-zero parts from
// days down to nanoseconds, largest first, separated by spaces ("10s",
// "1m 30s", "1s 500ms", "250us"); "0s" for zero or less.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace corvane_core::clock
