#include "corvane_core/ws_url.h"

#include <algorithm>

#include "corvane_core/ip_address.h"
#include "corvane_core/text.h"

namespace corvane_core::ws_url {

std::optional<WsUrl> parse(std::string_view url) {
  WsUrl p;
  if (url.starts_with("wss://")) {
    p.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto end = url.find_first_of("/?#");
  p.authority = std::string(url.substr(0, end));
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  p.target = rest.empty() ? "/" : std::string(rest);
  if (p.target.front() == '?') p.target.insert(p.target.begin(), '/');
  if (p.authority.empty() || p.authority.find('@') != std::string::npos) return std::nullopt;
  std::string_view auth = p.authority;
  std::string_view port;
  if (auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(auth.substr(1, close - 1));
    const auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = auth.rfind(':');
    p.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  // "h:" and "h" both leave port empty; the trailing colon tells them apart, and only the second
  // gets the default port.
  if (port.empty() && p.authority.back() == ':') return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  p.port = port.empty() ? (p.tls ? "443" : "80") : std::string(port);
  return p;
}

LooseHost loose_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so "u@v@h" gives "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.starts_with('[')) return {authority, false};
  authority.remove_prefix(1);
  // With no ']' the find returns npos and the rest of the text becomes the host.
  return {authority.substr(0, authority.find(']')), true};
}

// An empty result means no objection; otherwise the text is the refusal to show. A URL that fails
// to parse skips the loopback checks and is refused.
std::optional<std::string> cleartext_refusal(std::string_view url) {
  std::string as_ws;
  if (url.starts_with("http://")) {
    as_ws = "ws://" + std::string(url.substr(7));
  } else if (url.starts_with("ws://")) {
    as_ws = std::string(url);
  } else {
    return std::nullopt;
  }
  const auto parsed = parse(as_ws);
  if (parsed) {
    constexpr std::string_view kLocalhost = "localhost";
    // The sizes are compared first because std::equal would otherwise read past a shorter host.
    // Capitals in the URL are folded, so "LocalHost" matches.
    const bool localhost = parsed->host.size() == kLocalhost.size() &&
                           std::equal(kLocalhost.begin(), kLocalhost.end(), parsed->host.begin(),
                                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
    if (localhost) return std::nullopt;
    if (const auto ip = ip::Address::parse(parsed->host); ip && ip->is_loopback()) return std::nullopt;
  }
  return "Insecure relay URL refused (ws:// and http:// are allowed only to a loopback address; use wss:// or "
         "https://): " +
         text::debug_quote(url);
}

}  // namespace corvane_core::ws_url
