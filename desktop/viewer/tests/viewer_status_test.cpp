// The viewer status snapshot: a fresh process's JSON, the paired hosts it
// lists from the roster, the presence store and the mDNS table, and the
// fields it recomputes from the slot's statics; the status setters.
#include <gtest/gtest.h>

#include "corvane_core/crypto.h"
#include "corvane_core/rosters.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_testkit/golden.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"

namespace viewer_status_test {
namespace {

using namespace corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
namespace rc = corvane_desktop::relay_control;
namespace mb = corvane_desktop::mdns_browse;
namespace cd = corvane_desktop::connection_diagnostics;
using corvane_viewer_core::device_list::DevInfo;

constexpr std::string_view KEY_A = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes
// One byte short of a key: 44 base64 characters with two pads instead of one. A record carrying it
// is still listed, but its view has no fingerprint.
constexpr std::string_view KEY_31 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";  // 31 bytes

// The check is EXPECT because a gtest ASSERT returns without a value and so can't be used in a
// function that returns a string. On failure the caller gets an empty string and the test carries
// on, already marked as failed.
std::string compact(const Json& j) {
  auto text = corvane_core::json::dump_compact(j);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

class ViewerStatusTest : public ::testing::Test {
 protected:
  // The slot and the current app belong to the process, not to the fixture, so both are put back
  // here. gtest destroys the fixture's members after TearDown, so the current app is already
  // cleared when app_ is released.
  void TearDown() override {
    corvane_testkit::reset_viewer_slot();
    corvane_desktop::app::set_current(nullptr);
  }

  corvane_testkit::TempStateDir state_;
  corvane_testkit::TempDir data_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
  // Has to stay below main_ and data_: members are initialised in declaration order and this
  // initialiser uses both. Destruction runs the other way round, so this reference to the app goes
  // before the temporary directory.
  std::shared_ptr<corvane_desktop::app::App> app_ = corvane_testkit::headless_app(main_, data_.path() / "app");
};

// The slot as a fresh process has it. The test reads the statics as it
// finds them: run on its own (as ctest runs every case) that is the first
// snapshot of a process.
TEST_F(ViewerStatusTest, AFreshSnapshotEqualsTheGoldenJson) {
  const ViewerStatus s = get_viewer_status();
  // The golden file ends with a newline, which the compact dump does not supply, hence the one
  // appended here.
  corvane_testkit::expect_matches_golden("desktop/viewer/tests/golden/viewer_status_fresh.json", compact(s.to_json()) + "\n");
  EXPECT_EQ(s.connection_reason, "Not connected");
  EXPECT_TRUE(s.clipboard_auto_sync);
  EXPECT_TRUE(s.diagnostics_text.ends_with("Streaming since: not streaming\n")) << s.diagnostics_text;
}

// Builds a pairing that counts as active, with a full-length key and the Code origin. A test then
// overrides just the fields its case is about, such as status, blocked or origin.
storage::PairedClient record(std::string id, std::string name, std::int64_t paired_at) {
  storage::PairedClient r;
  r.user_id = std::move(id);
  r.name = std::move(name);
  r.paired_at = paired_at;
  r.public_key = std::string(KEY_A);
  r.origin = storage::PairingOrigin::Code;
  return r;
}

// Writes the roster as JSON directly under the storage key, so the records land as given, without
// passing through the pairing functions. A failing ASSERT leaves this helper and not the calling
// test, which goes on with whatever is stored.
void save_roster(const std::vector<storage::PairedClient>& roster) {
  auto text = storage::paired_roster_to_json(roster);
  ASSERT_TRUE(text);
  ASSERT_TRUE(storage::write_state(storage::PAIRED_HOSTS_KEY, *text));
}

TEST_F(ViewerStatusTest, PairedHostsFromTheRosterThePresenceStoreAndTheMdnsTable) {
  auto a = record("dev-a", "", 100);  // listed under its id
  a.mac = "aa:bb:cc:dd:ee:ff";
  a.lan_url = "ws://10.1.1.1:7070/ws";
  a.nickname = "Desk";
  a.public_key = std::string(KEY_31);
  a.origin = storage::PairingOrigin::Qr;
  auto gone = record("dev-gone", "Old", 50);
  gone.status = "unpaired";
  auto blocked = record("dev-blocked", "Blocked", 60);
  blocked.blocked = true;
  // These two names differ in case and surrounding blanks, yet the view has one row for them,
  // dev-studio-2, the one paired later (20 against 10). The shared key is not what merges them,
  // since dev-blocked has the same key and keeps its own row. With dev-gone left out as unpaired,
  // five records give three rows.
  auto studio_old = record("dev-studio-1", " Studio ", 10);
  auto studio_new = record("dev-studio-2", "studio", 20);
  studio_new.origin = storage::PairingOrigin::Tailnet;
  save_roster({a, gone, blocked, studio_old, studio_new});
  // Kept to compare at the end: composing a status may overlay fresher data on the view, but it
  // must leave the stored roster byte for byte as it was.
  const std::string stored = state_.read_raw("paired-hosts");

  std::uint64_t now = 1000;
  // The store's clock reads the local variable by reference, so assigning to now ages the snapshot
  // without any waiting. The snapshot below is stored at 1000 and its age counts from there.
  rc::PresenceStore presence([&] { return now; });
  DevInfo d;
  d.device_id = "dev-a";
  d.name = "A";
  d.platform = "Linux";
  d.online = true;
  d.wakeable = true;
  d.power_state = "awake";
  d.host_version = "0.0.103+abc";
  d.readiness = std::vector<corvane_proto::readiness::ReadinessCheck>{
      {"power", 1, corvane_proto::readiness::ReadinessState::Ok, "on mains", ""}};
  d.inventory = corvane_proto::HostInventory{"Debian", "12", "Box", "x86_64", "0.0.103", "abc", "desktop-app",
                                             "/opt/corvane", "idle", "", 1};
  presence.store_presence_snapshot({d});

  mb::Discovered discovered;
  // Built once and composed three times. The last composition shows a URL that entered the
  // discovered table after this line, so the sources have to reflect later changes to the table
  // rather than freeze its contents.
  const StatusSources sources{discovered, presence};

  // The limit is inclusive: at an age of 120 s the presence fields are still shown, and at 121 s
  // they are dropped. Testing both sides pins the comparison as well as the number.
  now = 1000 + 120;  // still fresh
  ViewerStatus s = compose_viewer_status(sources);
  Json hosts = Json::array();
  for (const auto& h : s.paired_hosts) hosts.push_back(h.to_json());
  corvane_testkit::expect_matches_golden("desktop/viewer/tests/golden/viewer_status_hosts.json", compact(hosts) + "\n");
  ASSERT_EQ(s.paired_hosts.size(), 3u);
  EXPECT_EQ(s.paired_hosts[0].name, "dev-a");
  EXPECT_EQ(s.paired_hosts[0].key_fingerprint, std::nullopt);  // 31 bytes
  EXPECT_EQ(s.paired_hosts[1].device_id, "dev-blocked");
  EXPECT_EQ(s.paired_hosts[2].device_id, "dev-studio-2");
  EXPECT_EQ(s.paired_hosts[2].key_fingerprint, storage::key_fingerprint(KEY_A));
  EXPECT_NE(s.diagnostics_text.find("\nPaired hosts: 3 active\n"), std::string::npos) << s.diagnostics_text;

  // 121 s old: the presence fields are gone, the platform stays.
  now = 1000 + 121;
  s = compose_viewer_status(sources);
  // A reference into s, valid only until s is assigned again below; the checks after that index
  // the new snapshot instead.
  const ViewerHostView& stale = s.paired_hosts[0];
  EXPECT_EQ(stale.online, std::nullopt);
  EXPECT_EQ(stale.power_state, std::nullopt);
  EXPECT_EQ(stale.wakeable, std::nullopt);
  EXPECT_EQ(stale.host_version, std::nullopt);
  EXPECT_EQ(stale.inventory, std::nullopt);
  EXPECT_TRUE(stale.readiness.empty());
  EXPECT_EQ(stale.platform, "Linux");
  EXPECT_EQ(stale.lan_url, "ws://10.1.1.1:7070/ws");

  // A URL the browse found replaces the stored one in the view only.
  {
    mb::BrowseState browse;
    corvane_core::platform::mdns::ServiceResolved found;
    found.fullname = "A._corvane._tcp.local";
    found.port = 7171;
    found.addresses = {*corvane_core::ip::Address::parse("192.168.7.9")};
    found.txt = {{"d", std::string("dev-a")}};
    mb::handle_event(browse, discovered, found);
  }
  s = compose_viewer_status(sources);
  EXPECT_EQ(s.paired_hosts[0].lan_url, "ws://192.168.7.9:7171/ws");
  EXPECT_EQ(s.paired_hosts[1].lan_url, std::nullopt);
  EXPECT_EQ(state_.read_raw("paired-hosts"), stored);
}

TEST_F(ViewerStatusTest, TransferAvailableNeedsALiveSessionAndBothFileBits) {
  mb::Discovered discovered;
  rc::PresenceStore presence([] { return std::uint64_t{0}; });
  struct Case {
    bool live;
    std::uint8_t caps;
    bool available;
  };
  // Each of 0x02 and 0x04 alone is too little and 0x06 is both. 0xFF has further bits set and must
  // pass too, so the rule is that both bits are present, not that the value equals 0x06. The last
  // case has the bits but no live session.
  for (const Case c : {Case{true, 0x00, false}, Case{true, 0x02, false}, Case{true, 0x04, false},
                       Case{true, 0x06, true}, Case{true, 0xFF, true}, Case{false, 0x06, false}}) {
    const auto s = compose_viewer_status({discovered, presence, c.live, c.caps});
    // The cast to int matters for the failure text: a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(s.transfer_available, c.available) << c.live << " " << int(c.caps);
  }
}

// The command reads the viewer's file session flags as the file module
// publishes them, and goes back to unavailable once the session ends.
TEST_F(ViewerStatusTest, TheSnapshotFollowsTheFileSessionFlags) {
  namespace vf = corvane_desktop::viewer_files;
  // Unlike the case above, which passes the flags in, this one goes through the process-wide
  // atomics. The closing check relies on session_ended() alone, as the test stores nothing back
  // itself.
  EXPECT_FALSE(get_viewer_status().transfer_available);
  vf::PEER_CAPS.store(0x06);
  vf::SESSION_LIVE.store(true);
  EXPECT_TRUE(get_viewer_status().transfer_available);
  vf::session_ended();
  EXPECT_FALSE(get_viewer_status().transfer_available);
}

TEST_F(ViewerStatusTest, HostFactsAndDisplaysShowOnlyWhileStreaming) {
  mb::Discovered discovered;
  rc::PresenceStore presence([] { return std::uint64_t{5000}; });
  DevInfo d;
  d.device_id = "dev-a";
  d.platform = "Linux";
  presence.store_presence_snapshot({d});
  // Set once, ahead of the loop. The Idle and Connecting passes hide these values and the
  // Streaming pass after them still shows them, so composing has to filter the statics and not
  // clear them.
  set_viewer_displays(std::vector<std::string>{"Built-in", "HDMI-1"}, 1);
  VIEWER_HOST_VIRTUAL_DISPLAY = true;

  for (const auto state : {ViewerConnectionState::Idle, ViewerConnectionState::Connecting,
                           ViewerConnectionState::Streaming, ViewerConnectionState::Failed}) {
    {
      // The inner block ends the handle on the slot before compose_viewer_status reads the same
      // slot.
      auto status = viewer_status();
      status->connection_state = state;
      status->host_name = "dev-a";
      status->desktop_state = 2;
      // Planted values that a plain copy of the slot would carry into the snapshot. The platform
      // has to come from the presence store instead ("Linux"), and the two window flags come out
      // false in all four states.
      status->host_platform = "stale";
      status->in_app_controls = true;
      status->fullscreen = true;
    }
    const auto s = compose_viewer_status({discovered, presence});
    const bool streaming = state == ViewerConnectionState::Streaming;
    const std::string name(state_name(state));
    EXPECT_EQ(s.desktop_state, streaming ? 2 : 0) << name;
    EXPECT_EQ(s.host_platform, streaming ? std::optional<std::string>("Linux") : std::nullopt) << name;
    const std::vector<std::string> shown = streaming ? std::vector<std::string>{"Built-in", "HDMI-1"}
                                                     : std::vector<std::string>{};
    EXPECT_EQ(s.displays, shown) << name;
    EXPECT_EQ(s.display_selected, streaming ? 1u : 0u) << name;
    EXPECT_EQ(s.add_virtual_display, streaming) << name;
    EXPECT_FALSE(s.in_app_controls);
    EXPECT_FALSE(s.fullscreen);
  }
  // Streaming without a display list, and for a host the presence table
  // does not know.
  set_viewer_displays(std::nullopt, 3);
  viewer_status()->host_name = "dev-unknown";
  const auto s = compose_viewer_status({discovered, presence});
  EXPECT_TRUE(s.displays.empty());
  EXPECT_EQ(s.display_selected, 0u);
  EXPECT_EQ(s.host_platform, std::nullopt);
}

TEST_F(ViewerStatusTest, PromoteToStreamingKeepsTheFirstTimeAndEstablishesTheLastAttempt) {
  // A local status, not the process's slot: promote_to_streaming changes what it is handed and
  // takes the time as an argument, so exact times can be checked.
  ViewerStatus s;
  s.connection_state = ViewerConnectionState::Connecting;
  s.last_error = ViewerError{ViewerErrorKind::Connect, "x", std::nullopt, 1};
  s.reconnect = std::pair<std::uint32_t, std::uint32_t>{1, 4};
  cd::append_attempt(s.trail, {cd::CandidateKind::lan, "ws://10.0.0.1:1/ws", cd::AttemptOutcome::failed("no")});
  cd::append_attempt(s.trail, {cd::CandidateKind::relay, std::nullopt, cd::AttemptOutcome::failed("closed")});
  promote_to_streaming(s, 1700000000);
  EXPECT_EQ(s.connection_state, ViewerConnectionState::Streaming);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.reconnect, std::nullopt);
  EXPECT_EQ(s.streaming_since_unix, 1700000000u);
  // Promotion rewrites the outcome of the last trail entry alone; the failed LAN attempt before it
  // stays as the record of what was tried.
  EXPECT_EQ(s.trail[0].outcome, cd::AttemptOutcome::failed("no"));
  EXPECT_EQ(s.trail[1].outcome, cd::AttemptOutcome::established());
  s.connection_state = ViewerConnectionState::Connecting;
  // A second promotion 500 s later, as after a reconnect, leaves the start at 1700000000, so the
  // streaming time covers the whole connect and not just the latest session.
  promote_to_streaming(s, 1700000500);
  EXPECT_EQ(s.streaming_since_unix, 1700000000u);

  ViewerStatus empty;
  promote_to_streaming(empty, 7);  // no trail: nothing to mark
  EXPECT_TRUE(empty.trail.empty());
  EXPECT_EQ(empty.streaming_since_unix, 7u);
}

TEST_F(ViewerStatusTest, ErrorsConnectOnesClearWithTheNextAttemptRuntimeOnesStay) {
  // Must exist before the setter runs, since the log record is written during that call.
  corvane_testkit::LogCapture logs;
  set_viewer_error(ViewerErrorKind::Connect, "The host is offline.", "Wake it first.");
  const auto shown = logs.find("viewer error surfaced to UI");
  ASSERT_TRUE(shown) << logs.dump();
  EXPECT_EQ(shown->level, corvane_core::logging::Level::Error);
  EXPECT_EQ(*shown->field("message"), "The host is offline.");
  {
    auto s = viewer_status();
    ASSERT_TRUE(s->last_error);
    EXPECT_EQ(s->last_error->hint, "Wake it first.");
    // The setter stamps the error from the real clock, so the test can give a lower bound and no
    // exact value.
    EXPECT_GT(s->last_error->at_unix, 1600000000u);
    EXPECT_EQ(s->connection_state, ViewerConnectionState::Idle);  // unchanged
  }
  clear_viewer_transient_error();
  EXPECT_EQ(viewer_status()->last_error, std::nullopt);

  set_viewer_error(ViewerErrorKind::Runtime, "The session ended.", std::nullopt);
  // The same call that removed the Connect error above leaves a Runtime one in place: it explains
  // why a session ended, and stays until the user dismisses it.
  clear_viewer_transient_error();
  EXPECT_EQ(viewer_status()->last_error->message, "The session ended.");
  dismiss_viewer_error();
  EXPECT_EQ(viewer_status()->last_error, std::nullopt);
}

TEST_F(ViewerStatusTest, StreamingSnapshotTextsAndTrail) {
  {
    auto s = viewer_status();
    s->connection_state = ViewerConnectionState::Streaming;
    s->host_name = "dev-a";
    s->transport = "lan";
    s->recv_fps = 60;
    s->throughput_kbps = 8000;
    // The fractions make rounding visible. The diagnostics text shows 1.26 as 1.3 ms and 40.4 as
    // 40 ms, while the JSON further down keeps the unrounded numbers.
    s->window = ViewerWindowStats{3, 1.26, 2, 40.4};
    s->keyframe_requests = 4;
    s->streaming_since_unix = 1700000000;
    s->reconnect = std::pair<std::uint32_t, std::uint32_t>{1, 4};
    cd::append_attempt(s->trail, {cd::CandidateKind::lan, "ws://10.0.0.1:7070/ws", cd::AttemptOutcome::established()});
  }
  mb::Discovered discovered;
  rc::PresenceStore presence([] { return std::uint64_t{0}; });
  const auto s = compose_viewer_status({discovered, presence});
  EXPECT_EQ(s.connection_reason, "Connected via LAN (direct)");
  EXPECT_EQ(s.diagnostics_text,
            "Corvane session diagnostics\n"
            "Host: dev-a\n"
            "Path: Connected via LAN (direct)\n"
            "State: streaming\n"
            "FPS: 60\n"
            "Throughput: 8.0 Mbps\n"
            "Control: Control\n"
            "Permissions: n/a (desktop)\n"
            "Paired hosts: 0 active\n"
            "Attempts:\n"
            "  1. LAN (ws://10.0.0.1:7070/ws) \u2014 established\n"
            "App: 0.0.103\n"
            "Window: loss 3 skips \u00b7 jitter 1.3 ms \u00b7 buffer 2 frames \u00b7 max gap 40 ms\n"
            "Keyframe requests sent: 4\n"
            "Streaming since (unix): 1700000000\n");
  const Json j = s.to_json();
  EXPECT_EQ(j["reconnect"].dump(), "[1,4]");
  EXPECT_EQ(j["window"].dump(), R"({"loss_skips":3,"jitter_ms":1.26,"buffer_depth":2,"max_gap_ms":40.4})");
  EXPECT_EQ(j["connection_trail"].dump(),
            R"([{"kind":"lan","url":"ws://10.0.0.1:7070/ws","outcome":"established","detail":null}])");
  // Pins the number of top-level fields, so adding or removing one in to_json() means changing
  // this count along with the golden files. The trail is published as connection_trail and not
  // under its member name.
  EXPECT_EQ(j.size(), 35u);
  EXPECT_FALSE(j.contains("trail"));
}

// A relay's unpair notice tombstones the host and, for an active pairing,
// leaves one notice per host in the status under the name the user knows.
TEST_F(ViewerStatusTest, AnUnpairedHostLeavesOneNoticeUnderItsName) {
  namespace storage = corvane_core::storage;
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  ASSERT_TRUE(storage::add_paired_host_with_origin("h-nick", key, "Desk", storage::PairingOrigin::Code));
  ASSERT_TRUE(storage::set_paired_host_nickname("h-nick", "Studio"));
  ASSERT_TRUE(storage::add_paired_host_with_origin("h-name", key, "Workshop", storage::PairingOrigin::Code));
  // The cases run in order on one roster and one slot, so each list of names includes the notices
  // of the cases before it. Found says whether the roster has the host, not whether a notice was
  // added: the repeated h-nick is found and adds none. An unknown host is a successful call that
  // returns false, not an error.
  struct Case {
    const char* host;
    bool found;
    std::vector<std::string> names;  // the notices afterwards
  } cases[] = {
      {"h-nick", true, {"Studio"}},
      {"h-name", true, {"Studio", "Workshop"}},
      {"h-nick", true, {"Studio", "Workshop"}},  // already unpaired: no news
      {"nobody", false, {"Studio", "Workshop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto done = tombstone_unpaired_host(c.host, 1700000000);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, c.found);
    std::vector<std::string> names;
    for (const auto& n : get_viewer_status().unpaired_notices) names.push_back(n.name);
    EXPECT_EQ(names, c.names);
  }
  EXPECT_EQ(get_viewer_status().to_json()["unpaired_notices"][0].dump(),
            R"({"device_id":"h-nick","name":"Studio","at_unix":1700000000})");
}

TEST_F(ViewerStatusTest, DisplaysAndStreamingInstant) {
  // No list at all is distinct from an empty list, so the getter returns an optional.
  EXPECT_EQ(viewer_displays(), std::nullopt);
  set_viewer_displays(std::vector<std::string>{"One"}, 0);
  EXPECT_EQ(viewer_displays(), (ViewerDisplays{{"One"}, 0}));
  EXPECT_EQ(streaming_for(), std::nullopt);
  mark_streaming_started();
  const auto d = streaming_for();
  ASSERT_TRUE(d);
  // Zero is a valid reading, because the two calls can fall within one clock tick.
  EXPECT_GE(d->count(), 0);
}

}  // namespace
}  // namespace viewer_status_test
