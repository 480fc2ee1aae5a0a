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

// The host of the authority that starts `rest` (what follows a URL's "//"),
// read leniently, for judging an address rather than dialling it: the
// authority ends at the first '/', '?' or '#', user-info up to its last '@'
// is dropped, and a host in brackets is what they hold (to the end when ']'
// is missing). An unbracketed host is the whole rest of the authority, any
// port still on it: where its port starts is the caller's rule. A slice of
// the input; it may be empty.
struct LooseHost {
  std::string_view host;
  bool bracketed = false;
};
LooseHost loose_host(std::string_view rest);

// ws:// and http:// carry the agent token and upload tokens in the clear, so
// a relay or upload address of either scheme is refused unless its host is
// a loopback address (127.0.0.0/8 or ::1, written as an IP literal, or the
// name "localhost"). Returns the refusal's text ("Insecure relay URL refused
// (ws:// and http:// are allowed only to a loopback address; use wss:// or
// https://): \"ws://relay.example\""), or nothing for an address that may be
// used: wss://, https://, plain to loopback, and any other text (which the
// caller refuses on its own terms).
std::optional<std::string> cleartext_refusal(std::string_view url);

}  // namespace corvane_core::ws_url
