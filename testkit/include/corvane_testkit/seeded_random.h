// A RandomSource that repeats itself: the same seed gives the same bytes in
// every run (SplitMix64), so an engine handed it draws the same session ids
// and keys each time. Counts what it handed out; can be told to fail.
#pragma once

#include <cstdint>
#include <span>

#include "corvane_core/random.h"

namespace corvane_testkit {

class SeededRandom final : public corvane_core::random::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed = 0) noexcept : state_(seed) {}

  bool fill(std::span<std::uint8_t> out) noexcept override;

  // Every later fill fails (and zeroes its output).
  bool fail = false;
  // Bytes handed out so far.
  std::uint64_t drawn = 0;

 private:
  std::uint64_t state_;
};

}  // namespace corvane_testkit
