// Standard Base64 (RFC 4648 alphabet, "=" padding), strict in both directions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Accepts only the canonical form: length a multiple of 4, the padding the
// length requires and no more, no white space, zero unused bits in the last
// symbol. The error names the first fault.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as
// JWT segments are written: "=" or a symbol outside that alphabet, a length
// that leaves one symbol over, or unused bits that are not zero fail.
std::expected<std::vector<std::uint8_t>, std::string> decode_url_unpadded(std::string_view text);

}  // namespace corvane_core::base64
