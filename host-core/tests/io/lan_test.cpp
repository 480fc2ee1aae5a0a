/*
 * Checks two sets of rules with literal tables: when a video frame is dropped instead of sent, and
 * which addresses the host advertises on the local network and the tailnet. The video table is a
 * sequence, with one state object carried from row to row, so its order matters. The address
 * tables have independent rows. Address choice is tested first on bare addresses, then through a
 * fake interface list that supplies the default route, the addresses and, at the end, a read
 * error.
 */
#include "corvane_host_core/io/lan.h"

#include <gtest/gtest.h>

#include "corvane_proto/frame.h"
#include "corvane_testkit/host_platform_fakes.h"

namespace lan_test {
namespace {

using namespace corvane_host_core::transport::lan;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t type, std::uint8_t flags) { return corvane_proto::build_raw_message(type, flags, 0, Bytes(4)); }

// These four share type 0x21 and differ only in flags. Against the delta's 0x0c, the keyframe adds
// 0x02, the configuration piece 0x01 and the fragment 0x10, so 0x1e is a keyframe fragment.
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
  // Rows may not be reordered or removed singly. The delta of 250 ms and 1 ns starts a run, so the
  // next delta is dropped at age 0; the configuration piece ends the run, and a 10 ms delta passes
  // again. Later, epoch 1 is still accepted while 2 is current, but epoch 0 is not.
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
    // A mismatch does not stop the loop, and the state carries on, so one wrong verdict can make
    // later rows fail too. Read the first failure first.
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
    // Blank text leaves the optional empty; make_address would throw on it.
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

// The text must be a valid address, since the parse result is dereferenced unchecked.
corvane_host_core::traits::InterfaceAddress up(const char* text, bool loopback = false) {
  return {*corvane_core::ip::Address::parse(text), loopback};
}

// The advertised LAN address: the default route's when it may be
// advertised, else the first IPv4 address of an interface that is up and
// not the loopback.
TEST(LanAddress, TheAdvertisedUrlComesFromTheDefaultRouteOrTheFirstInterface) {
  const struct {
    const char* what;
    const char* route;
    std::vector<corvane_host_core::traits::InterfaceAddress> addresses;
    const char* want;
  } cases[] = {
      {"the default route", "192.168.1.20", {up("127.0.0.1", true), up("10.0.0.5")}, "192.168.1.20"},
      {"a link-local route gives way", "169.254.10.2", {up("127.0.0.1", true), up("fe80::1"), up("10.0.0.5")},
       "10.0.0.5"},
      {"no route", "", {up("::1", true), up("172.16.0.9"), up("10.0.0.5")}, "172.16.0.9"},
      {"a tailnet route and only the loopback", "100.64.0.7", {up("127.0.0.1", true), up("100.64.0.7")}, ""},
      {"nothing at all", "", {}, ""},
  };
  for (const auto& c : cases) {
    corvane_testkit::FakeNetworkInterfaces net;
    if (*c.route) net.default_route = corvane_core::ip::Address::parse(c.route);
    net.addresses = c.addresses;
    const auto url = local_url_for_port(net, 4567);
    const auto ip = advertise_ipv4_for_port(net, 4567);
    // The URL and the bare address are checked against the same expected text, so the two
    // functions must agree in every row.
    EXPECT_EQ(url.value_or(""), *c.want ? "ws://" + std::string(c.want) + ":4567/ws" : "") << c.what;
    EXPECT_EQ(ip ? ip->to_string() : "", c.want) << c.what;
  }
}

TEST(LanAddress, TailnetAddressesComeFromTheInterfaces) {
  corvane_testkit::FakeNetworkInterfaces net;
  net.addresses = {up("192.168.1.4"), up("100.101.1.2"), up("100.64.0.9"), up("fd7a:115c:a1e0::5")};
  EXPECT_EQ(tailscale_ipv4(net)->to_string(), "100.64.0.9");
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(tailscale_urls_for_port(net, 41641),
            (TailscaleUrls{"ws://100.64.0.9:41641/ws", "ws://[fd7a:115c:a1e0::5]:41641/ws"}));
  // The advertised set leaves IPv6 out even though the same interfaces yield an IPv6 URL just
  // above.
  EXPECT_EQ(advertised_tailscale_urls(net, 41641), (TailscaleUrls{"ws://100.64.0.9:41641/ws", std::nullopt}));

  // The addresses stay in the fake, so the empty results below come from the error alone.
  net.error = std::make_error_code(std::errc::permission_denied);
  EXPECT_FALSE(tailscale_ipv4(net));
  EXPECT_EQ(tailscale_urls_for_port(net, 41641), TailscaleUrls{});
  EXPECT_FALSE(local_url_for_port(net, 1)) << "no route and no readable interfaces";
}

}  // namespace
}  // namespace lan_test
