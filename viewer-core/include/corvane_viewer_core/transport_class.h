// The media path class of a viewer session, from the path it runs over.
#pragma once

#include <optional>
#include <string_view>

#include "corvane_media_policy/transport.h"

namespace corvane_viewer_core::transport_class {

using corvane_media_policy::transport::TransportClass;

// Lan for a literal private, loopback or link-local address (IPv4 10/8,
// 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fe80::/10, fc00::/7);
// DirectWan for a Tailscale address, any other address and any host name.
TransportClass for_direct_url(std::string_view url);

// WifiRelay on the relay, else the class of the direct URL, else DirectWan.
TransportClass for_session(bool is_relay, std::optional<std::string_view> direct_url);

}  // namespace corvane_viewer_core::transport_class
