/*
 * Sorts a session's path into relay, LAN or direct WAN. The relay flag decides first; otherwise
 * the host is cut out of the URL and tested as a literal address. Whatever is not recognised as
 * local, host names included, counts as WAN.
 */
#include "corvane_viewer_core/transport_class.h"

#include "corvane_core/ip_address.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"
#include "corvane_core/ws_url.h"

namespace corvane_viewer_core::transport_class {
namespace {
namespace ip = corvane_core::ip;

bool is_lan_address(const ip::Address& addr) {
  if (addr.is_v4()) {
    const auto b = addr.v4_bytes();
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  const auto b = addr.v6_bytes();
  return addr.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
}

}  // namespace

TransportClass for_direct_url(std::string_view url) {
  const std::string_view trimmed = corvane_core::text::trim_unicode_whitespace(url);
  // Must precede the range test, since Tailscale IPv6 addresses begin with fd and would pass as
  // LAN.
  if (corvane_core::tailnet::url_host_is_tailscale(trimmed)) return TransportClass::DirectWan;

  std::string_view rest = trimmed;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  const auto loose = corvane_core::ws_url::loose_host(rest);
  std::string_view host = loose.host;
  if (!loose.bracketed) {
    if (host.find(']') != std::string_view::npos) return TransportClass::DirectWan;
    // Two or more colons mean a bare IPv6 literal, which must stay whole to parse.
    if (auto colon = host.find(':');
        colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
      host = host.substr(0, colon);  // exactly one colon: cut the port
    }
  }

  // A literal address exactly as inet_pton reads it: no zone suffix.
  const auto addr = ip::Address::parse(host);
  return addr && is_lan_address(*addr) ? TransportClass::Lan : TransportClass::DirectWan;
}

TransportClass for_session(bool is_relay, std::optional<std::string_view> direct_url) {
  if (is_relay) return TransportClass::WifiRelay;
  if (direct_url) return for_direct_url(*direct_url);
  return TransportClass::DirectWan;
}

}  // namespace corvane_viewer_core::transport_class
