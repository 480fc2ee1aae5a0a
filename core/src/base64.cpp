/*
 * Converts bytes to padded standard Base64 and back, strictly: each byte string has exactly one
 * accepted padded text. Both directions work on groups of three bytes and four symbols held in a
 * 24-bit integer, sharing one alphabet and a reverse table built from it at compile time. The
 * URL-safe decoder only translates its input to the standard form and hands it to the ordinary
 * decoder, so the checks on symbols and leftover bits live in one place.
 */
#include "corvane_core/base64.h"

#include <array>

namespace corvane_core::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, with -1 for everything outside the alphabet. '=' is also -1, so
// padding anywhere but the end is refused as a bad symbol.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte becomes two symbols and "==", two become three symbols and "=". The unused
  // low bits stay zero, which decode insists on.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid Base64 length"));
  std::size_t padding = 0;
  // At most two trailing '=' count as padding; in "====" the first one is then read as a symbol
  // and refused.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t v = 0;
      if (k < symbols) {
        // The cast keeps bytes of 0x80 and above from becoming a negative index.
        v = kTable[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::unexpected("invalid Base64 symbol at offset " + std::to_string(i + k));
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (symbols > 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (symbols > 3) out.push_back(static_cast<std::uint8_t>(n));
    // "QQ==" gives n = 0x410000 and the byte 0x41. "QR==" gives 0x411000, the same byte with stray
    // low bits, and is refused.
    if (last && ((symbols == 2 && (n & 0xffff) != 0) || (symbols == 3 && (n & 0xff) != 0))) {
      return std::unexpected(std::string("non-canonical Base64: unused bits are not zero"));
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_url_unpadded(std::string_view text) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid Base64 length"));
  std::string standard;
  standard.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Refused before translation, so the two alphabets cannot be mixed and callers cannot supply
    // padding.
    if (c == '+' || c == '/' || c == '=') {
      return std::unexpected("invalid Base64 symbol at offset " + std::to_string(i));
    }
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  return decode(standard);
}

}  // namespace corvane_core::base64
