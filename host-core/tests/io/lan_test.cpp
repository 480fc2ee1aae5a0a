#include "corvane_host_core/io/lan.h"

#include <gtest/gtest.h>

#include "corvane_proto/frame.h"

namespace {

using namespace corvane_host_core::transport::lan;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t type, std::uint8_t flags) { return corvane_proto::build_raw_message(type, flags, 0, Bytes(4)); }

const Bytes kDelta = frame(0x21, 0x0c);
const Bytes kKey = frame(0x21, 0x0e);
const Bytes kKeyFragment = frame(0x21, 0x1e);
const Bytes kConfig = frame(0x21, 0x0d);

// Each step runs against the state the previous steps left.
TEST(DirectVideoVerdict, DropsStaleDeltaRunsAndOverrunKeyframes) {
  struct Step {
    const char* what;
    Bytes frame;
    nanoseconds age;
    std::uint64_t epoch;
    std::uint64_t current;
    bool drop;
  };
  const Step steps[] = {
      {"a fresh keyframe starts its epoch", kKey, milliseconds(0), 1, 1, false},
      {"250 ms is still sent", kDelta, milliseconds(250), 1, 1, false},
      {"250 ms and 1 ns is stale", kDelta, milliseconds(250) + nanoseconds(1), 1, 1, true},
      {"the run drops fresh deltas", kDelta, milliseconds(0), 1, 1, true},
      {"other messages are never dropped", frame(0x22, 0x0c), std::chrono::seconds(5), 1, 1, false},
      {"a short frame is kept", Bytes{0x21, 0x0c, 0}, std::chrono::seconds(5), 1, 1, false},
      {"a configuration piece ends the run", kConfig, std::chrono::seconds(5), 1, 1, false},
      {"deltas flow again", kDelta, milliseconds(10), 1, 1, false},
      {"a fragment of the epoch being sent is kept though overtaken", kKeyFragment, milliseconds(0), 1, 2, false},
      {"an older epoch's keyframe is dropped", kKey, milliseconds(0), 0, 2, true},
      {"and starts a run", kDelta, milliseconds(0), 2, 2, true},
      {"the current epoch's keyframe ends it", kKeyFragment, milliseconds(0), 2, 2, false},
      {"one second counts as stale", kDelta, std::chrono::seconds(1), 2, 2, true},
  };
  VerdictState state;
  for (const auto& s : steps) {
    EXPECT_EQ(direct_video_verdict(s.frame, s.age, s.epoch, s.current, state), s.drop) << s.what;
  }
}

TEST(LanAddress, AdvertisesOnlyRoutableLanIpv4) {
  struct Case {
    const char* route;
    const char* local;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.20", "10.0.0.5", "192.168.1.20"},
      {"169.254.10.2", "192.168.1.5", "192.168.1.5"},  // link-local route: the local address serves
      {"169.254.10.2", "169.254.3.3", ""},
      {"169.254.10.2", "127.0.0.1", ""},
      {"127.0.0.1", "10.1.2.3", "10.1.2.3"},
      {"100.64.0.7", "", ""},  // tailnet and carrier-grade NAT
      {"100.127.255.255", "100.128.0.1", "100.128.0.1"},
      {"0.0.0.0", "", ""},
      {"", "172.16.0.9", "172.16.0.9"},
      {"fe80::1", "::1", ""},
  };
  for (const auto& c : cases) {
    std::optional<address> route;
    std::optional<address> local;
    if (*c.route) route = make_address(c.route);
    if (*c.local) local = make_address(c.local);
    const auto got = choose_lan_ipv4(route, local);
    EXPECT_EQ(got ? got->to_string() : "", c.want) << c.route << " / " << c.local;
  }
}

TEST(LanAddress, TailnetUrlsUseTheSmallestAddresses) {
  const std::vector<address> addresses = {
      make_address("100.101.1.2"),          make_address("192.168.1.4"),
      make_address("100.64.0.9"),           make_address("fd7a:115c:a1e0::5"),
      make_address("fd7a:115c:a1e0:0::2"), make_address("fd7a:115c:a1e1::1"),
      make_address("::1"),
  };
  const auto urls = tailscale_urls_from(addresses, 48123);
  EXPECT_EQ(urls.ipv4, "ws://100.64.0.9:48123/ws");
  EXPECT_EQ(urls.ipv6, "ws://[fd7a:115c:a1e0::2]:48123/ws");
  EXPECT_EQ(tailscale_urls_from(std::vector<address>{make_address("10.0.0.1")}, 1), TailscaleUrls{});
}

// The machine-dependent forms agree with each other wherever this runs.
TEST(LanAddress, MachineAddressesAgree) {
  const auto url = local_url_for_port(4567);
  const auto ip = advertise_ipv4_for_port(4567);
  EXPECT_EQ(url.has_value(), ip.has_value());
  if (url && ip) {
    EXPECT_EQ(*url, "ws://" + ip->to_string() + ":4567/ws");
    EXPECT_TRUE(is_advertisable_lan_ipv4(address(*ip)));
  }
  EXPECT_FALSE(advertised_tailscale_urls(4567).ipv6);
  const auto tail = tailscale_ipv4();
  EXPECT_EQ(tail.has_value(), tailscale_urls_for_port(4567).ipv4.has_value());
}

}  // namespace
