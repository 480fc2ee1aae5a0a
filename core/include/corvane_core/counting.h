// Counters that never wrap: saturating sums, and the power-of-two test the
// rate-limited warnings use (a line at the 1st, 2nd, 4th, 8th ... event).
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace corvane_core::counting {

// Whether `n` is 1, 2, 4, 8 ... (0 is not).
constexpr bool is_power_of_two(std::uint64_t n) noexcept { return std::has_single_bit(n); }

// a + b in a's unsigned type, or that type's largest value when the sum
// would not fit.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

// Counts one, staying at 2^64 - 1.
constexpr void saturating_add_one(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace corvane_core::counting
