// Network interfaces: the interface the Linux layer implements to read this
// machine's interface addresses and the address of its default route (the
// LAN server advertises its URLs from them), and testkit's
// FakeNetworkInterfaces stands in for. Nothing here touches the system.
//
// Plain queries without state of their own: any thread may call them, none
// throws, and none sends a packet.
#pragma once

#include <expected>
#include <optional>
#include <system_error>
#include <vector>

#include "corvane_core/ip_address.h"

namespace corvane_host_core::traits {

// One address of an interface that is up.
struct InterfaceAddress {
  corvane_core::ip::Address address;  // without an IPv6 scope
  bool loopback = false;              // the interface is the loopback
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;

  // The IPv4 and IPv6 addresses of every interface that is up, in the
  // system's order; the system's error when the list cannot be read.
  virtual std::expected<std::vector<InterfaceAddress>, std::error_code> interface_addresses() = 0;
  // The local IPv4 address the system would use for the default route;
  // nothing when there is none (or it is not IPv4).
  virtual std::optional<corvane_core::ip::Address> default_route_ipv4() = 0;
};

}  // namespace corvane_host_core::traits
