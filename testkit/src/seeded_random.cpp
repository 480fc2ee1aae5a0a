/*
 * Fills byte spans with a repeatable pseudo-random stream stepped from a 64-bit state, or fails on
 * request.
 */
#include "corvane_testkit/seeded_random.h"

#include <algorithm>

namespace corvane_testkit {

bool SeededRandom::fill(std::span<std::uint8_t> out) noexcept {
  if (fail) {
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
  for (std::size_t i = 0; i < out.size(); i += 8) {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Low byte first; a 13-byte request takes 8 bytes from one step and 5 from the next.
    for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
  drawn += out.size();
  return true;
}

}  // namespace corvane_testkit
