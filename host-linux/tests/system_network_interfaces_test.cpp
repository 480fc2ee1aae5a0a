#include "corvane_host_linux/system_network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane_host_core/io/lan.h"

namespace system_network_interfaces_test {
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

// The LAN server's address forms on this machine's interfaces agree with
// each other wherever this runs.
TEST(SystemNetworkInterfaces, MachineAddressesAgree) {
  using namespace corvane_host_core::transport::lan;
  corvane_host_linux::SystemNetworkInterfaces net;
  const auto url = local_url_for_port(net, 4567);
  const auto ip = advertise_ipv4_for_port(net, 4567);
  EXPECT_EQ(url.has_value(), ip.has_value());
  if (url && ip) {
    EXPECT_EQ(*url, "ws://" + ip->to_string() + ":4567/ws");
    EXPECT_TRUE(is_advertisable_lan_ipv4(boost::asio::ip::address(*ip)));
  }
  EXPECT_FALSE(advertised_tailscale_urls(net, 4567).ipv6);
  const auto tail = tailscale_ipv4(net);
  EXPECT_EQ(tail.has_value(), tailscale_urls_for_port(net, 4567).ipv4.has_value());
}

}  // namespace
}  // namespace system_network_interfaces_test
