// Key material for record tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane_core/base64.h"

namespace corvane_core_tests {

inline std::vector<std::uint8_t> key_bytes(std::uint8_t seed, std::size_t len = 32) {
  std::vector<std::uint8_t> k(len);
  for (std::size_t i = 0; i < len; ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Standard Base64 of `len` bytes derived from `seed`.
inline std::string key_b64(std::uint8_t seed, std::size_t len = 32) {
  return corvane_core::base64::encode(key_bytes(seed, len));
}

}  // namespace corvane_core_tests
