// The path class of a session: indexes the bitrate tables and file pacing.
// Header-only so that the state store's profile records can name it
// without linking the policy library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_media_policy::transport {

enum class TransportClass : std::uint8_t {
  Lan = 0,
  DirectWan = 1,
  WifiRelay = 2,
  CellularRelay = 3,
};

inline constexpr TransportClass kAllTransportClasses[] = {TransportClass::Lan, TransportClass::DirectWan,
                                                          TransportClass::WifiRelay, TransportClass::CellularRelay};

constexpr bool is_relay(TransportClass c) noexcept {
  return c == TransportClass::WifiRelay || c == TransportClass::CellularRelay;
}
constexpr bool is_cellular(TransportClass c) noexcept { return c == TransportClass::CellularRelay; }

// The chunk size of a blob transfer (a file or a clipboard image) on the
// class: 16,000 bytes on a cellular relay, else 64,000.
constexpr std::uint32_t chunk_bytes_for(TransportClass c) noexcept { return is_cellular(c) ? 16'000 : 64'000; }

// The Debug names: "Lan", "DirectWan", "WifiRelay", "CellularRelay".
constexpr std::string_view debug_name(TransportClass c) noexcept {
  switch (c) {
    case TransportClass::Lan: return "Lan";
    case TransportClass::DirectWan: return "DirectWan";
    case TransportClass::WifiRelay: return "WifiRelay";
    case TransportClass::CellularRelay: return "CellularRelay";
  }
  return "Lan";
}

constexpr std::optional<TransportClass> from_byte(std::uint8_t b) noexcept {
  if (b > 3) return std::nullopt;
  return static_cast<TransportClass>(b);
}

}  // namespace corvane_media_policy::transport
