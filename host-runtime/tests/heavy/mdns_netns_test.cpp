// The host's mDNS advertisement on a real network, seen by an independent
// mDNS stack: namespaces "a" (the host: 169.254.7.1/16 first, then
// 192.0.2.1/24, default route via 192.0.2.2) and "b" (192.0.2.2/24, the
// browser, python3-zeroconf) joined by a veth pair. The advertiser runs in a
// (corvane-host-mdns-probe, driven line by line) on either backend of the
// one mDNS daemon: the embedded responder, or a client of an avahi-daemon
// run in a on a private system bus (its own /run/avahi-daemon through
// unshare -m and a tmpfs).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"

namespace mdns_netns_test {
namespace {

using corvane_testkit::BackgroundChild;
using corvane_testkit::run_child;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives an advertising probe in one network namespace and watches it from a browser in another,
// changing addresses and routes in between to force each transition. Every step is checked from
// both ends: the probe answers questions about its own log, and the browser prints what it
// resolved or lost. Each child's output is a stream that is consumed as it is read, so the waits
// must follow the order of the events. The same scenario runs for both backends; they differ only
// in what is started beforehand.
constexpr const char* kIp = "/usr/sbin/ip";
constexpr std::string_view kDevice = "3f2a9c1e-7b6d-4c3a-9e1f-0a1b2c3d4e5f";
// The instance label joins the name given to the probe, without its ".local", to the first eight
// characters of the device id.
const std::string kFullname = "Studio-3f2a9c1e._corvane._tcp.local.";

// Browses "_corvane._tcp.local." and prints "info {json}" for every added or
// updated instance (resolved) and "removed <name>".
constexpr const char* kBrowser = R"(
import json, sys
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
zc = Zeroconf(interfaces=["192.0.2.2"], ip_version=IPVersion.V4Only)
def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        print("removed " + name, flush=True)
        return
    info = zeroconf.get_service_info(service_type, name, 3000)
    if info is None:
        print("unresolved " + name, flush=True)
        return
    txt = {k.decode(): (None if v is None else v.decode()) for k, v in info.properties.items()}
    print("info " + json.dumps({"name": name, "server": info.server, "addresses": sorted(info.parsed_addresses()),
                                "port": info.port, "txt": txt}), flush=True)
browser = ServiceBrowser(zc, "_corvane._tcp.local.", handlers=[on_change])
print("ready", flush=True)
sys.stdin.read()
zc.close()
)";

// Owns the namespaces and the child processes of one test. For the system daemon,
// start_system_daemon must run before scenario, since start_probe passes on the bus address only
// if the bus already exists.
class MdnsAdvertise : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
    // The process id keeps the namespace names of test processes running at the same time apart.
    const std::string tag = std::to_string(::getpid());
    a_ = "cvmdns-a" + tag;
    b_ = "cvmdns-b" + tag;
    for (const auto& ns : {a_, b_}) ip({"netns", "add", ns});
    // TearDown runs even when SetUp stops early, and this tells it whether there are namespaces to
    // delete.
    made_ = true;
    ip({"-n", a_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1", "netns", b_});
    // The link-local address goes on first so that simply taking the interface's first address
    // would give the wrong answer; the scenario expects 192.0.2.1.
    ip({"-n", a_, "addr", "add", "169.254.7.1/16", "dev", "eth0"});
    ip({"-n", a_, "addr", "add", "192.0.2.1/24", "dev", "eth0"});
    ip({"-n", b_, "addr", "add", "192.0.2.2/24", "dev", "eth1"});
    for (const auto& ns : {a_, b_}) ip({"-n", ns, "link", "set", "lo", "up"});
    ip({"-n", a_, "link", "set", "eth0", "up"});
    ip({"-n", b_, "link", "set", "eth1", "up"});
    ip({"-n", a_, "route", "add", "default", "via", "192.0.2.2"});
  }

  // Lets go of the children before the bus they talk to, and of everything before the namespaces.
  // The deletions ignore their exit codes, so a failure on the first does not keep the second from
  // being tried.
  void TearDown() override {
    probe_.reset();
    browser_.reset();
    avahi_.reset();
    bus_.reset();
    if (!made_) return;
    for (const auto& ns : {a_, b_}) run_child({kIp, "netns", "del", ns});
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    const auto r = run_child(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Runs the command through env, which takes NAME=value arguments ahead of the program. With an
  // empty list env simply starts the program.
  std::unique_ptr<BackgroundChild> in_ns(const std::string& ns, std::vector<std::string> argv,
                                         std::vector<std::string> env = {}) {
    std::vector<std::string> full = {kIp, "netns", "exec", ns, "/usr/bin/env"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<BackgroundChild>(full);
  }

  // An avahi-daemon in a on a private system bus, its runtime folder a
  // tmpfs of its own mount namespace.
  void start_system_daemon() {
    bus_ = corvane_testkit::PrivateBus::start();
    const auto conf = dir_.path() / "avahi-daemon.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(conf) << "[server]\nhost-name=cvmdns" << ::getpid()
                        << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\nenable-dbus=yes\n"
                           "[wide-area]\nenable-wide-area=no\n"
                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // The private mount namespace keeps the tmpfs from covering the machine's own
    // /run/avahi-daemon. The shell receives the configuration path as $0, exec replaces it with
    // the daemon, and 2>&1 puts the log on the output read below.
    avahi_ = in_ns(a_,
                   {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                    "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                    "exec /usr/sbin/avahi-daemon --no-drop-root --no-chroot -f \"$0\" 2>&1",
                    conf.string()},
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()});
    for (;;) {
      // The 20 s apply to each line, not to the whole start.
      auto line = avahi_->read_line(20s);
      ASSERT_TRUE(line) << "avahi-daemon did not start";
      if (line->find("Server startup complete") != std::string::npos) break;
    }
  }

  void start_probe(const std::string& backend) {
    std::vector<std::string> env = {"CORVANE_MDNS_BACKEND=" + backend};
    if (bus_) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address());
    probe_ = in_ns(a_, {corvane_testkit::test_program("corvane-host-mdns-probe").string()}, env);
  }

  // Sends one command and skips other output until a line starting with "= ", so "= ok" comes back
  // as "ok". Silence gives a text that matches no expected answer, which makes the caller's
  // comparison fail.
  std::string ask(const std::string& line) {
    probe_->write_stdin(line + "\n");
    for (;;) {
      auto got = probe_->read_line(20s);
      if (!got) return "<no answer>";
      if (got->starts_with("= ")) return got->substr(2);
    }
  }

  void start_browser() {
    browser_ = in_ns(b_, {corvane_testkit::python(), "-c", kBrowser});
    // The script prints "ready" only after its browser object exists, so the probe starts with
    // someone already listening.
    ASSERT_EQ(browser_->read_line(20s), "ready");
  }

  // Reads the browser until an info line for the instance satisfies `want`.
  std::optional<json> info_until(const std::function<bool(const json&)>& want) {
    // Checked only between lines. A read begun just before the deadline can wait another 30 s, so
    // the worst case is nearly a minute.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = browser_->read_line(30s);
      if (!line) break;
      if (!line->starts_with("info ")) continue;
      auto j = json::parse(line->substr(5));
      if (j["name"] == kFullname && want(j)) return j;
    }
    return std::nullopt;
  }

  // Reads the same stream as info_until and drops the info lines it passes, so a later info_until
  // sees only what was printed after the removal.
  bool removed_seen() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = browser_->read_line(30s);
      if (!line) return false;
      if (*line == "removed " + kFullname) return true;
    }
    return false;
  }

  static bool has(const json& addresses, const std::string& ip) {
    for (const auto& a : addresses) {
      if (a == ip) return true;
    }
    return false;
  }

  // What both backends must do: announce, move, withdraw, announce again.
  void scenario(const std::string& backend) {
    start_browser();
    start_probe(backend);
    // Polled, because the backend need not be up as soon as the process is; the start command
    // waits until the expected one is reported.
    ASSERT_TRUE(corvane_testkit::eventually([&] { return ask("backend") == "backend " + backend; }, 20s));
    ASSERT_EQ(ask("start " + std::string(kDevice) + " Studio.local 47001 1"), "ok");

    auto seen = info_until([](const json& j) { return has(j["addresses"], "192.0.2.1"); });
    ASSERT_TRUE(seen) << "the announcement was not seen";
    EXPECT_EQ((*seen)["server"], "Studio-3f2a9c1e.local.");
    EXPECT_EQ((*seen)["port"], 47001);
    // Compares the whole TXT record, so an extra key fails as well as a wrong value.
    EXPECT_EQ((*seen)["txt"], (json{{"d", std::string(kDevice)}, {"v", "1"}}));
    // "logs" answers with how many log lines match the given text, "last" with the full text of
    // the latest one.
    EXPECT_EQ(ask("logs [CV-HOST] mDNS _corvane._tcp advertised"), "logs 1");
    EXPECT_EQ(ask("last [CV-HOST] mDNS instance label"), "last [CV-HOST] mDNS instance label instance=Studio-3f2a9c1e");

    // The address moves: re-advertised, the browser resolves the new one.
    ip({"-n", a_, "addr", "add", "192.0.2.3/24", "dev", "eth0"});
    ip({"-n", a_, "route", "replace", "default", "via", "192.0.2.2", "src", "192.0.2.3"});
    const std::string moved = "[CV-HOST] mDNS re-advertised ipv4=192.0.2.3";
    ASSERT_TRUE(corvane_testkit::eventually([&] { return ask("logs " + moved) == "logs 1"; }, 20s));
    EXPECT_EQ(ask("last " + moved), "last " + moved + " from=192.0.2.1 ipv4=192.0.2.3 port=47001");
    EXPECT_TRUE(info_until([](const json& j) { return has(j["addresses"], "192.0.2.3"); }))
        << "the moved announcement was not seen";

    // No default route and only a link-local address left to choose:
    // withdrawn once, and the browser sees the removal.
    ip({"-n", a_, "route", "del", "default"});
    // The escaped bytes are a UTF-8 dash and must equal the probe's log text exactly, since this
    // string is what the log is searched for.
    const std::string withdrawn =
        "[CV-HOST] mDNS withdrawn \xe2\x80\x94 no LAN IPv4 (offline / tunnel-only); retrying every 1s";
    ASSERT_TRUE(corvane_testkit::eventually([&] { return ask("logs " + withdrawn) == "logs 1"; }, 20s));
    // The logged ip is the address that was being advertised until now, not one found by the
    // retry.
    EXPECT_EQ(ask("last " + withdrawn), "last " + withdrawn + " ip=192.0.2.3");
    EXPECT_TRUE(removed_seen()) << "the withdrawal was not seen";

    // The route back: advertised again (nothing was held).
    ip({"-n", a_, "route", "add", "default", "via", "192.0.2.2", "src", "192.0.2.3"});
    // The count runs over the whole life of the probe: 1 from the first start, 2 now. Coming back
    // is logged as a new advertisement, not as a move, so the count for the move is still 1 at the
    // end.
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return ask("logs [CV-HOST] mDNS _corvane._tcp advertised") == "logs 2"; }, 20s));
    EXPECT_TRUE(info_until([](const json& j) { return has(j["addresses"], "192.0.2.3"); }));
    EXPECT_EQ(ask("logs " + withdrawn), "logs 1") << "one withdrawn line, then silence";
    EXPECT_EQ(ask("logs " + moved), "logs 1");
  }

  corvane_testkit::TempDir dir_;
  std::string a_, b_;
  bool made_ = false;
  std::unique_ptr<corvane_testkit::PrivateBus> bus_;
  std::unique_ptr<BackgroundChild> avahi_;
  std::unique_ptr<BackgroundChild> probe_;
  std::unique_ptr<BackgroundChild> browser_;
};

TEST_F(MdnsAdvertise, TheEmbeddedResponderAnnouncesMovesAndWithdraws) { scenario("avahi-core"); }

TEST_F(MdnsAdvertise, AClientOfTheSystemDaemonAnnouncesMovesAndWithdraws) {
  // Must come first: it creates the bus whose address the probe is given in its environment.
  start_system_daemon();
  scenario("avahi-client");
}

}  // namespace
}  // namespace mdns_netns_test
