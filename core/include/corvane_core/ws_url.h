// WebSocket URLs as the transports dial them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::ws_url {

struct WsUrl {
  bool tls = false;
  std::string host;       // without brackets, for name resolution and TLS
  std::string port;       // "80" / "443" when the URL gives none
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query, "/" when empty; a fragment is dropped
};

// "ws://" or "wss://", then an authority without user-info (a bracketed IPv6
// address or a name, and an optional decimal port), then an optional path
// and query; nothing for anything else.
std::optional<WsUrl> parse(std::string_view url);

}  // namespace corvane_core::ws_url
