// The network-interfaces backend on the system's own calls: getifaddrs for
// the interface addresses, and a connected UDP socket (which sends nothing)
// for the default route's local address.
#pragma once

#include "corvane_host_core/platform/network_interfaces.h"

namespace corvane_host_linux {

class SystemNetworkInterfaces final : public corvane_host_core::traits::NetworkInterfaces {
 public:
  std::expected<std::vector<corvane_host_core::traits::InterfaceAddress>, std::error_code> interface_addresses()
      override;
  // Opens a UDP socket bound to 0.0.0.0 port 0, connects it to a fixed
  // public IPv4 address on port 80 and reads the socket's local address.
  std::optional<corvane_core::ip::Address> default_route_ipv4() override;
};

}  // namespace corvane_host_linux
