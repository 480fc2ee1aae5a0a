// The one-click tailnet connect over a scripted table of operations: every
// failure text in its place, the already-paired shortcut, the checks after
// the pairing, and what reaches the roster.
#include "corvane_desktop/tailnet_connect_commands.h"

#include <gtest/gtest.h>

#include "corvane_core/base64.h"
#include "corvane_core/rosters.h"
#include "corvane_testkit/fake_tailnet_connect_ops.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_viewer_core/control.h"

namespace tailnet_connect_commands_test {
namespace {

using corvane_testkit::run_awaitable;
namespace tc = corvane_desktop::tailnet_connect_commands;
namespace tw = corvane_host_core::tailscale_whois;
namespace td = corvane_viewer_core::tailnet_discovery;
namespace tp = corvane_viewer_core::tailnet_pair;
namespace storage = corvane_core::storage;
using corvane_core::ip::Address;
using Result = std::expected<tc::TailnetConnectTarget, std::string>;

// Builds a key of n equal bytes, so key(7) and key(5) are easy to tell apart in the roster. The
// default of 32 is the length the pairing accepts; key(7, 31) is used below to show that one byte
// less is refused.
std::vector<std::uint8_t> key(std::uint8_t fill, std::size_t n = 32) { return std::vector<std::uint8_t>(n, fill); }

// Fixture whose defaults describe one complete, successful pairing. A test overwrites just the
// scripted answers it cares about, so a refusal can be traced to that one change.
class ConnectCore : public ::testing::Test {
 protected:
  // Refills the five answer lists and nothing else. Tests call it again in mid-run to get back to
  // the good script, but ops.calls, ops.confirms and the stored roster carry over unless the test
  // clears them itself. Each list holds one answer even though a full pairing asks for status, pin
  // and whois twice; the single answer serves both times.
  void SetUp() override {
    ops.statuses = {tc::StatusResult(std::pair(self, std::vector{device}))};
    ops.pins = {pin};
    // The answer's port, 8765, is the one that goes into the endpoint, while the probe itself is
    // sent to 47823. The id "host-1" must come back unchanged in the pairing answer.
    ops.probes = {td::DiscoveryAnswer{1, "host-1", 8765, "Linux"}};
    ops.whoises = {host_peer};
    ops.pairs = {tp::PairingInit{"host-1", "Host Box", "Linux", key(7)}};
  }
  // Runs the whole coroutine to its end before returning, so ops.calls and the roster can be read
  // right after it.
  Result connect(std::string node = "nHOST") { return run_awaitable(tc::connect_core(ops, std::move(node), viewer)); }
  // Reads the hosts back from storage, so the tests check what was persisted and not just what
  // connect_core answered.
  std::vector<storage::PairedClient> roster() const { return storage::load_paired_hosts(); }

  // Declared first, so the private state directory exists before the other members and outlives
  // them. The test framework builds a new fixture for each test, which gives each one an empty
  // roster to start from.
  corvane_testkit::TempStateDir state;
  tw::SelfIdentity self{"nVIEW", "alice@example.com", 42, "viewer-box", "example.com", "tail1234.ts.net"};
  // Has the same node id and login as self. If either the pin is absent or its login differs, the
  // connect ends with VERIFY_FIRST before any device is looked at.
  tw::PinnedIdentity pin{"nVIEW", "alice@example.com"};
  tw::TailnetDevice device{"nHOST", "host-box", "linux", Address::parse("100.100.1.1"), true};
  // Agrees with device in its stable id and with self in its login, and has neither tags nor
  // primary routes. The failure cases copy it and break one of these properties at a time.
  tw::TailnetPeer host_peer{"nHOST", "host-box.tail1234.ts.net.", "alice@example.com", "", {}, {}, {"100.100.1.1/32"},
                            {"100.100.1.1/32"}, std::nullopt, 42, true};
  tc::ViewerSelf viewer{"viewer-1", key(9), "viewer-box"};
  corvane_testkit::FakeTailnetConnectOps ops;
};

// The full path: two identity checks, discovery, whois, the pairing exchange, and then the
// identity and whois checks once more before anything is stored.
TEST_F(ConnectCore, PairsAndStoresTheHostWithItsTailnetUrl) {
  corvane_testkit::LogCapture logs;
  const auto result = connect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (tc::TailnetConnectTarget{"host-1", "ws://100.100.1.1:8765/ws", true}));
  EXPECT_EQ(result->to_json().dump(), R"({"host_device_id":"host-1","endpoint":"ws://100.100.1.1:8765/ws","newly_paired":true})");
  // The order is part of the contract. The whois comes before the pair call, so an unsuitable peer
  // is never sent the viewer's key, and the last three calls repeat the checks so that a change
  // during the pairing is caught before the roster is written.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"status", "pin", "probe 100.100.1.1:47823", "whois 100.100.1.1:8765",
                                                 "pair ws://100.100.1.1:8765/ws", "status", "pin",
                                                 "whois 100.100.1.1:8765"}));
  ASSERT_EQ(ops.confirms.size(), 1u);
  // The confirm carries the viewer's id, raw key and name together with its tailnet node id and
  // login. It is compared with the output of the real builder, so the test does not fix the
  // message layout a second time.
  EXPECT_EQ(ops.confirms[0], corvane_viewer_core::control::build_tailnet_pairing_confirm(
                                 "viewer-1", key(9), "viewer-box", "nVIEW", "alice@example.com"));
  const auto hosts = roster();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].user_id, "host-1");
  EXPECT_EQ(hosts[0].public_key, corvane_core::base64::encode(key(7)));
  // The name comes from the pairing answer, not from the tailnet device list, where the same
  // machine is called "host-box".
  EXPECT_EQ(hosts[0].name, "Host Box");
  EXPECT_EQ(hosts[0].origin, storage::PairingOrigin::Tailnet);
  EXPECT_EQ(hosts[0].status, "active");
  EXPECT_EQ(hosts[0].tailscale_url, "ws://100.100.1.1:8765/ws");
  EXPECT_EQ(*logs.find("[CV-VIEW] paired over Tailscale (both ends verified, same login)")->field("host"), "host-1");
}

// A host that is already in the roster and active keeps its key, name and origin; the connect
// refreshes its tailnet URL and reports newly_paired as false.
TEST_F(ConnectCore, AnAlreadyPairedHostOnlyGetsItsEndpoint) {
  ASSERT_TRUE(storage::add_paired_host_with_origin("host-1", corvane_core::base64::encode(key(5)), "Old Name",
                                                   storage::PairingOrigin::Code));
  EXPECT_EQ(connect(), Result(tc::TailnetConnectTarget{"host-1", "ws://100.100.1.1:8765/ws", false}));
  // The shortcut is taken after the whois, not before it, so even a known host must still pass the
  // same-login check. No pair call and no second round of checks follow.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"status", "pin", "probe 100.100.1.1:47823", "whois 100.100.1.1:8765"}));
  const auto hosts = roster();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "Old Name");
  EXPECT_EQ(hosts[0].origin, storage::PairingOrigin::Code);
  EXPECT_EQ(hosts[0].tailscale_url, "ws://100.100.1.1:8765/ws");

  // Not active: the pairing runs again.
  ASSERT_TRUE(storage::set_paired_host_status("host-1", "unpaired"));
  ops.calls.clear();
  EXPECT_EQ(connect(), Result(tc::TailnetConnectTarget{"host-1", "ws://100.100.1.1:8765/ws", true}));
  // Confirms add up over both connects, so a count of one shows that the first connect sent none
  // and the second sent its own.
  EXPECT_EQ(ops.confirms.size(), 1u);
  EXPECT_EQ(roster()[0].status, "active");
  // Pairing again replaces the origin: the row that began as Code is now Tailnet, and active
  // again.
  EXPECT_EQ(roster()[0].origin, storage::PairingOrigin::Tailnet);
}

// Each case changes the good script in one respect and names the text that must come back.
// VERIFY_FIRST concerns this machine, E1 to E3 the device before the pairing, E4 a missing pairing
// answer, and E5 a bad answer or a peer that changed afterwards.
TEST_F(ConnectCore, EveryFailureTextInItsPlace) {
  const auto unexpected = [](std::string_view text) { return Result(std::unexpected(std::string(text))); };
  tw::TailnetDevice no_ipv4 = device;
  no_ipv4.ipv4.reset();
  tw::TailnetPeer bob = host_peer;
  bob.login_name = "bob@example.com";
  tw::TailnetPeer tagged = host_peer;
  tagged.tags = {"tag:server"};
  tw::TailnetPeer routes = host_peer;
  routes.primary_routes = {"192.168.1.0/24"};
  // The same address now belongs to another node. As the first whois answer this gives E3; as the
  // second, after host_peer, it gives E5, because by then the pairing has already taken place.
  tw::TailnetPeer moved = host_peer;
  moved.stable_id = "nOTHER";
  const auto init = [](std::string id, std::vector<std::uint8_t> k, std::string name = "Host Box") {
    return tp::PairingInit{std::move(id), std::move(name), "Linux", std::move(k)};
  };
  using Ops = corvane_testkit::FakeTailnetConnectOps;
  // A list with two answers scripts the check before the pairing and the one after it. For
  // example, pins = {pin, nullopt} passes the first check and fails the second with VERIFY_FIRST.
  const struct {
    const char* what;
    std::function<void(Ops&)> script;
    std::string node = "nHOST";
    Result result;
  } cases[] = {
      {"status unreadable", [](Ops& o) { o.statuses = {std::unexpected(tw::WhoisError{})}; }, "nHOST",
       unexpected(tc::VERIFY_FIRST)},
      {"no pin", [](Ops& o) { o.pins = {std::nullopt}; }, "nHOST", unexpected(tc::VERIFY_FIRST)},
      {"stale pin", [](Ops& o) { o.pins = {tw::PinnedIdentity{"nVIEW", "old@example.com"}}; }, "nHOST",
       unexpected(tc::VERIFY_FIRST)},
      {"E1 no such device", [](Ops&) {}, "nGONE", unexpected(tc::E1)},
      {"E2 no tailnet IPv4",
       [&](Ops& o) { o.statuses = {tc::StatusResult(std::pair(self, std::vector{no_ipv4}))}; }, "nHOST",
       unexpected(tc::E2)},
      {"E2 no answer", [](Ops& o) { o.probes = {std::unexpected(td::ProbeError::NoAnswer)}; }, "nHOST",
       unexpected(tc::E2)},
      {"E3 whois fails", [](Ops& o) { o.whoises = {std::unexpected(tw::WhoisError{})}; }, "nHOST", unexpected(tc::E3)},
      {"E3 another login", [&](Ops& o) { o.whoises = {bob}; }, "nHOST", unexpected(tc::E3)},
      {"E3 tagged", [&](Ops& o) { o.whoises = {tagged}; }, "nHOST", unexpected(tc::E3)},
      {"E3 routes", [&](Ops& o) { o.whoises = {routes}; }, "nHOST", unexpected(tc::E3)},
      {"E3 another node at the address", [&](Ops& o) { o.whoises = {moved}; }, "nHOST", unexpected(tc::E3)},
      {"E4 no pairing answer", [](Ops& o) { o.pairs = {std::unexpected(tp::TailnetPairError::NoAnswer)}; }, "nHOST",
       unexpected(tc::E4)},
      {"E5 another device id", [&](Ops& o) { o.pairs = {init("host-2", key(7))}; }, "nHOST", unexpected(tc::E5)},
      {"E5 a 31-byte key", [&](Ops& o) { o.pairs = {init("host-1", key(7, 31))}; }, "nHOST", unexpected(tc::E5)},
      {"E5 this viewer's own id",
       [&](Ops& o) {
         // Probe and pairing answer both say "viewer-1", so the two ids agree and the refusal can
         // come just from the id being the viewer's own.
         o.probes = {td::DiscoveryAnswer{1, "viewer-1", 8765, "Linux"}};
         o.pairs = {init("viewer-1", key(7))};
       },
       "nHOST", unexpected(tc::E5)},
      {"E5 the node changed between the two whois", [&](Ops& o) { o.whoises = {host_peer, moved}; }, "nHOST",
       unexpected(tc::E5)},
      {"E5 the second whois fails",
       [&](Ops& o) { o.whoises = {host_peer, std::unexpected(tw::WhoisError{})}; }, "nHOST", unexpected(tc::E5)},
      {"E5 the login changed between the two whois", [&](Ops& o) { o.whoises = {host_peer, bob}; }, "nHOST",
       unexpected(tc::E5)},
      {"this machine unverified after the pairing", [&](Ops& o) { o.pins = {pin, std::nullopt}; }, "nHOST",
       unexpected(tc::VERIFY_FIRST)},
  };
  for (const auto& c : cases) {
    // Undoes the previous case's script. Without it a failing answer would stay in place and the
    // next case would stop too early.
    SetUp();
    ops.calls.clear();
    ops.confirms.clear();
    c.script(ops);
    EXPECT_EQ(connect(c.node), c.result) << c.what;
    // The cases share one state directory, so a row stored by one of them would also show up in
    // those that follow.
    EXPECT_TRUE(roster().empty()) << c.what;  // nothing is stored on any failure
  }
}

// Checks what the returned texts leave out: how far the calls went and which reason was logged for
// each refusal.
TEST_F(ConnectCore, NoProbeWithoutAnAddressAndLoggedRefusals) {
  tw::TailnetDevice no_ipv4 = device;
  no_ipv4.ipv4.reset();
  ops.statuses = {tc::StatusResult(std::pair(self, std::vector{no_ipv4}))};
  EXPECT_EQ(connect().error(), tc::E2);
  // With no IPv4 there is no address to probe, so the calls end after the two identity reads. The
  // user sees the same E2 as for a probe without an answer.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"status", "pin"}));

  SetUp();
  tw::TailnetPeer bob = host_peer;
  bob.login_name = "bob@example.com";
  ops.whoises = {bob};
  // Stays in scope to the end of the test, so it also collects the log lines of the two later
  // refusals.
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(connect().error(), tc::E3);
  EXPECT_EQ(*logs.find("[CV-VIEW] tailnet connect refused before pairing")->field("why"),
            "tailnet peer is not signed in to the same Tailscale login");
  EXPECT_EQ(ops.confirms.size(), 0u);  // nothing was sent to it

  SetUp();
  // Closed gives the same E4 text as NoAnswer; the difference between them is kept in the log's
  // error field.
  ops.pairs = {std::unexpected(tp::TailnetPairError::Closed)};
  EXPECT_EQ(connect().error(), tc::E4);
  EXPECT_EQ(*logs.find("[CV-VIEW] tailnet pairing got no MSG_PAIRING_INIT")->field("error"),
            "the other device closed the connection");

  SetUp();
  // The login is right for the check before the pairing and wrong for the one after it, so the
  // pairing answer arrives but is not stored.
  ops.whoises = {host_peer, bob};
  EXPECT_EQ(connect().error(), tc::E5);
  EXPECT_TRUE(logs.contains(
      "[CV-VIEW] tailnet pairing: the peer changed between the pairing and the persist — nothing pinned"));
}

// When the pairing answer has no name, the stored name falls back to that of the tailnet device,
// so the roster row is not left blank.
TEST_F(ConnectCore, AnEmptyHostNameStoresTheDevicesName) {
  ops.pairs = {tp::PairingInit{"host-1", "", "Linux", key(7)}};
  ASSERT_TRUE(connect());
  EXPECT_EQ(roster()[0].name, "host-box");
}

TEST(ConnectHelpers, UrlNameAndPossibleHosts) {
  EXPECT_EQ(tc::tailnet_url(*Address::parse("100.64.0.7"), 41641), "ws://100.64.0.7:41641/ws");
  EXPECT_EQ(tc::viewer_name(""), "Corvane Desktop");
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD, so the
  // name can be put in JSON.
  EXPECT_EQ(tc::viewer_name("desk\xff"), "desk\xef\xbf\xbd");
  // Only iOS and Android are ruled out, in any letter case. The text is not trimmed, so " ios"
  // still counts as a possible host, and so does an empty or missing system name: a device is left
  // out when it is known to be unsuitable, not when it is unknown.
  const struct {
    std::optional<std::string> os;
    bool host;
  } cases[] = {{"iOS", false}, {"android", false}, {"ANDROID", false}, {"linux", true}, {"", true},
               {std::nullopt, true}, {" ios", true}, {"macOS", true}, {"windows", true}};
  for (const auto& c : cases) EXPECT_EQ(tc::can_host(c.os), c.host) << c.os.value_or("(none)");
}

}  // namespace
}  // namespace tailnet_connect_commands_test
