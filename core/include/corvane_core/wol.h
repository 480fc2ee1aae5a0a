// Wake-on-LAN magic packets. Building only: the callers send them (UDP
// broadcast to port 9) themselves.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane_core::wol {

inline constexpr std::size_t MAGIC_PACKET_LEN = 102;
using MagicPacket = std::array<std::uint8_t, MAGIC_PACKET_LEN>;

// Six bytes 0xFF, then the hardware address 16 times. The address is 12
// hexadecimal digits once every ":" and "-" is removed (any case, any mix
// of separators). Otherwise fails with
// `invalid MAC "<input, escaped>": expected 12 hex digits`.
std::expected<MagicPacket, std::string> build_magic_packet(std::string_view mac);

}  // namespace corvane_core::wol
