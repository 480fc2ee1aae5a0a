// Records of the Tailscale identity checks that the session engine carries.
#pragma once

#include <string>

namespace corvane_host_core::tailscale_whois {

// The Tailscale identity a viewer states in its pairing confirm.
struct TailnetClaim {
  std::string node_id;  // key "s"
  std::string login;    // key "l"
  friend bool operator==(const TailnetClaim&, const TailnetClaim&) = default;
};

}  // namespace corvane_host_core::tailscale_whois
