// The wall clock, read in one place for the whole program.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane_core::clock {

// Unix milliseconds of a wall-clock reading: whole seconds times 1000 plus
// the sub-second part in whole milliseconds; 0 for a reading before 1970.
std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t) noexcept;

// unix_ms_at(the wall clock now).
std::uint64_t unix_now_ms();

}  // namespace corvane_core::clock
