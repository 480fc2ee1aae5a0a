// The viewer's reachability on a real network, inside network namespaces
// the test makes: "a" (10.99.0.1/24) and "b" (10.99.0.2/24, default route
// via a) joined by a veth pair, and "c" with nothing but its loopback. The
// viewer side runs in b (corvane-desktop-netns-probe, driven line by line);
// a UDP listener and python3-zeroconf, an mDNS stack of its own, run in a.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"

namespace reachability_netns_test {
namespace {

using corvane_testkit::BackgroundChild;
using corvane_testkit::run_child;

constexpr const char* kIp = "/usr/sbin/ip";

// Listens on UDP port 9 and prints "<length> <hex>" per datagram.
constexpr const char* kWolListener = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(4096)
    print(len(data), data.hex(), flush=True)
)";

// An independent mDNS responder: "add <instance> <port> <addresses,...|->
// <d value|-|=>" ("-" no d property, "=" d without a value), "remove
// <instance>"; answers "ok".
constexpr const char* kZeroconfPeer = R"(
import socket, sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["10.99.0.1"], ip_version=IPVersion.V4Only)
infos = {}
print("ready", flush=True)
for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == "add":
        name, port, addrs, d = w[1], int(w[2]), w[3], w[4]
        packed = []
        for a in ([] if addrs == "-" else addrs.split(",")):
            packed.append(socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a))
        props = {} if d == "-" else ({"d": None} if d == "=" else {"d": d})
        info = ServiceInfo("_corvane._tcp.local.", name + "._corvane._tcp.local.", port=port,
                           addresses=packed, properties=props, server=name + ".local.")
        zc.register_service(info)
        infos[name] = info
    elif w[0] == "remove":
        zc.unregister_service(infos.pop(w[1]))
    print("ok", flush=True)
)";

class Reachability : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
    const std::string tag = std::to_string(::getpid());
    a_ = "cvreach-a" + tag;
    b_ = "cvreach-b" + tag;
    c_ = "cvreach-c" + tag;
    for (const auto& ns : {a_, b_, c_}) ip({"netns", "add", ns});
    made_ = true;
    ip({"-n", a_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1", "netns", b_});
    ip({"-n", a_, "addr", "add", "10.99.0.1/24", "dev", "eth0"});
    ip({"-n", b_, "addr", "add", "10.99.0.2/24", "dev", "eth1"});
    for (const auto& ns : {a_, b_, c_}) ip({"-n", ns, "link", "set", "lo", "up"});
    ip({"-n", a_, "link", "set", "eth0", "up"});
    ip({"-n", b_, "link", "set", "eth1", "up"});
    ip({"-n", b_, "route", "add", "default", "via", "10.99.0.1"});
  }

  void TearDown() override {
    probe_.reset();
    peer_.reset();
    if (!made_) return;
    for (const auto& ns : {a_, b_, c_}) run_child({kIp, "netns", "del", ns});
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    const auto r = run_child(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::unique_ptr<BackgroundChild> in_ns(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns, "/usr/bin/env", "CORVANE_MDNS_BACKEND=avahi-core"});
    return std::make_unique<BackgroundChild>(argv);
  }

  void start_probe(const std::string& ns) {
    probe_ = in_ns(ns, {corvane_testkit::test_program("corvane-desktop-netns-probe").string()});
  }

  std::string ask(const std::string& line) {
    probe_->write_stdin(line + "\n");
    for (;;) {
      auto got = probe_->read_line(std::chrono::seconds(20));
      if (!got) return "<no answer>";
      if (got->starts_with("= ")) return got->substr(2);
    }
  }

  void start_peer() {
    peer_ = in_ns(a_, {corvane_testkit::python(), "-c", kZeroconfPeer});
    ASSERT_EQ(peer_->read_line(std::chrono::seconds(20)), "ready");
  }

  void peer(const std::string& line) {
    peer_->write_stdin(line + "\n");
    ASSERT_EQ(peer_->read_line(std::chrono::seconds(20)), "ok") << line;
  }

  // Waits until the probe's lookup of `device` answers `want`.
  bool lookup_becomes(const std::string& device, const std::string& want) {
    return corvane_testkit::eventually([&] { return ask("lookup " + device) == want; }, std::chrono::seconds(20));
  }

  std::string a_, b_, c_;
  bool made_ = false;
  std::unique_ptr<BackgroundChild> probe_;
  std::unique_ptr<BackgroundChild> peer_;
};

TEST_F(Reachability, WakeOnLanIsBroadcastThreeTimesAndStopsAtTheFirstFailure) {
  auto listener = in_ns(a_, {corvane_testkit::python(), "-c", kWolListener});
  ASSERT_EQ(listener->read_line(std::chrono::seconds(20)), "ready");
  start_probe(b_);
  EXPECT_EQ(ask("wol 00:16:3E:11:22:33"), "ok");
  const std::string magic = "ffffffffffff" + [] {
    std::string r;
    for (int i = 0; i < 16; ++i) r += "00163e112233";
    return r;
  }();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listener->read_line(std::chrono::seconds(10)), "102 " + magic) << i;
  // No route for the broadcast: the first send fails and ends it.
  probe_.reset();
  start_probe(c_);
  EXPECT_EQ(ask("wol 00-16-3e-11-22-33"), "error WoL send: Network is unreachable");
  EXPECT_EQ(listener->read_line(std::chrono::milliseconds(500)), std::nullopt);
}

TEST_F(Reachability, TheBrowseResolvesAnIndependentResponderAndForgetsItOnGoodbye) {
  start_peer();
  start_probe(b_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("start"), "ok");
  // The browse thread names itself once it runs: wait for the names, then
  // make sure no second thread of either kind turns up.
  EXPECT_TRUE(corvane_testkit::eventually([&] { return ask("threads corvane-mdns") == "threads 1"; },
                                          std::chrono::seconds(10)));
  EXPECT_TRUE(corvane_testkit::eventually([&] { return ask("threads corvane-avahi") == "threads 1"; },
                                          std::chrono::seconds(10)));
  EXPECT_EQ(ask("logs [CV-VIEW] mDNS viewer browse started"), "logs 1");

  peer("add desk-a 47001 10.99.0.1 dev-a");
  EXPECT_TRUE(lookup_becomes("dev-a", "url ws://10.99.0.1:47001/ws"));
  // One device under two names: removing one leaves the other's URL.
  peer("add desk-a2 47002 10.99.0.1 dev-a");
  EXPECT_TRUE(lookup_becomes("dev-a", "url ws://10.99.0.1:47002/ws"));
  peer("remove desk-a2");
  EXPECT_TRUE(lookup_becomes("dev-a", "url ws://10.99.0.1:47001/ws"));
  EXPECT_EQ(ask("logs [CV-VIEW] mDNS name removed; device kept (another name still maps to it, or never resolved)"),
            "logs 1");
  peer("remove desk-a");
  EXPECT_TRUE(lookup_becomes("dev-a", "none"));

  // Announcements that make no URL: IPv6 only, no d, d without a value, an
  // empty d. A good one announced after them resolves; they never do.
  peer("add only-v6 47003 fd00::5 dev-v6");
  peer("add no-d 47004 10.99.0.1 -");
  peer("add bare-d 47005 10.99.0.1 =");
  peer("add late 47006 10.99.0.1 dev-late");
  EXPECT_TRUE(lookup_becomes("dev-late", "url ws://10.99.0.1:47006/ws"));
  EXPECT_EQ(ask("lookup dev-v6"), "none");
  EXPECT_EQ(ask("logs [CV-VIEW] mDNS host resolved"), "logs 3");  // desk-a, desk-a2, late
  // Still one browse thread after all of it.
  EXPECT_EQ(ask("threads corvane-mdns"), "threads 1");
}

}  // namespace
}  // namespace reachability_netns_test
