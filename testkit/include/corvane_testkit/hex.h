// Hexadecimal test vectors: from_hex("0a ff") and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/text.h"

namespace corvane_testkit {

// Pairs of hex digits; blanks between them are ignored. Fails the test on
// anything else.
std::vector<std::uint8_t> from_hex(std::string_view hex);

// Lower-case, no separators.
using corvane_core::text::to_hex;

}  // namespace corvane_testkit
