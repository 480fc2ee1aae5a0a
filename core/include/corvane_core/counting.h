// Counters that never wrap: saturating sums, and the power-of-two test the
// rate-limited warnings use (a line at the 1st, 2nd, 4th, 8th ... event).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace corvane_core::counting {

// Whether `n` is 1, 2, 4, 8 ... (0 is not).
constexpr bool is_power_of_two(std::uint64_t n) noexcept { return std::has_single_bit(n); }

// a + b, or 2^64 - 1 when the sum would not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts one, staying at 2^64 - 1.
constexpr void saturating_add_one(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace corvane_core::counting
