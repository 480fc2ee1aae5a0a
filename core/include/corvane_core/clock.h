// The clock readings the code around the engines takes its times from: the
// wall clock, and the process's and the system's monotonic origins. The
// values they give, and the instant type engines take, are in instant.h;
// engines never include this header.
#pragma once

#include <cstdint>

#include "corvane_core/instant.h"

namespace corvane_core::clock {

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
