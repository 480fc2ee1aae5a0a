// The host status record: its JSON form (every key, in order, absent values
// as null), the error slot and the views filled from the store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane_core/rosters.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/golden.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace host_status_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;
namespace st = corvane_core::storage;

// Puts the process-wide record back as the test found it.
struct StatusRestore {
  // Taken by the member initializer, so declaring a StatusRestore as the first statement of a test
  // is enough: the copy exists before the test changes anything.
  hr::HostStatus saved = hr::status_snapshot();
  // Writes through the pointer to the live record, as status_snapshot() hands out a value. Being a
  // destructor, it also runs when a failed ASSERT returns from the test early, so a half-finished
  // test does not leak its record into the next one.
  ~StatusRestore() { *hr::status() = saved; }
};

// Times and ids are fixed so that the JSON text is the same on every run. The streaming golden
// file and the idle one both derive from this record, so a changed value here may have to be
// changed in both.
hr::HostStatus streaming_status() {
  hr::HostStatus s;
  s.device_id = "host-1";
  s.pairing = hr::PairingPanel{"<svg/>", "123456", "ws://192.168.1.5:47800/ws", 1700000300, R"({"v":1})"};
  // The double quotes inside the name make the golden text show how a string value is escaped.
  s.session.value = hr::SessionStatus::Streaming{"Laptop \"A\"", "viewer-1", "relay", 1700000000};
  s.paired_clients.push_back({"viewer-1", "Laptop", "active", false, "Desk", 1699990000, "ABCD EF01 2345 6789",
                              "AAAA", "code"});
  // The second row leaves nickname and fingerprint empty where the first fills them, so both forms
  // of a client row reach the golden text.
  s.paired_clients.push_back({"viewer-2", "Phone", "unpaired", true, std::nullopt, 5, std::nullopt, "!", "unknown"});
  s.relay = hr::RelayState::Connected;
  s.last_error = hr::HostError{hr::HostErrorKind::Capture, "capture failed", "Grant it", 1700000100};
  s.accepting = true;
  s.clipboard_auto_sync = true;
  s.allow_controller_delete = true;
  s.fs_browsing = true;
  s.fs_transfers = 2;
  s.clipboard_image = "sending 3/10";
  s.desktop_takeover = hr::DesktopTakeover{false, "not supported", 1700000200};
  s.virtual_display = hr::VirtualDisplayStatus{true, false, "no driver", "detail"};
  s.last_pairing = hr::LastPairing{"viewer-1", "Laptop", "123456", 1699990000};
  hr::WakeReadiness wake{true, "aa:bb:cc:dd:ee:ff", "ready", true, false, {}};
  wake.checklist.push_back({"wol", 2, corvane_proto::readiness::ReadinessState::Ok, "enabled", ""});
  s.wake_readiness = wake;
  s.network_profile_note = "note";
  // The last member of the tailnet peer stays empty, which puts an absent value inside a nested
  // object as well as at the top level.
  s.pending_pairing = hr::PendingPairing{"viewer-3", "Tablet", "654321", 1700000400, true, "tailnet",
                                         hr::PendingTailnetPeer{"tab", "me@example.com", std::nullopt}};
  corvane_host_runtime::host_media::HostMedia media;
  media.target_fps = 60;
  media.target_bitrate_kbps = 8000;
  media.max_height_lines = 1080;
  media.capture_fps = 59;
  media.codec = "hevc";
  media.encoder_backend = "SoftwareSync";
  media.abr = corvane_host_runtime::host_media::AbrSnapshot{7000, "None", false, 1700000000, false, 0};
  s.media = media;
  s.pending_update_push = hr::PendingUpdatePush{"1.3.0", 300, 1700000050};
  s.relay_unreachable = hr::RelayUnreachable{"wss://relay.example/ws", "connection refused", 1700000060};
  return s;
}

// The newline is added here because status_json ends without one, while the text compared with the
// golden file ends in a newline.
TEST(HostStatus, JsonFormsAgainstGoldenFiles) {
  // Before any hosting.
  corvane_testkit::expect_matches_golden("host-runtime/tests/golden/host_status_initial.json",
                                         hr::status_json(hr::HostStatus{}) + "\n");
  // Every optional value present, a streaming session.
  corvane_testkit::expect_matches_golden("host-runtime/tests/golden/host_status_streaming.json",
                                         hr::status_json(streaming_status()) + "\n");
  // After teardown: idle, disconnected, what was shown last kept.
  auto after = streaming_status();
  // Teardown is imitated by hand on a copy, with no host running. What is not reset below, such as
  // last_error, last_pairing and the client rows, stays as streaming_status() set it and must
  // still appear in the idle JSON.
  after.session = {};
  after.pairing.reset();
  after.relay = hr::RelayState::Disconnected;
  after.accepting = false;
  after.media.reset();
  after.relay_unreachable.reset();
  corvane_testkit::expect_matches_golden("host-runtime/tests/golden/host_status_idle.json",
                                         hr::status_json(after) + "\n");
}

TEST(HostStatus, EveryKeyInOrderWhateverIsAbsent) {
  const std::vector<std::string> keys = {
      "device_id",        "pairing",         "session",          "paired_clients",       "relay",
      "last_error",       "accepting",       "clipboard_auto_sync", "allow_file_transfer", "allow_controller_delete",
      "fs_browsing",      "fs_transfers",    "clipboard_image",  "desktop_takeover",     "virtual_display",
      "last_pairing",     "wake_readiness",  "network_profile_note", "pending_pairing",  "media",
      "pending_update_push", "relay_unreachable"};
  // The two records are the extremes, one with nothing filled in and one with nearly everything.
  // The same 22 keys are expected of both, so a key dropped for an absent value fails on the first
  // record.
  for (const auto& s : {hr::HostStatus{}, streaming_status()}) {
    const auto text = hr::status_json(s);
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them by
    // name, and the comparison would then say nothing about the order written.
    const auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> got;
    for (const auto& [key, value] : j.items()) got.push_back(key);
    EXPECT_EQ(got, keys);
  }
  // Compact: no white space between the tokens.
  EXPECT_EQ(hr::status_json(hr::HostStatus{}).find_first_of(" \n\t"), std::string::npos);
}

TEST(HostStatus, TheNewestErrorReplacesTheOlderAndDismissClearsIt) {
  StatusRestore restore;
  corvane_testkit::LogCapture logs;
  hr::set_error(hr::HostErrorKind::Capture, "first", std::nullopt);
  hr::set_error(hr::HostErrorKind::Runtime, "host runtime exited: boom", std::string("Try again"));
  auto s = hr::status_snapshot();
  ASSERT_TRUE(s.last_error);
  EXPECT_EQ(s.last_error->kind, hr::HostErrorKind::Runtime);
  EXPECT_EQ(s.last_error->message, "host runtime exited: boom");
  EXPECT_EQ(s.last_error->hint, "Try again");
  // set_error stamps the time itself, so the exact value is unknown here; the lower bound tells a
  // real clock reading from an unset zero.
  EXPECT_GT(s.last_error->at_unix, 1600000000u);
  // The slot holds one error, but the log keeps a line for both calls, in call order. That makes
  // lines[1] the second error.
  const auto lines = logs.with_message("host error surfaced to UI");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[1].field("message"), "host runtime exited: boom");
  EXPECT_EQ(lines[1].level, corvane_core::logging::Level::Error);
  // The stored error is of kind Runtime and survives this call; clear_error() below is what
  // empties the slot.
  hr::clear_transient_error();
  EXPECT_TRUE(hr::status_snapshot().last_error);
  hr::clear_error();
  EXPECT_FALSE(hr::status_snapshot().last_error);
}

TEST(HostStatus, ViewsFilledFromTheStore) {
  StatusRestore restore;
  corvane_testkit::TempStateDir state;
  // 32 bytes of 0x01 in Base64, and a key that is not one.
  const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  // Fields not given here keep the defaults of PairedClient. Client b relies on that: its origin
  // is never set and comes out as "unknown".
  auto client = [](std::string id, std::string public_key, std::int64_t at, std::string name) {
    st::PairedClient c;
    c.user_id = std::move(id);
    c.public_key = std::move(public_key);
    c.paired_at = at;
    c.name = std::move(name);
    return c;
  };
  auto a = client("viewer-1", key, 100, "Laptop");
  a.origin = st::PairingOrigin::Qr;
  a.nickname = "Desk";
  // It carries the key of a, a name that differs only in case and outer spaces, and an earlier
  // time. It is the one missing from the view, which has two rows for three saved clients.
  auto stale = client("viewer-0", key, 50, " laptop ");
  auto b = client("viewer-2", "not-a-key", 200, "Phone");
  b.status = "unpaired";
  b.blocked = true;
  // stale is saved ahead of a, so a view that simply kept the first of the two would fail the
  // checks on rows[0].
  ASSERT_TRUE(st::save_paired_clients({stale, a, b}));
  auto rows = hr::load_clients_view();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device_id, "viewer-1");
  EXPECT_EQ(rows[0].name, "Laptop");
  EXPECT_EQ(rows[0].nickname, "Desk");
  EXPECT_EQ(rows[0].origin, "qr");
  EXPECT_EQ(rows[0].paired_at, 100);
  ASSERT_TRUE(rows[0].key_fingerprint);
  // Four groups of four characters and three spaces: 4 × 4 + 3 = 19, the form of "ABCD EF01 2345
  // 6789".
  EXPECT_EQ(rows[0].key_fingerprint->size(), 19u);
  EXPECT_EQ(rows[1].device_id, "viewer-2");
  // A key that cannot be decoded costs the row its fingerprint, not its place in the view.
  EXPECT_FALSE(rows[1].key_fingerprint);
  EXPECT_TRUE(rows[1].blocked);
  EXPECT_EQ(rows[1].status, "unpaired");
  EXPECT_EQ(rows[1].origin, "unknown");
  hr::refresh_paired_clients_view();
  EXPECT_EQ(hr::status_snapshot().paired_clients, rows);

  // The settings as stored, not the record's first values.
  state.write_raw("clipboard-auto-sync", "false");
  state.write_raw("allow-file-transfer", "false");
  // White space around the stored word is ignored: " true\n" reads as true.
  state.write_raw("allow-controller-delete", " true\n");
  hr::refresh_host_settings_view();
  auto s = hr::status_snapshot();
  EXPECT_FALSE(s.clipboard_auto_sync);
  EXPECT_FALSE(s.allow_file_transfer);
  EXPECT_TRUE(s.allow_controller_delete);
}

}  // namespace
}  // namespace host_status_test
