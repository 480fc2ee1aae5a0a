/*
 * Tells whether the host of a WebSocket URL is a literal address in Tailscale's ranges. The host
 * is cut from the URL, parsed as an IP and tested against the ranges; a host name fails the parse
 * and is not looked up.
 */
#include "corvane_core/tailnet.h"

#include <algorithm>
#include <array>

#include "corvane_core/text.h"
#include "corvane_core/ws_url.h"

namespace corvane_core::tailnet {

namespace {

std::optional<ip::Address> tailnet_ip_of(std::string_view url) {
  auto host = host_of_ws_url(url);
  if (!host) return std::nullopt;
  auto addr = ip::Address::parse(*host);
  if (!addr || !is_tailscale_addr(*addr)) return std::nullopt;
  return addr;
}

}  // namespace

std::optional<std::string_view> host_of_ws_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  const auto host = ws_url::loose_host(rest);
  // An unbracketed host ends at its first colon, but a bracketed IPv6 address contains colons and
  // is kept whole.
  return host.bracketed ? host.host : host.host.substr(0, host.host.find(':'));
}

bool is_tailscale_ipv4(const ip::Address& addr) {
  if (!addr.is_v4()) return false;
  const auto b = addr.v4_bytes();
  return b[0] == 100 && (b[1] & 0xc0) == 0x40;
}

bool is_tailscale_addr(const ip::Address& addr) {
  if (addr.is_v4()) return is_tailscale_ipv4(addr);
  // The first 48 bits of fd7a:115c:a1e0::/48.
  static constexpr std::array<unsigned char, 6> kPrefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  const auto b = addr.v6_bytes();
  return std::equal(kPrefix.begin(), kPrefix.end(), b.begin());
}

bool url_host_is_tailscale(std::string_view url) { return tailnet_ip_of(url).has_value(); }

std::optional<ip::Address> tailnet_ip_of_url(std::string_view url) {
  return tailnet_ip_of(text::trim_unicode_whitespace(url));
}

}  // namespace corvane_core::tailnet
