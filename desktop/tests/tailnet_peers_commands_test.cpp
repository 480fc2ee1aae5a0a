// The tailnet peers listing: the row states, and the answer's status for a
// daemon that is missing, signed out or broken. (A probe that answers is
// shown by the namespace test, where devices have reachable addresses.)
#include "corvane_desktop/tailnet_peers_commands.h"

#include <gtest/gtest.h>

#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"

namespace tailnet_peers_commands_test {
namespace {

using corvane_testkit::run_awaitable;
namespace tpc = corvane_desktop::tailnet_peers_commands;
namespace tw = corvane_host_core::tailscale_whois;
namespace td = corvane_viewer_core::tailnet_discovery;
using corvane_core::ip::Address;
using corvane_testkit::FakeLocalApi;
using corvane_testkit::FakeNode;

// Checks the classification by itself, with no daemon and no network, by passing in the probe's
// outcome.
TEST(TailnetPeerRows, Classified) {
  const tpc::ProbeResult answered = td::DiscoveryAnswer{1, "host-1", 8765, "Linux"};
  const tpc::ProbeResult failed = std::unexpected(td::ProbeError::NoAnswer);
  // Varies just the two properties the classification looks at; id, name and address stay the same
  // for each row.
  const auto device = [](std::optional<std::string> os, std::optional<bool> online) {
    return tw::TailnetDevice{"nX", "x", std::move(os), Address::parse("100.100.1.2"), online};
  };
  // The order of the tests matters where several states apply. The system comes first, so a phone
  // is "not-a-host" even if it answered; then offline, which wins over a missing verification;
  // then "verify-here"; and last the probe, where no probe and a failed one both give "not-found".
  const struct {
    const char* what;
    tw::TailnetDevice device;
    bool verified;
    std::optional<tpc::ProbeResult> probe;
    const char* state;
    std::optional<std::string> host;
  } cases[] = {
      {"iOS even online and verified", device("iOS", true), true, answered, "not-a-host", "host-1"},
      {"Android in capitals", device("ANDROID", true), true, std::nullopt, "not-a-host", std::nullopt},
      {"answered", device("linux", true), true, answered, "ready", "host-1"},
      {"online unknown, answered", device(std::nullopt, std::nullopt), true, answered, "ready", "host-1"},
      {"no answer", device("linux", true), true, failed, "not-found", std::nullopt},
      {"not probed", device("linux", true), true, std::nullopt, "not-found", std::nullopt},
      {"not verified here", device("linux", true), false, std::nullopt, "verify-here", std::nullopt},
      {"offline", device("linux", false), true, std::nullopt, "offline", std::nullopt},
      {"offline, not verified", device("linux", false), false, std::nullopt, "offline", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = tpc::TailnetPeerView::classified(c.device, c.verified, c.probe);
    EXPECT_EQ(row.corvane, c.state) << c.what;
    // The id is copied from an answered probe whatever the state, which is why the iOS row carries
    // "host-1" although it is not offered as a host.
    EXPECT_EQ(row.host_device_id, c.host) << c.what;
    EXPECT_EQ(row.online, c.device.online) << c.what;
  }
  // An unknown system and an unknown online state are written as null, not left out or turned into
  // false. Unknown does not count as offline: the answer still makes the row "ready".
  EXPECT_EQ(tpc::TailnetPeerView::classified(device(std::nullopt, std::nullopt), true, answered).to_json().dump(),
            R"({"node_stable_id":"nX","name":"x","os":null,"online":null,"corvane":"ready","host_device_id":"host-1"})");
}

// Takes one home directory through the daemon's states in turn. The peers list is present but
// empty in each answer, so a reader of the JSON always finds an array.
TEST(TailnetPeersListing, TheDaemonsStateIsTheStatus) {
  corvane_testkit::TempHome home;
  EXPECT_EQ(run_awaitable(tpc::get_tailnet_peers()).to_json().dump(), R"({"status":"not-detected","peers":[]})");

  // Created after the first check on purpose: until then the home directory holds no proof file,
  // and that is the "not-detected" case.
  FakeLocalApi api({home.home(), "proof", std::nullopt});
  // A daemon that is signed out gives the same status as one that is absent, whereas the refused
  // request below gives "unavailable".
  api.set_status(R"({"BackendState":"NeedsLogin"})");
  EXPECT_EQ(run_awaitable(tpc::get_tailnet_peers()).to_json().dump(), R"({"status":"not-detected","peers":[]})");
  api.set_mode(FakeLocalApi::Mode::NotFound);
  EXPECT_EQ(run_awaitable(tpc::get_tailnet_peers()).to_json().dump(), R"({"status":"unavailable","peers":[]})");
  api.set_mode(FakeLocalApi::Mode::Normal);
  const FakeNode self{"nSELF", "ws", "ws.ts.net.", "alice@example.com", 42, {"100.100.1.1"}, "linux", true, {}};
  api.set_status(corvane_testkit::fake_status_body(self, {}));
  // This machine is part of the status body but gets no row of its own, so a tailnet with no other
  // device is "ok" with an empty list.
  EXPECT_EQ(run_awaitable(tpc::get_tailnet_peers()).to_json().dump(), R"({"status":"ok","peers":[]})");
}

// Runs the listing twice over the same three devices, first without a pin and then with one, to
// show which rows depend on it.
TEST(TailnetPeersListing, RowsInListOrderWithoutProbesWhenNotVerified) {
  corvane_testkit::TempHome home;
  FakeLocalApi api({home.home(), "proof", std::nullopt});
  const FakeNode self{"nSELF", "ws", "ws.ts.net.", "alice@example.com", 42, {"100.100.1.1"}, "linux", true, {}};
  const FakeNode phone{"nPHONE", "phone", "phone.ts.net.", "alice@example.com", 42, {"100.100.1.3"}, "iOS", true, {}};
  const FakeNode desk{"nDESK", "desk", "desk.ts.net.", "alice@example.com", 42, {"100.100.1.4"}, "linux", false, {}};
  // Has just a LAN address, and neither its system nor its online state is known. It still counts
  // as a possible host, which makes it the one row here that the pin can change.
  const FakeNode lan{"nLAN", "box", "box.ts.net.", "alice@example.com", 42, {"10.0.0.5"}, std::nullopt, std::nullopt, {}};
  api.set_status(corvane_testkit::fake_status_body(self, {phone, desk, lan}));
  // The devices were given as phone, desk, box and come back as box, desk, phone. Without a pin
  // only the box says "verify-here"; the other two are settled by being offline and by being a
  // phone.
  EXPECT_EQ(run_awaitable(tpc::get_tailnet_peers()).to_json().dump(),
            R"({"status":"ok","peers":[)"
            R"({"node_stable_id":"nLAN","name":"box","os":null,"online":null,"corvane":"verify-here","host_device_id":null},)"
            R"({"node_stable_id":"nDESK","name":"desk","os":"linux","online":false,"corvane":"offline","host_device_id":null},)"
            R"({"node_stable_id":"nPHONE","name":"phone","os":"iOS","online":true,"corvane":"not-a-host","host_device_id":null}]})");

  // Verified here: the possible host without a tailnet IPv4 is not found, unprobed.
  ASSERT_TRUE(tw::pin_verified_identity({"nSELF", "alice@example.com", 42, "ws", "", ""}));
  // The pin stored above has the node id and login the daemon reports, so the listing now counts
  // as verified.
  const auto rows = run_awaitable(tpc::get_tailnet_peers());
  ASSERT_EQ(rows.peers.size(), 3u);
  EXPECT_EQ(rows.peers[0].corvane, "not-found");
  EXPECT_EQ(rows.peers[1].corvane, "offline");
  EXPECT_EQ(rows.peers[2].corvane, "not-a-host");
}

}  // namespace
}  // namespace tailnet_peers_commands_test
