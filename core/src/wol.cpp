/*
 * Builds a Wake-on-LAN packet from a MAC address in text form, or returns an error that quotes the
 * input.
 */
#include "corvane_core/wol.h"

#include "corvane_core/text.h"

namespace corvane_core::wol {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<MagicPacket, std::string> build_magic_packet(std::string_view mac) {
  std::string digits;
  for (char c : mac) {
    // Separators are dropped wherever they stand, so only the count of what remains is checked.
    if (c != ':' && c != '-') digits.push_back(c);
  }
  std::array<std::uint8_t, 6> addr{};
  bool ok = digits.size() == 12;
  // A wrong length skips the loop, so digits is not indexed past its end.
  for (std::size_t i = 0; ok && i < 6; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    addr[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) return std::unexpected("invalid MAC " + text::debug_quote(mac) + ": expected 12 hex digits");

  MagicPacket packet{};
  for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xff;
  for (std::size_t rep = 0; rep < 16; ++rep) {
    // The last byte written is 6 + 15 * 6 + 5 = 101, for 102 bytes in all.
    for (std::size_t i = 0; i < 6; ++i) packet[6 + rep * 6 + i] = addr[i];
  }
  return packet;
}

}  // namespace corvane_core::wol
