/*
 * Fills byte spans from OpenSSL's RAND_bytes through one shared RandomSource and reports failure
 * as false.
 */
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

namespace corvane_core::random {
namespace {

class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    for (std::span<std::uint8_t> rest = out; !rest.empty();) {
      // RAND_bytes takes an int length, so a longer span needs several calls.
      const std::size_t n = std::min<std::size_t>(rest.size(), INT_MAX);
      if (RAND_bytes(rest.data(), static_cast<int>(n)) != 1) {
        // Clears the chunks already filled too, so false comes with no partial output.
        std::fill(out.begin(), out.end(), 0);
        return false;
      }
      rest = rest.subspan(n);
    }
    return true;
  }
};

}  // namespace

RandomSource& system_random() noexcept {
  static SystemRandom instance;
  return instance;
}

}  // namespace corvane_core::random
