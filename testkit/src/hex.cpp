/*
 * Decodes hex text into bytes for tests, where spaces may stand between digits: "3a 0F" gives 0x3a
 * and 0x0f.
 */
#include "corvane_testkit/hex.h"

#include <gtest/gtest.h>

namespace corvane_testkit {
namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // -1 means that no digit is waiting for its partner.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int n = nibble(c);
    if (n < 0) {
      // The failure is recorded on the test, and the caller gets the bytes decoded so far.
      ADD_FAILURE() << "not a hex digit: " << c << " in " << hex;
      return out;
    }
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
  return out;
}

}  // namespace corvane_testkit
