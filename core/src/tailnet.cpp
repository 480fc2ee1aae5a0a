#include "corvane_core/tailnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "corvane_core/text.h"

namespace corvane_core::tailnet {
namespace ip = boost::asio::ip;

namespace {

// Dotted-decimal IPv4 or textual IPv6 exactly as inet_pton reads them: no
// brackets, no zone suffix, no shortened IPv4 forms.
std::optional<ip::address> parse_ip(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  const std::string s(host);
  ip::address_v4::bytes_type v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return ip::address(ip::address_v4(v4));
  ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return ip::address(ip::address_v6(v6));
  return std::nullopt;
}

std::optional<ip::address> tailnet_ip_of(std::string_view url) {
  auto host = host_of_ws_url(url);
  if (!host) return std::nullopt;
  auto addr = parse_ip(*host);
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
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    return authority.substr(0, authority.find(']'));
  }
  return authority.substr(0, authority.find(':'));
}

bool is_tailscale_ipv4(const ip::address_v4& addr) {
  const auto b = addr.to_bytes();
  return b[0] == 100 && (b[1] & 0xc0) == 0x40;
}

bool is_tailscale_addr(const ip::address& addr) {
  if (addr.is_v4()) return is_tailscale_ipv4(addr.to_v4());
  static constexpr std::array<unsigned char, 6> kPrefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  const auto b = addr.to_v6().to_bytes();
  return std::equal(kPrefix.begin(), kPrefix.end(), b.begin());
}

bool url_host_is_tailscale(std::string_view url) { return tailnet_ip_of(url).has_value(); }

std::optional<ip::address> tailnet_ip_of_url(std::string_view url) {
  return tailnet_ip_of(text::trim_unicode_whitespace(url));
}

}  // namespace corvane_core::tailnet
