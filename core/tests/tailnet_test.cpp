#include "corvane_core/tailnet.h"

#include <gtest/gtest.h>

namespace tailnet_test {
namespace {
namespace tn = corvane_core::tailnet;

TEST(Tailnet, HostOfWsUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"ws://100.64.0.1:9000/ws", "100.64.0.1"},
      {"wss://[fd7a:115c:a1e0::1]:443/ws", "fd7a:115c:a1e0::1"},
      {"ws://[fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1"},
      {"ws://:9000/ws", ""},
      {"wss://host.example?x=1", "host.example"},
      {"wss://host#frag", "host"},
      {"ws://a@b@100.64.0.1:1/p@q", "100.64.0.1"},
      {"ws://", ""},
      {" ws://host/ws", std::nullopt},
      {"http://host/ws", std::nullopt},
      {"WS://host/ws", std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = tn::host_of_ws_url(c.url);
    ASSERT_EQ(host.has_value(), c.host.has_value()) << c.url;
    if (host) {
      EXPECT_EQ(std::string(*host), *c.host) << c.url;
    }
  }
}

TEST(Tailnet, AddressRanges) {
  struct Case {
    std::string url;
    bool tailnet;
  } cases[] = {
      {"ws://100.64.0.1:9000/ws", true},
      {"wss://user:pw@100.127.255.255/ws", true},
      {"ws://[fd7a:115c:a1e0:ab12::1]/ws", true},
      {"ws://[FD7A:115C:A1E0::1]/ws", true},
      {"ws://100.63.255.255/ws", false},
      {"ws://100.128.0.1/ws", false},
      {"ws://mac.tail1234.ts.net/ws", false},
      {"ws://[fd7a:115c:a1e1::1]/ws", false},
      {"ws://[::ffff:100.64.0.1]/ws", false},  // IPv4-mapped: judged as IPv6
      {"ws://[fd7a:115c:a1e0::1%eth0]/ws", false},
      {"ws://100.64.1/ws", false},   // shortened IPv4 forms are not addresses here
      {"ws://100.064.0.1/ws", false},
      {"http://100.64.0.1/ws", false},
      {"ftp://[fd7a:115c:a1e0::1]/", false},
      {std::string("ws://100.64.0.1\0x/ws", 20), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tn::url_host_is_tailscale(c.url), c.tailnet) << c.url;
    EXPECT_EQ(tn::tailnet_ip_of_url(c.url).has_value(), c.tailnet) << c.url;
  }
  // Only the address variant trims.
  EXPECT_FALSE(tn::url_host_is_tailscale("  ws://100.64.0.1/ws"));
  auto ip = tn::tailnet_ip_of_url("  ws://100.64.0.1/ws\n");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->to_string(), "100.64.0.1");
  auto v6 = tn::tailnet_ip_of_url("ws://[fd7a:115c:a1e0::5]/ws");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->is_v6());

  using corvane_core::ip::Address;
  EXPECT_TRUE(tn::is_tailscale_ipv4(*Address::parse("100.64.0.0")));
  EXPECT_TRUE(tn::is_tailscale_ipv4(*Address::parse("100.127.255.255")));
  EXPECT_FALSE(tn::is_tailscale_ipv4(*Address::parse("101.64.0.0")));
  EXPECT_FALSE(tn::is_tailscale_ipv4(*Address::parse("fd7a:115c:a1e0::1")));
}

}  // namespace
}  // namespace tailnet_test
