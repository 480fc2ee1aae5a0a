// Where engines draw their randomness from. An engine never calls a
// generator of its own: it is handed a RandomSource, so that tests and
// fuzzers can run it with a seeded one and get the same run every time.
#pragma once

#include <cstdint>
#include <span>

namespace corvane_core::random {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with random bytes. False when the generator could not give
  // any; `out` is then all zeros.
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};

}  // namespace corvane_core::random
