/*
 * Checks how the host works out what a sleeping machine needs to be woken: which network interface
 * to use, its MAC, the broadcast address and a hint naming its network. The name, text and netmask
 * helpers are tested first, then the choice of primary interface, then collect(), which combines
 * them into a WakeInfo. FakeWakeReaders supplies interfaces, route, gateway and Wake-on-LAN
 * setting, so no test reads the real system.
 */
#include "corvane_host_core/wake.h"

#include <gtest/gtest.h>

#include "corvane_testkit/host_system_fakes.h"

namespace wake_test {
namespace {

using namespace corvane_host_core::wake;
using corvane_testkit::FakeWakeReaders;

// Bit 0x02 of the first byte marks a locally administered address. It is clear in 0x00 and 0x3c
// and set in LOCAL's 0x02, which is what the selection tests depend on.
constexpr Mac WIRED{0x00, 0x16, 0x3e, 0x11, 0x22, 0x33};
constexpr Mac WIRED2{0x00, 0x16, 0x3e, 0x44, 0x55, 0x66};
constexpr Mac LOCAL{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};  // locally administered
constexpr Mac WIFI{0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03};

// The result is dereferenced unchecked, so the text must be a valid IPv4 address.
std::uint32_t ip(std::string_view text) { return *parse_ipv4(text); }

Nic nic(std::string name, std::optional<Mac> mac, bool wireless, std::optional<std::string_view> addr,
        std::string_view mask = "255.255.255.0", bool active = true) {
  Nic n;
  n.name = std::move(name);
  n.mac = mac;
  n.wireless = wireless;
  // The mask is parsed only together with an address, so a case without an address can pass "0"
  // for it.
  if (addr) n.ipv4 = Ipv4WithMask{ip(*addr), ip(mask)};
  n.link_active = active;
  return n;
}

TEST(WakeNames, NeverConsideredInterfaces) {
  // Apart from plain "lo", a listed name is a known prefix followed by digits alone. That is why
  // "tun0" and "br12" match while "tun0a", "bridge" and "vethab12" remain candidates.
  for (std::string_view name : {"lo", "lo0", "tun0", "docker0", "br12", "veth3", "wg0", "tailscale0", "virbr0"}) {
    EXPECT_TRUE(never_considered(name)) << name;
  }
  for (std::string_view name : {"eth0", "enp3s0", "wlan0", "lox", "bridge", "tun0a", "vethab12", ""}) {
    EXPECT_FALSE(never_considered(name)) << name;
  }
}

TEST(WakeNames, MacTexts) {
  EXPECT_EQ(format_mac(WIRED), "00:16:3e:11:22:33");
  // Each of the six parts is judged by its hexadecimal value, not its length: "000ff" is 255 and
  // becomes "ff", while "100" is 256 and is refused. An empty part or a wrong number of parts
  // gives nothing.
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"0:1a:2b:3:4:5", "00:1a:2b:03:04:05"},
      {"00-1A-2B-03-04-05", "00:1a:2b:03:04:05"},
      {"+0:1a:2b:3:4:5", "00:1a:2b:03:04:05"},
      {"000ff:1:2:3:4:5", "ff:01:02:03:04:05"},
      {"(incomplete)", std::nullopt},
      {"0:1a:2b:3:4", std::nullopt},
      {"0:1a:2b:3:4:5:6", std::nullopt},
      {"0:1a::3:4:5", std::nullopt},
      {"100:1a:2b:3:4:5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_mac(c.in), c.out) << c.in;
  EXPECT_TRUE(globally_administered(WIRED));
  EXPECT_FALSE(globally_administered(LOCAL));
}

TEST(WakeParsers, ProcNetRouteDefaultGateway) {
  // The kernel prints these addresses as hexadecimal with the bytes reversed on a little-endian
  // machine: 0100620A reads backwards as 0A 62 00 01, or 10.98.0.1. The first eth0 row has a
  // nonzero destination, so it is not the default route and must be passed over.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0062620A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0100620A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_EQ(parse_proc_net_route_default(table), ip("10.98.0.1"));
  // A default route without a gateway (a point-to-point link) names none.
  EXPECT_EQ(parse_proc_net_route_default("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                         "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n"),
            std::nullopt);
  EXPECT_EQ(parse_proc_net_route_default(""), std::nullopt);
}

TEST(WakeParsers, IpNeighAndEthtool) {
  EXPECT_EQ(parse_ip_neigh_mac("10.98.0.1 dev eth0 lladdr 00:1a:2b:03:04:05 PERMANENT\n"), "00:1a:2b:03:04:05");
  EXPECT_EQ(parse_ip_neigh_mac("10.98.0.1 dev eth0  INCOMPLETE\n"), std::nullopt);
  EXPECT_EQ(parse_ip_neigh_mac(""), std::nullopt);
  EXPECT_EQ(parse_ip_neigh_mac("10.98.0.1 dev eth0 lladdr"), std::nullopt);

  // The "Supports Wake-on" line also contains a g, but it lists abilities, not the setting. Only
  // the separate "Wake-on" line decides, and without it the answer is unknown instead of false.
  const std::string on = "Settings for eth0:\n\tSupports Wake-on: pumbg\n\tWake-on: g\n\tLink detected: yes\n";
  const std::string off = "Settings for eth0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n";
  EXPECT_EQ(parse_ethtool_wake_on(on), true);
  EXPECT_EQ(parse_ethtool_wake_on(off), false);
  EXPECT_EQ(parse_ethtool_wake_on("Settings for eth0:\n\tSupports Wake-on: g\n\tLink detected: yes\n"), std::nullopt);
  EXPECT_EQ(parse_ethtool_wake_on(""), std::nullopt);
}

TEST(WakeNetmask, BroadcastAndSubnetHint) {
  EXPECT_EQ(subnet_broadcast({ip("10.98.0.5"), ip("255.255.255.0")}), ip("10.98.0.255"));
  EXPECT_EQ(subnet_broadcast({ip("10.98.0.5"), ip("255.255.255.255")}), std::nullopt);  // /32
  EXPECT_EQ(subnet_broadcast({ip("10.98.0.5"), 0}), std::nullopt);
  EXPECT_EQ(subnet_hint({ip("10.98.0.5"), ip("255.255.255.0")}), "subnet:10.98.0.0/24");
  EXPECT_EQ(subnet_hint({ip("172.16.9.9"), ip("255.240.0.0")}), "subnet:172.16.0.0/12");
  EXPECT_EQ(subnet_hint({ip("10.98.0.5"), ip("255.255.255.255")}), "subnet:10.98.0.5/32");
  EXPECT_EQ(subnet_hint({ip("10.98.0.5"), ip("255.0.255.0")}), std::nullopt);  // not contiguous
  EXPECT_EQ(subnet_hint({ip("10.98.0.5"), 0}), std::nullopt);
}

TEST(WakePrimary, TiersAndScores) {
  // Tiers come first: active wired, active Wi-Fi, inactive wired, inactive Wi-Fi. Within a tier
  // the interface carrying the route wins, then one with an address outside 169.254, then the
  // first listed. So an active wlan0 without an address still beats an inactive eth0 that has one.
  struct Case {
    const char* what;
    std::vector<Nic> nics;
    std::optional<std::string_view> route;
    std::optional<std::string> primary;
  } cases[] = {
      {"wired with the route over active Wi-Fi",
       {nic("wlan0", WIFI, true, "192.168.1.5"), nic("eth0", WIRED, false, "192.168.1.6")}, "192.168.1.6", "eth0"},
      {"only Wi-Fi", {nic("wlan0", WIFI, true, "192.168.1.5")}, "192.168.1.5", "wlan0"},
      {"equal scores: the first listed",
       {nic("eth1", WIRED2, false, "10.0.0.2"), nic("eth0", WIRED, false, "10.0.1.2")}, std::nullopt, "eth1"},
      {"the route wins over an address",
       {nic("eth1", WIRED2, false, "10.0.0.2"), nic("eth0", WIRED, false, "10.0.1.2")}, "10.0.1.2", "eth0"},
      {"169.254 scores like no address",
       {nic("eth1", WIRED2, false, "169.254.3.4"), nic("eth0", WIRED, false, std::nullopt)}, std::nullopt, "eth1"},
      {"an address outside 169.254 wins",
       {nic("eth1", WIRED2, false, "169.254.3.4"), nic("eth0", WIRED, false, "10.1.1.1")}, std::nullopt, "eth0"},
      {"locally administered wired is never chosen",
       {nic("eth0", LOCAL, false, "10.0.0.2"), nic("wlan0", WIFI, true, std::nullopt, "0", false)}, "10.0.0.2",
       "wlan0"},
      {"active Wi-Fi before inactive wired",
       {nic("eth0", WIRED, false, "10.0.0.2", "255.0.0.0", false), nic("wlan0", WIFI, true, std::nullopt)},
       std::nullopt, "wlan0"},
      {"inactive wired before inactive Wi-Fi",
       {nic("wlan0", WIFI, true, "10.0.0.3", "255.0.0.0", false),
        nic("eth0", WIRED, false, "10.0.0.2", "255.0.0.0", false)},
       "10.0.0.3", "eth0"},
      {"no hardware address, no primary", {nic("eth0", std::nullopt, false, "10.0.0.2")}, "10.0.0.2", std::nullopt},
      {"only a locally administered wired NIC", {nic("eth0", LOCAL, false, "10.0.0.2")}, "10.0.0.2", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::uint32_t> route = c.route ? std::optional(ip(*c.route)) : std::nullopt;
    const auto picked = pick_primary_with_route(c.nics, route);
    EXPECT_EQ(picked ? std::optional(picked->name) : std::nullopt, c.primary) << c.what;
  }
}

TEST(WakeCollect, WiredHostWithAKnownGateway) {
  FakeWakeReaders r;
  r.nics = {nic("eth0", WIRED, false, "10.98.0.5"), nic("wlan0", WIFI, true, "192.168.7.2")};
  r.route = ip("10.98.0.5");
  r.gateway = "00:1a:2b:03:04:05";
  r.wake_on["eth0"] = true;
  const WakeInfo info = collect(r);
  EXPECT_EQ(info.mac, "00:16:3e:11:22:33");
  EXPECT_EQ(info.broadcast, "10.98.0.255");
  EXPECT_EQ(info.gateway_hint, "00:1a:2b:03:04:05");
  EXPECT_TRUE(info.wired_link);
  EXPECT_EQ(info.magic_packet, true);
  EXPECT_TRUE(info.wake_capable);
  EXPECT_TRUE(info.checks.empty());
  EXPECT_EQ(info.report,
            "Wake-on-LAN (magic packet) is on.\n"
            "Wired Ethernet present — magic packets are reliable.\n"
            "Hosts wake from sleep only, never from full shutdown.");
  // Only the chosen interface is asked for its setting. This is checked before collect() runs
  // again on the same readers.
  EXPECT_EQ(r.magic_packet_asked, std::vector<std::string>{"eth0"});

  r.wake_on["eth0"] = false;
  const WakeInfo off = collect(r);
  EXPECT_FALSE(off.wake_capable);
  EXPECT_EQ(off.magic_packet, false);
  // Only the report's first line depends on the setting changed here, so the comparison stops at
  // the first line break.
  EXPECT_EQ(off.report.substr(0, off.report.find('\n')),
            "Wake-on-LAN is OFF — enable it in the firmware settings and with `sudo ethtool -s eth0 wol g`.");
}

TEST(WakeCollect, WifiOnlyWithoutAGatewayAddress) {
  FakeWakeReaders r;
  r.nics = {nic("wlan0", WIFI, true, "192.168.7.2", "255.255.254.0")};
  r.route = ip("192.168.7.2");
  const WakeInfo info = collect(r);
  EXPECT_EQ(info.mac, "3c:22:fb:01:02:03");
  EXPECT_EQ(info.broadcast, "192.168.7.255");
  EXPECT_EQ(info.gateway_hint, "subnet:192.168.6.0/23");
  EXPECT_FALSE(info.wired_link);
  // No setting was given for wlan0, so the value stays unknown, and unknown does not count as wake
  // capable.
  EXPECT_EQ(info.magic_packet, std::nullopt);
  EXPECT_FALSE(info.wake_capable);
  EXPECT_EQ(info.report,
            "Could not read the Wake-on-LAN setting — wake readiness unknown.\n"
            "No wired Ethernet — Wi-Fi wake (WoWLAN) is unreliable on most networks.\n"
            "Hosts wake from sleep only, never from full shutdown.");
}

TEST(WakeCollect, NothingWakeable) {
  FakeWakeReaders r;
  r.nics = {nic("eth0", LOCAL, false, "10.0.0.2", "255.255.255.255")};
  r.route = ip("10.0.0.2");
  const WakeInfo info = collect(r);
  EXPECT_EQ(info.mac, "");
  EXPECT_EQ(info.broadcast, "");  // point-to-point
  // The hint comes from the interface that carries the route, even though that interface was
  // refused as primary and the MAC is empty.
  EXPECT_EQ(info.gateway_hint, "subnet:10.0.0.2/32");
  EXPECT_FALSE(info.wired_link);  // a locally administered address does not count
  EXPECT_TRUE(r.magic_packet_asked.empty());
  EXPECT_NE(info.report.find("No wakeable network interface found."), std::string::npos);

  FakeWakeReaders none;
  const WakeInfo empty = collect(none);
  EXPECT_EQ(empty.gateway_hint, "");
  EXPECT_EQ(empty.broadcast, "");
}

TEST(WakeCollect, ShortQueries) {
  FakeWakeReaders r;
  r.nics = {nic("eth0", WIRED, false, "10.98.0.5", "255.255.0.0")};
  r.route = ip("10.98.0.5");
  EXPECT_EQ(primary_wake_mac(r), "00:16:3e:11:22:33");
  EXPECT_EQ(own_subnet_broadcast(r), ip("10.98.255.255"));
  // The broadcast needs an interface holding the route's address, so it disappears here. The MAC
  // does not: primary selection uses the route only to rank candidates, and eth0 still qualifies.
  r.route = ip("10.1.1.1");  // no NIC carries it
  EXPECT_EQ(own_subnet_broadcast(r), std::nullopt);
  EXPECT_EQ(primary_wake_mac(r), "00:16:3e:11:22:33");
  r.route.reset();
  EXPECT_EQ(own_subnet_broadcast(r), std::nullopt);
  FakeWakeReaders none;
  EXPECT_EQ(primary_wake_mac(none), std::nullopt);
}

}  // namespace
}  // namespace wake_test
