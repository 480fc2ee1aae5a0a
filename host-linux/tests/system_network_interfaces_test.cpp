#include "corvane_host_linux/system_network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using corvane_core::ip::Address;
using corvane_host_core::traits::InterfaceAddress;

// This machine's own interfaces: the loopback is up and says so.
TEST(SystemNetworkInterfaces, ListsTheLoopbackAsLoopback) {
  corvane_host_linux::SystemNetworkInterfaces net;
  auto addresses = net.interface_addresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  const InterfaceAddress lo{*Address::parse("127.0.0.1"), true};
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), lo), addresses->end());
  for (const auto& a : *addresses) {
    if (a.address.is_loopback()) {
      EXPECT_TRUE(a.loopback) << a.address.to_string();
    }
  }
}

TEST(SystemNetworkInterfaces, TheDefaultRouteIsAnIpv4AddressOfThisMachineOrNothing) {
  corvane_host_linux::SystemNetworkInterfaces net;
  auto route = net.default_route_ipv4();
  if (!route) return;  // a machine without a default route has nothing to check
  EXPECT_TRUE(route->is_v4());
  auto addresses = net.interface_addresses();
  ASSERT_TRUE(addresses);
  EXPECT_TRUE(std::any_of(addresses->begin(), addresses->end(),
                          [&](const InterfaceAddress& a) { return a.address == *route; }))
      << route->to_string() << " is one of this machine's addresses";
}

}  // namespace
