// Records of the host's pairing that the session engine's actions carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_host_core::pairing {

// How a viewer asked to pair; stored in the roster as the origin "qr",
// "code", "unknown" or "tailnet".
enum class PairingMode : std::uint8_t {
  Qr = 0,
  Code = 1,
  Unstated = 2,
  Tailnet = 3,
};

// "qr", "code", "unstated", "tailnet".
std::string_view pairing_mode_name(PairingMode mode) noexcept;

// The Tailscale facts of a held tailnet peer, as the operator is shown them.
struct TailnetPeerCard {
  std::string stable_node_id;
  std::string short_name;
  std::string login_name;
  std::string user_id;
  bool other_user = false;  // the peer's user id differs from this machine's
  friend bool operator==(const TailnetPeerCard&, const TailnetPeerCard&) = default;
};

}  // namespace corvane_host_core::pairing
