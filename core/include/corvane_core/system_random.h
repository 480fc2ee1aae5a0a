// The process's random generator, handed to engines as their RandomSource
// by the code that drives them; engines never include this header.
#pragma once

#include "corvane_core/random.h"

namespace corvane_core::random {

// OpenSSL's generator (RAND_bytes). One object for the process; safe to use
// from any thread.
RandomSource& system_random() noexcept;

}  // namespace corvane_core::random
