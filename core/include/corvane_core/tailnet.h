// Tests for addresses of the Tailscale network: IPv4 100.64.0.0/10 and IPv6
// fd7a:115c:a1e0::/48. Only literal IP hosts count; a DNS name is never a
// tailnet address here. No state, no lock.
#pragma once

#include <optional>
#include <string_view>

#include "corvane_core/ip_address.h"

namespace corvane_core::tailnet {

// The host of a ws:// or wss:// URL (a slice of the input, brackets of an
// IPv6 host removed, user-info and port dropped). None for other schemes;
// the host may be empty. No trimming.
std::optional<std::string_view> host_of_ws_url(std::string_view url);

// 100.64.0.0/10; false for an IPv6 address.
bool is_tailscale_ipv4(const ip::Address& addr);

// An IPv4-mapped IPv6 address is judged as IPv6, so it is never a tailnet address.
bool is_tailscale_addr(const ip::Address& addr);

// Whether the URL's host is a literal tailnet address. The URL is not trimmed.
bool url_host_is_tailscale(std::string_view url);

// The tailnet address the URL (trimmed of surrounding white space) names, if any.
std::optional<ip::Address> tailnet_ip_of_url(std::string_view url);

}  // namespace corvane_core::tailnet
