#include "corvane_viewer_core/transport_class.h"

#include <string>

#include <boost/asio/ip/address.hpp>

#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"

namespace corvane_viewer_core::transport_class {
namespace {
namespace ip = boost::asio::ip;

// A literal address exactly as inet_pton reads it: no zone suffix.
std::optional<ip::address> parse_ip(std::string_view host) {
  if (host.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool is_lan_address(const ip::address& addr) {
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = addr.to_v6();
  const auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
}

}  // namespace

TransportClass for_direct_url(std::string_view url) {
  const std::string_view trimmed = corvane_core::text::trim_unicode_whitespace(url);
  if (corvane_core::tailnet::url_host_is_tailscale(trimmed)) return TransportClass::DirectWan;

  std::string_view authority = trimmed;
  if (auto sep = authority.find("://"); sep != std::string_view::npos) authority.remove_prefix(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  } else if (host.find(']') != std::string_view::npos) {
    return TransportClass::DirectWan;
  } else if (auto colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);  // exactly one colon: cut the port
  }

  const auto addr = parse_ip(host);
  return addr && is_lan_address(*addr) ? TransportClass::Lan : TransportClass::DirectWan;
}

TransportClass for_session(bool is_relay, std::optional<std::string_view> direct_url) {
  if (is_relay) return TransportClass::WifiRelay;
  if (direct_url) return for_direct_url(*direct_url);
  return TransportClass::DirectWan;
}

}  // namespace corvane_viewer_core::transport_class
