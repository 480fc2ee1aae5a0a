/*
 * Exercises the stored lists of paired hosts and paired clients: loading, adding and renewing,
 * changes of status, nickname and tailnet address, admission, hiding of duplicates and removal.
 * Tests mostly seed a roster, call one operation, then load the roster again or compare the file's
 * exact text, since the state lives on disk between calls. The storage calls take no directory, so
 * a TempStateDir has to exist before the first of them. Where log lines matter, LogCapture starts
 * after the seeding and records just the operation under test. Some cases also watch
 * trusted-direct entries and device profiles, which follow the roster's status changes.
 */
#include "corvane_core/rosters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "corvane_core/device_profiles.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "test_keys.h"

namespace rosters_test {
namespace {
namespace st = corvane_core::storage;
using corvane_core_tests::key_b64;
using corvane_core_tests::key_bytes;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;
using st::PairedClient;
using st::PairingOrigin;
using st::TailnetFamily;

// Hosts and clients log different texts when a roster is discarded, so a match also shows which of
// the two lists was dropped.
constexpr const char* kHostsFresh = "Failed to deserialize paired hosts, starting fresh";
constexpr const char* kClientsFresh = "Failed to deserialize paired clients, starting fresh";
constexpr const char* kKeyless = "Refusing to create paired record with no usable 32-byte key (keyless roster entry)";

// Whole seconds since the system clock's epoch, the unit in which paired_at is compared.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a record with a fixed key and leaves the fields not set here at their defaults. The
// status is stored as given, so a test can plant a value such as "Active" that admission must not
// accept.
PairedClient record(std::string id, std::string name, std::int64_t paired_at, std::string status = "active") {
  PairedClient r;
  r.user_id = std::move(id);
  r.public_key = key_b64(1);
  r.paired_at = paired_at;
  r.name = std::move(name);
  r.status = std::move(status);
  return r;
}

TEST(RosterLoad, MissingEmptyAndUnreadableFiles) {
  TempStateDir dir;
  {
    // A roster that was never written is a normal start: the list is empty and nothing is logged,
    // whereas an existing file with only white space does warn.
    LogCapture logs;
    EXPECT_TRUE(st::load_paired_hosts().empty());
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
  }
  // One bad record loses the entire list: in the fourth row the first record is complete, yet the
  // load comes back empty. White space is accepted around an array but not in place of one.
  // 9223372036854775808 is one more than the largest signed 64-bit number, so paired_at cannot
  // hold it.
  struct Case {
    const char* name;
    std::string text;
    bool warns;
  } cases[] = {
      {"empty array", "[]", false},
      {"array with white space around", " \n[]\n", false},
      {"only white space", "  \n ", true},
      {"valid record then one lacking paired_at",
       R"([{"user_id":"a","public_key":"k","paired_at":1},{"user_id":"b","public_key":"k"}])", true},
      {"not an array", R"({"user_id":"a"})", true},
      {"trailing text", "[] x", true},
      {"duplicated key in a record", R"([{"user_id":"a","user_id":"b","public_key":"k","paired_at":1}])", true},
      {"wrong type", R"([{"user_id":"a","public_key":"k","paired_at":"1"}])", true},
      {"blocked null", R"([{"user_id":"a","public_key":"k","paired_at":1,"blocked":null}])", true},
      {"paired_at beyond i64", R"([{"user_id":"a","public_key":"k","paired_at":9223372036854775808}])", true},
  };
  for (const auto& c : cases) {
    dir.write_raw("paired-clients", c.text);
    LogCapture logs;
    EXPECT_TRUE(st::load_paired_clients().empty()) << c.name;
    auto warning = logs.find(kClientsFresh);
    EXPECT_EQ(warning.has_value(), c.warns) << c.name << "\n" << logs.dump();
    if (warning) {
      // The next line dereferences this pointer, so a missing field has to end the test here.
      ASSERT_NE(warning->field("error"), nullptr);
      EXPECT_FALSE(warning->field("error")->empty());
      EXPECT_EQ(warning->level, corvane_core::logging::Level::Warn);
    }
    EXPECT_EQ(dir.read_raw("paired-clients"), c.text) << "loading never writes";
  }
}

TEST(RosterLoad, DefaultsFilledAndAllThirteenKeysWrittenBack) {
  TempStateDir dir;
  // The keys stand in a different order from the one used for writing, and one of them is unknown.
  // Neither stops the load.
  dir.write_raw("paired-hosts", R"([{"paired_at":7,"public_key":"k","user_id":"h1","unknown_key":{"x":[1,2]}}])");
  auto hosts = st::load_paired_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  const auto& h = hosts[0];
  EXPECT_EQ(h.status, "active");
  EXPECT_EQ(h.name, "");
  EXPECT_FALSE(h.blocked);
  EXPECT_EQ(h.origin, PairingOrigin::Unknown);
  EXPECT_FALSE(h.mac || h.lan_url || h.relay_url || h.tailscale_url || h.tailscale_url_v6 || h.nickname);

  // Setting a nickname rewrites the whole file and so exposes the stored form: a fixed key order,
  // defaults spelled out, absent optionals as null, and unknown_key gone.
  ASSERT_TRUE(st::set_paired_host_nickname("h1", "Desk").value());
  EXPECT_EQ(dir.read_raw("paired-hosts"),
            R"([{"user_id":"h1","public_key":"k","paired_at":7,"name":"","status":"active","blocked":false,)"
            R"("mac":null,"lan_url":null,"relay_url":null,"tailscale_url":null,"tailscale_url_v6":null,)"
            R"("nickname":"Desk","origin":"unknown"}])");
}

TEST(RosterLoad, StoredFieldsSurviveARoundTripExactly) {
  TempStateDir dir;
  // The text already has the writer's key order and spacing, so it can be compared byte for byte
  // after the save. It also holds values that a stricter reader might refuse or tidy: a negative
  // paired_at, an empty public_key, a status of "x", escaped quotes and a non-ASCII letter.
  // Loading takes the key as it stands; the check for a usable key belongs to adding.
  const std::string text =
      R"([{"user_id":"h1","public_key":"a2V5","paired_at":-3,"name":"Stüdio \"Mac\"","status":"unpair_pending",)"
      R"("blocked":true,"mac":"aa:bb:cc:dd:ee:ff","lan_url":"ws://192.168.1.2:9000/ws","relay_url":"wss://r/ws",)"
      R"("tailscale_url":"ws://100.64.0.1/ws","tailscale_url_v6":"ws://[fd7a:115c:a1e0::1]/ws","nickname":null,)"
      R"("origin":"tailnet"},{"user_id":"h2","public_key":"","paired_at":0,"name":"","status":"x","blocked":false,)"
      R"("mac":null,"lan_url":null,"relay_url":null,"tailscale_url":null,"tailscale_url_v6":null,"nickname":"n",)"
      R"("origin":"qr"}])";
  auto parsed = st::parse_paired_roster(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].name, "Stüdio \"Mac\"");
  EXPECT_EQ((*parsed)[0].mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE((*parsed)[0].blocked);
  ASSERT_TRUE(st::save_paired_hosts(*parsed));
  EXPECT_EQ(dir.read_raw("paired-hosts"), text);
  EXPECT_EQ(st::load_paired_hosts(), *parsed);
}

TEST(RosterLoad, OriginReading) {
  // An odd origin reads as Unknown instead of failing the roster, unlike a wrong type in
  // paired_at. The match minds case, so "QR" is not Qr. Even an object with a repeated key passes
  // here, although a repeated key in the record itself discards the list.
  struct Case {
    const char* value;
    PairingOrigin want;
  } cases[] = {
      {R"("qr")", PairingOrigin::Qr},          {R"("code")", PairingOrigin::Code},
      {R"("tailnet")", PairingOrigin::Tailnet}, {R"("unknown")", PairingOrigin::Unknown},
      {R"("QR")", PairingOrigin::Unknown},     {"null", PairingOrigin::Unknown},
      {"3", PairingOrigin::Unknown},           {"true", PairingOrigin::Unknown},
      {"[1,\"qr\"]", PairingOrigin::Unknown},  {R"({"a":1,"a":2})", PairingOrigin::Unknown},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON, so a row for a text has to bring its own quotes.
    const std::string text =
        std::string(R"([{"user_id":"a","public_key":"k","paired_at":1,"origin":)") + c.value + "}]";
    auto parsed = st::parse_paired_roster(text);
    ASSERT_TRUE(parsed) << c.value << ": " << parsed.error();
    EXPECT_EQ((*parsed)[0].origin, c.want) << c.value;
  }
}

TEST(RosterAdd, NewRecordsNeedAUsableKey) {
  TempStateDir dir;
  // A usable key is padded Base64 that decodes to exactly 32 bytes. Such a key takes 44
  // characters, the last of them "=", so keeping the first 43 removes just the padding.
  struct Case {
    const char* name;
    std::string key;
  } refused[] = {
      {"31 bytes", key_b64(1, 31)},
      {"33 bytes", key_b64(1, 33)},
      {"not Base64", "not base64 at all!"},
      {"unpadded", key_b64(1).substr(0, 43)},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    LogCapture logs;
    // A refusal still returns success. The caller can tell it only from the warning and from the
    // record that is not there; with no earlier roster, the file is not even created.
    ASSERT_TRUE(st::add_paired_host_with_origin("h1", c.key, "Mac", PairingOrigin::Code)) << c.name;
    EXPECT_FALSE(dir.exists("paired-hosts")) << c.name;
    auto warning = logs.find(kKeyless);
    ASSERT_TRUE(warning) << c.name;
    EXPECT_EQ(*warning->field("user_id"), "h1");
    EXPECT_EQ(*warning->field("kind"), "paired host");
  }

  LogCapture logs;
  // The new paired_at must fall between this reading and a second one taken after the add, so no
  // fixed time is needed.
  const auto before = now_secs();
  ASSERT_TRUE(st::add_paired_client_with_origin("c1", key_b64(2), "", PairingOrigin::Unknown));
  auto clients = st::load_paired_clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, "") << "a new record takes an empty name as given";
  EXPECT_EQ(clients[0].status, "active");
  EXPECT_EQ(clients[0].origin, PairingOrigin::Unknown);
  EXPECT_GE(clients[0].paired_at, before);
  EXPECT_LE(clients[0].paired_at, now_secs());
  auto stored = logs.find("Paired record stored");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->field("kind"), "paired client");
  // The total includes the record just added.
  EXPECT_EQ(*stored->field("total"), "1");
}

TEST(RosterAdd, RenewalRules) {
  TempStateDir dir;
  // The starting host is unpaired and blocked and has a nickname, a MAC and addresses. A renewal
  // that rebuilt the record from scratch would lose these and be noticed.
  PairedClient old = record("h1", "Old Name", 100, "unpaired");
  old.public_key = key_b64(1);
  old.origin = PairingOrigin::Qr;
  old.nickname = "desk";
  old.blocked = true;
  old.mac = "aa:bb:cc:dd:ee:ff";
  old.lan_url = "ws://10.0.0.2/ws";
  old.relay_url = "wss://relay/ws";
  old.tailscale_url = "ws://100.64.0.9/ws";
  PairedClient other = record("h2", "Other", 50);
  ASSERT_TRUE(st::save_paired_hosts({old, other}));

  // The rows build on each other, because the roster is not reset between them. Row two passes an
  // empty name and expects "New Name", which row one stored; row three replaces the Qr origin that
  // survived the first two. Reordering or removing a row changes what the later ones should
  // expect.
  struct Case {
    const char* name;
    std::string key;
    std::string new_name;
    PairingOrigin origin;
    bool renews;
    std::string want_name;
    PairingOrigin want_origin;
  } cases[] = {
      {"unusable key, new name: only the name", "bad", "New Name", PairingOrigin::Code, false, "New Name",
       PairingOrigin::Qr},
      {"usable key, unknown origin keeps the origin", key_b64(9), "", PairingOrigin::Unknown, true, "New Name",
       PairingOrigin::Qr},
      {"usable key, known origin replaces it", key_b64(10), "Third", PairingOrigin::Tailnet, true, "Third",
       PairingOrigin::Tailnet},
  };
  for (const auto& c : cases) {
    // Read again for each row, since the previous row may have changed the record. Without a
    // renewal, key, status and time must equal this state and not the original one.
    auto before = st::load_paired_hosts();
    ASSERT_TRUE(st::add_paired_host_with_origin("h1", c.key, c.new_name, c.origin)) << c.name;
    auto after = st::load_paired_hosts();
    ASSERT_EQ(after.size(), 2u) << c.name;
    const auto& h = after[0];
    EXPECT_EQ(h.name, c.want_name) << c.name;
    EXPECT_EQ(h.origin, c.want_origin) << c.name;
    if (c.renews) {
      EXPECT_EQ(h.public_key, c.key) << c.name;
      EXPECT_EQ(h.status, "active") << c.name;
      // Five seconds of slack allow for the clock moving on between the call and this check. The
      // seeded time of 100 lies far outside it, so a time that was not renewed still fails.
      EXPECT_GE(h.paired_at, now_secs() - 5) << c.name;
    } else {
      EXPECT_EQ(h.public_key, before[0].public_key) << c.name;
      EXPECT_EQ(h.status, before[0].status) << c.name;
      EXPECT_EQ(h.paired_at, before[0].paired_at) << c.name;
    }
    // Never touched by a renewal.
    EXPECT_EQ(h.nickname, old.nickname) << c.name;
    EXPECT_EQ(h.blocked, old.blocked) << c.name;
    EXPECT_EQ(h.mac, old.mac) << c.name;
    EXPECT_EQ(h.lan_url, old.lan_url) << c.name;
    EXPECT_EQ(h.relay_url, old.relay_url) << c.name;
    EXPECT_EQ(h.tailscale_url, old.tailscale_url) << c.name;
    // An add rewrites the whole list, so the neighbouring record is compared in full and in its
    // old position.
    EXPECT_EQ(after[1], other) << c.name;
  }
}

TEST(RosterAdd, OnlyTheFirstRecordOfAnIdChangesAndNewPeersGoLast) {
  TempStateDir dir;
  // Saving does not force ids to be unique, so two records with the id "dup" can be stored. The
  // add renames index 0 and leaves index 2 as "B" with time 3; the unseen id is appended at index
  // 3.
  ASSERT_TRUE(st::save_paired_clients({record("dup", "A", 1), record("x", "X", 2), record("dup", "B", 3)}));
  ASSERT_TRUE(st::add_paired_client_with_origin("dup", key_b64(5), "Renamed", PairingOrigin::Code));
  ASSERT_TRUE(st::add_paired_client_with_origin("new", key_b64(6), "N", PairingOrigin::Qr));
  auto clients = st::load_paired_clients();
  ASSERT_EQ(clients.size(), 4u);
  EXPECT_EQ(clients[0].name, "Renamed");
  EXPECT_EQ(clients[2].name, "B");
  EXPECT_EQ(clients[2].paired_at, 3);
  EXPECT_EQ(clients[3].user_id, "new");
}

TEST(RosterAdd, AfterAnUnreadableRosterOnlyTheNewRecordRemains) {
  TempStateDir dir;
  // The first record is well formed, but the roster is discarded as a unit. The add then saves a
  // list holding just "c", so "a" is gone from disk as well.
  const std::string broken =
      R"([{"user_id":"a","public_key":"k","paired_at":1},{"user_id":"b","public_key":"k"}])";
  dir.write_raw("paired-hosts", broken);
  LogCapture logs;
  ASSERT_TRUE(st::add_paired_host_with_origin("c", key_b64(3), "C", PairingOrigin::Code));
  EXPECT_TRUE(logs.contains(kHostsFresh)) << logs.dump();
  auto hosts = st::load_paired_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].user_id, "c");
}

TEST(RosterStatus, UnknownIdChangesNothing) {
  TempStateDir dir;
  ASSERT_TRUE(st::save_paired_hosts({record("h1", "A", 1)}));
  ASSERT_TRUE(st::save_paired_clients({record("c1", "A", 1)}));
  // Raw text is kept for comparison because it also reveals a change of layout that parsed records
  // would hide.
  const auto hosts_before = dir.read_raw("paired-hosts");
  const auto clients_before = dir.read_raw("paired-clients");
  // The result has two layers: value() needs the call itself to have succeeded, and the false
  // inside it says that no record had this id.
  EXPECT_FALSE(st::set_paired_host_status("nope", "unpaired").value());
  EXPECT_FALSE(st::set_paired_client_status("nope", "unpaired").value());
  EXPECT_FALSE(st::set_paired_host_nickname("nope", "x").value());
  EXPECT_FALSE(st::set_paired_client_nickname("nope", std::nullopt).value());
  EXPECT_FALSE(st::set_paired_host_tailscale_url("nope", TailnetFamily::V4, "ws://100.64.0.1/ws").value());
  EXPECT_EQ(dir.read_raw("paired-hosts"), hosts_before);
  EXPECT_EQ(dir.read_raw("paired-clients"), clients_before);
}

TEST(RosterStatus, HostStatusOtherThanActiveDeletesTheTrustedDirectEntry) {
  // Anything other than the exact text "active" deletes the entry. "Active" is stored as given,
  // but it counts as not active because the comparison minds case.
  struct Case {
    const char* status;
    bool entry_kept;
  } cases[] = {{"active", true}, {"unpaired", false}, {"unpair_pending", false}, {"Active", false}};
  for (const auto& c : cases) {
    TempStateDir dir;
    ASSERT_TRUE(st::add_paired_host_with_origin("h1", key_b64(4), "Mac", PairingOrigin::Code));
    // Uses seed 4, the same as for the host paired just above.
    ASSERT_TRUE(corvane_core::trusted_direct::remember_authenticated("h1", key_bytes(4), "ws://10.0.0.5:9/ws").value());
    const auto entry = corvane_core::trusted_direct::storage_key("h1");
    // Without this check, the rows that expect a deletion could pass with nothing there to delete.
    ASSERT_TRUE(dir.exists(entry));

    LogCapture logs;
    ASSERT_TRUE(st::set_paired_host_status("h1", c.status).value()) << c.status;
    EXPECT_EQ(st::load_paired_hosts()[0].status, c.status);
    EXPECT_EQ(dir.exists(entry), c.entry_kept) << c.status;
    auto line = logs.find("Paired host status updated");
    ASSERT_TRUE(line) << c.status;
    EXPECT_EQ(*line->field("host_id"), "h1");
    EXPECT_EQ(*line->field("status"), c.status);
  }
}

TEST(RosterStatus, ClientUnpairedDeletesTheDeviceProfile) {
  const std::uint32_t rates[] = {2'000'000};
  // Clients follow a different rule from hosts: "unpair_pending" deletes a host's trusted-direct
  // entry but keeps a client's profile, which goes away at "unpaired".
  struct Case {
    const char* status;
    bool profile_kept;
  } cases[] = {{"unpaired", false}, {"unpair_pending", true}, {"active", true}};
  for (const auto& c : cases) {
    TempStateDir dir;
    ASSERT_TRUE(st::add_paired_client_with_origin("c1", key_b64(4), "Viewer", PairingOrigin::Code));
    ASSERT_TRUE(st::record_session_profile("c1", st::TransportClass::Lan, rates, false, std::nullopt, 10).value());
    ASSERT_TRUE(st::set_paired_client_status("c1", c.status).value()) << c.status;
    EXPECT_EQ(st::load_device_profiles().size(), c.profile_kept ? 1u : 0u) << c.status;
  }
}

TEST(RosterStatus, ProfileDeletionFailureIsOnlyLogged) {
  TempStateDir dir;
  const std::uint32_t rates[] = {2'000'000};
  ASSERT_TRUE(st::add_paired_client_with_origin("c1", key_b64(4), "Viewer", PairingOrigin::Code));
  ASSERT_TRUE(st::record_session_profile("c1", st::TransportClass::Lan, rates, false, std::nullopt, 10).value());
  // A directory where the temporary file must go makes the profile save fail.
  std::filesystem::create_directory(dir.state_dir() / ".device-profiles.tmp");
  LogCapture logs;
  // The status change counts as done even though the clean-up fails: the call returns true, the
  // roster on disk says "unpaired", and the failure shows up as a warning next to the usual update
  // line.
  auto r = st::set_paired_client_status("c1", "unpaired");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  auto warning = logs.find("Unpair converged but the profile was not deleted");
  ASSERT_TRUE(warning) << logs.dump();
  EXPECT_EQ(*warning->field("device_id"), "c1");
  EXPECT_TRUE(logs.contains("Paired client status updated"));
  EXPECT_EQ(st::load_paired_clients()[0].status, "unpaired");
}

TEST(RosterNickname, StoredUnchangedAndClearedByNone) {
  TempStateDir dir;
  ASSERT_TRUE(st::save_paired_clients({record("c1", "A", 1)}));
  LogCapture logs;
  // Outer spaces are kept in a nickname, while a tailnet url is trimmed before it is stored.
  ASSERT_TRUE(st::set_paired_client_nickname("c1", "  spaced  ").value());
  EXPECT_EQ(st::load_paired_clients()[0].nickname, "  spaced  ");
  EXPECT_EQ(*logs.find("Paired client nickname set")->field("device_id"), "c1");
  ASSERT_TRUE(st::set_paired_client_nickname("c1", std::nullopt).value());
  EXPECT_FALSE(st::load_paired_clients()[0].nickname);
}

TEST(RosterTailnetUrl, SlotRules) {
  constexpr const char* kNonTailnet = "Refusing a non-tailnet url for the tailscale slot — storing None";
  constexpr const char* kWrongFamily = "Refusing a tailnet url of the wrong family — storing None";
  // A refused url clears the slot instead of keeping the old address, and the call still returns
  // true. One warning covers urls that are not ws or wss to a tailnet address, such as a LAN
  // address or a DNS name. The other covers a good tailnet address whose family does not fit the
  // slot.
  struct Case {
    const char* name;
    TailnetFamily family;
    std::optional<std::string> url;
    std::optional<std::string> stored;
    const char* warning;
  } cases[] = {
      {"v4 trimmed", TailnetFamily::V4, "  ws://100.101.102.103/ws \n", "ws://100.101.102.103/ws", nullptr},
      {"v4 url in v6 slot", TailnetFamily::V6, " ws://100.101.102.103/ws ", std::nullopt, kWrongFamily},
      {"v6 url in v4 slot", TailnetFamily::V4, "ws://[fd7a:115c:a1e0::5]/ws", std::nullopt, kWrongFamily},
      {"lan address", TailnetFamily::V4, "ws://192.168.1.20/ws", std::nullopt, kNonTailnet},
      {"tailnet address, http scheme", TailnetFamily::V4, "http://100.64.0.1/ws", std::nullopt, kNonTailnet},
      {"dns name", TailnetFamily::V4, "ws://mac.tailnet.ts.net/ws", std::nullopt, kNonTailnet},
      {"v6 stored", TailnetFamily::V6, "wss://[fd7a:115c:a1e0::5]:443/ws", "wss://[fd7a:115c:a1e0::5]:443/ws",
       nullptr},
      {"absent clears silently", TailnetFamily::V4, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    PairedClient h = record("h1", "Mac", 1);
    // Both slots start out filled, so a cleared slot is visible and a change to the wrong one
    // cannot go unnoticed.
    h.tailscale_url = "ws://100.64.0.2/ws";
    h.tailscale_url_v6 = "ws://[fd7a:115c:a1e0::2]/ws";
    ASSERT_TRUE(st::save_paired_hosts({h}));
    LogCapture logs;
    // The view borrows the text in c.url, which stays alive in the table during the call. For a
    // row without a url it remains empty, which is the request to clear the slot.
    std::optional<std::string_view> url;
    if (c.url) url = *c.url;
    ASSERT_TRUE(st::set_paired_host_tailscale_url("h1", c.family, url).value()) << c.name;
    // A copy and not a reference into the loaded list, because slot and other below refer to its
    // fields until the end of the loop body.
    const auto got = st::load_paired_hosts()[0];
    const auto& slot = c.family == TailnetFamily::V4 ? got.tailscale_url : got.tailscale_url_v6;
    const auto& other = c.family == TailnetFamily::V4 ? got.tailscale_url_v6 : got.tailscale_url;
    const auto& other_before = c.family == TailnetFamily::V4 ? h.tailscale_url_v6 : h.tailscale_url;
    EXPECT_EQ(slot, c.stored) << c.name;
    EXPECT_EQ(other, other_before) << c.name << ": the other slot stays";
    const char* family = c.family == TailnetFamily::V4 ? "V4" : "V6";
    for (const char* w : {kNonTailnet, kWrongFamily}) {
      auto line = logs.find(w);
      // This compares addresses, not text. It works because the rows and this list use the same
      // two constants, so a new row must name the constant and not spell the message out again. A
      // row with nullptr equals neither and therefore demands that both warnings are absent.
      EXPECT_EQ(line.has_value(), c.warning == w) << c.name << " / " << w;
      if (line) {
        EXPECT_EQ(*line->field("host_id"), "h1");
        EXPECT_EQ(*line->field("family"), family);
      }
    }
    // The update is logged for refused and absent urls too, since the slot is written in those
    // cases as well, just with nothing in it.
    auto updated = logs.find("Paired host tailnet url updated");
    ASSERT_TRUE(updated) << c.name;
    EXPECT_EQ(*updated->field("family"), family);
  }
}

TEST(RosterAdmission, IsPairedActive) {
  TempStateDir dir;
  PairedClient blocked = record("blocked", "B", 1);
  blocked.blocked = true;
  // Admission needs a record with the id whose status is exactly "active" and which is not
  // blocked. "twice" has an unpaired record ahead of an active one and is still admitted, so the
  // search goes on past the first match; an add, by contrast, changes the first match alone.
  ASSERT_TRUE(st::save_paired_clients({record("ok", "A", 1), record("cased", "C", 1, "Active"), blocked,
                                       record("twice", "T", 1, "unpaired"), record("twice", "T", 2)}));
  struct Case {
    const char* id;
    bool active;
  } cases[] = {{"ok", true}, {"cased", false}, {"blocked", false}, {"absent", false}, {"twice", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(st::is_paired_active(c.id), c.active) << c.id;
}

TEST(RosterCollapse, HidesOlderActiveRecordsOfTheSameName) {
  using V = std::vector<PairedClient>;
  // Reduces the records to their ids, which shows both who survives and in what order.
  auto ids = [](const V& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.user_id);
    return out;
  };
  // Names are compared trimmed and in lower case, so "  studio mac " matches "Studio Mac". An
  // active record is hidden if another active one of that name is strictly newer: 100 against 200
  // drops the first, 100 against 100 keeps both. An unpaired record neither is hidden nor hides
  // others: "gone" at 300 stays, and "new" at 200 survives beside it. Blank names match one
  // another, so 5 gives way to 9.
  struct Case {
    const char* name;
    V input;
    std::vector<std::string> want;
  } cases[] = {
      {"newer same name wins", {record("old", "Studio Mac", 100), record("new", "  studio mac ", 200)}, {"new"}},
      {"equal times both stay", {record("a", "Studio Mac", 100), record("b", "studio mac", 100)}, {"a", "b"}},
      {"unpaired of same name always stays",
       {record("gone", "Studio Mac", 300, "unpaired"), record("old", "Studio Mac", 100),
        record("new", "Studio Mac", 200)},
       {"gone", "new"}},
      {"blank names share one key", {record("x", "", 5), record("y", "   ", 9), record("z", "Other", 1)}, {"y", "z"}},
      {"Unicode lower-casing", {record("a", "ÉCRAN", 1), record("b", "écran", 2)}, {"b"}},
      {"final sigma", {record("a", "ΟΔΥΣΣΕΥΣ", 1), record("b", "οδυσσευς", 2)}, {"b"}},
      {"order kept", {record("n2", "B", 5), record("o1", "A", 1), record("n1", "A", 3)}, {"n2", "n1"}},
  };
  // The sigma row needs lower-casing that looks at the word: the capital at the end of ΟΔΥΣΣΕΥΣ
  // becomes ς, while those inside become σ. Mapping letter by letter would give σ at the end and
  // miss the match.
  for (auto& c : cases) {
    EXPECT_EQ(ids(st::collapse_stale_duplicates(c.input)), c.want) << c.name;
  }
  // Nicknames play no part.
  V v{record("old", "Mac", 1), record("new", "Mac", 2)};
  v[0].nickname = "Kept";
  EXPECT_EQ(ids(st::collapse_stale_duplicates(v)), std::vector<std::string>{"new"});
}

TEST(RosterRemoveAll, WritesEmptyListsEvenOverAnUnreadableRoster) {
  TempStateDir dir;
  const std::uint32_t rates[] = {2'000'000};
  ASSERT_TRUE(st::record_session_profile("c1", st::TransportClass::Lan, rates, false, std::nullopt, 10).value());
  // The old text is not JSON, so removal must not depend on reading the roster first. The same
  // call also empties the device profiles seeded above.
  dir.write_raw("paired-clients", "{broken");
  LogCapture logs;
  ASSERT_TRUE(st::remove_all_paired_clients());
  EXPECT_EQ(dir.read_raw("paired-clients"), "[]");
  EXPECT_EQ(dir.read_raw("device-profiles"), "[]");
  EXPECT_TRUE(logs.contains("All paired clients removed"));
}

TEST(RosterRemoveAll, ProfileClearFailureIsOnlyLogged) {
  TempStateDir dir;
  ASSERT_TRUE(st::save_paired_clients({record("c1", "A", 1)}));
  // The directory blocks the temporary file of the profiles alone, so the roster is still written
  // and just the profile clean-up fails.
  std::filesystem::create_directories(dir.state_dir() / ".device-profiles.tmp");
  LogCapture logs;
  ASSERT_TRUE(st::remove_all_paired_clients());
  EXPECT_EQ(dir.read_raw("paired-clients"), "[]");
  EXPECT_TRUE(logs.contains("Paired clients removed but device profiles could not be cleared")) << logs.dump();
  EXPECT_TRUE(logs.contains("All paired clients removed"));
}

TEST(RosterSave, WriteErrorsAreReturned) {
  TempStateDir dir;
  // A save writes to this temporary name first, so a directory in its place makes both the plain
  // save and the add return an error.
  std::filesystem::create_directories(dir.state_dir() / ".paired-hosts.tmp");
  EXPECT_FALSE(st::save_paired_hosts({record("h", "A", 1)}));
  EXPECT_FALSE(st::add_paired_host_with_origin("h", key_b64(1), "A", PairingOrigin::Code));
  PairedClient bad = record("h", "\xff not UTF-8", 1);
  // With the obstacle gone, a failure of the next save has to come from the name: the byte 0xFF
  // cannot occur in UTF-8.
  std::filesystem::remove(dir.state_dir() / ".paired-hosts.tmp");
  auto r = st::save_paired_hosts({bad});
  ASSERT_FALSE(r);
  EXPECT_FALSE(dir.exists("paired-hosts")) << "a list that cannot be written as JSON writes nothing";
}

TEST(RosterConcurrency, ParallelAddsLoseNothing) {
  TempStateDir dir;
  // An add reads the list, changes it and saves it whole, so unguarded threads could overwrite one
  // another's records. 8 threads with 50 adds each must leave 400 records.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  // Failures are counted in the threads and checked after the joins. The counter is atomic because
  // several threads may raise it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run. failures is shared
    // by reference and outlives the threads thanks to the joins below.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "viewer-" + std::to_string(t) + "-" + std::to_string(i);
        // The id is unique to thread and index, so each call is a new pairing and not a renewal.
        // The keys do repeat between threads, which does no harm as records are matched by id.
        if (!st::add_paired_client_with_origin(id, key_b64(static_cast<std::uint8_t>(i)), id, PairingOrigin::Code)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto clients = st::load_paired_clients();
  EXPECT_EQ(clients.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The set drops repeats, so its size rules out that a record stored twice makes up for a lost
  // one.
  std::set<std::string> ids;
  for (const auto& c : clients) ids.insert(c.user_id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace rosters_test
