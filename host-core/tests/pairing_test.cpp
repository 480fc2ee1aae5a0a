// The pairing rules on their own: codes and their lifetime, the confirm
// forms and their refusals, what is stored, the QR payload, and the tailnet
// holds and approvals.
#include <gtest/gtest.h>

#include <set>

#include "corvane_core/json.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_core/storage.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/state_roster_store.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_testkit/log_capture.h"
#include "pairing_fixture.h"

namespace pairing_test {
namespace {

namespace sd = corvane_host_core::session_driver;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;
using corvane_testkit::ViewerPeer;
using O = pr::ConfirmOutcome;

// Identity shared by the confirm and QR tests. The two 32-byte fields have different fill bytes, 1
// and 7, so swapping them shows up: the pairing reply and the QR member k are both expected to
// carry the bytes of 7.
sd::HostIdentity host() { return sd::HostIdentity{kHostId, "Studio", "Linux", Bytes(32, 1), Bytes(32, 7)}; }

// The roster of the state directory in force (each test makes its own).
corvane_host_core::roster_store::RosterStore& store() {
  // One static store serves the whole test program while tests keep changing directories, so a
  // test has to create its TempStateDir before it makes a call that uses this store.
  static corvane_host_core::roster_store::StateRosterStore roster;
  return roster;
}

// Turns an outcome into text that can be compared with an expected reason. An outcome that is not
// a refusal gives a marker instead of a null dereference, so a mismatch prints something readable.
std::string refusal_of(const O& outcome) {
  const auto* r = outcome.get_if<O::Refused>();
  return r ? r->reason : "(not refused)";
}

// Seeds the roster straight through storage, without a confirm, and needs a TempStateDir in force.
// ASSERT_TRUE in a helper returns from the helper alone: the calling test is marked failed but
// still runs on.
void pair_active(const ViewerPeer& v) {
  ASSERT_TRUE(corvane_core::storage::add_paired_client_with_origin(v.device_id(), v.public_key_base64(), "Viewer",
                                                                   corvane_core::storage::PairingOrigin::Code));
}

// The first digit may not be 0, which leaves the codes 100000 to 999999, 900000 in number. The
// draws come from the system random source, so the checks on spread at the end are statistical and
// leave room for chance.
TEST(PairingCode, SixDigitsDrawnAcrossTheWholeRange) {
  // A fixed instant in place of the real clock lets created_at be compared exactly with the time
  // handed to generate.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  std::set<std::string> seen;
  // Starts at the highest digit so that the minimum taken over the draws can only move down.
  char lowest = '9';
  for (int i = 0; i < 400; ++i) {
    const auto state = pr::PairingState::generate(t0, corvane_core::random::system_random());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->code.size(), 6u) << state->code;
    EXPECT_NE(state->code[0], '0') << state->code;
    EXPECT_TRUE(std::ranges::all_of(state->code, [](char c) { return c >= '0' && c <= '9'; })) << state->code;
    EXPECT_EQ(state->created_at, t0);
    lowest = std::min(lowest, state->code[0]);
    seen.insert(state->code);
  }
  // 400 draws form 79800 pairs, so about 0.09 repeats are expected among 900000 codes. The bound
  // tolerates up to nine, which a generator with a much smaller range would exceed.
  EXPECT_GT(seen.size(), 390u);  // 400 draws out of 900000 codes barely ever repeat
  // Missing the digit 1 in all 400 draws has a chance of (8/9)^400, roughly 10^-20, so a failure
  // here points at the range and not at bad luck.
  EXPECT_EQ(lowest, '1');        // a first digit of 1 is drawn (1 in 9 each time)
}

// The limit is inclusive: a code aged exactly 300 s still counts, and one nanosecond more ends it.
// A negative age, from a time earlier than the draw, must read as not expired.
TEST(PairingCode, ExpiresOnlyPastThreeHundredSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  const pr::PairingState state{"123456", t0};
  EXPECT_FALSE(state.expired(t0));
  EXPECT_FALSE(state.expired(t0 + std::chrono::seconds(300)));
  EXPECT_TRUE(state.expired(t0 + std::chrono::seconds(300) + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(state.expired(t0 - std::chrono::seconds(1)));  // a clock read before the draw
}

// The words are matched exactly, case included. "tailnet" gives Unstated too, so a confirm cannot
// name itself a tailnet pairing; that mode is set by the tailnet path.
TEST(PairingMode, ElementSixWords) {
  const struct {
    std::optional<Value> word;
    pr::PairingMode mode;
  } cases[] = {
      {Value::str("qr"), pr::PairingMode::Qr},
      {Value::str("code"), pr::PairingMode::Code},
      {Value::str("QR"), pr::PairingMode::Unstated},
      {Value::str("tailnet"), pr::PairingMode::Unstated},
      {Value::uint(0), pr::PairingMode::Unstated},
      {std::nullopt, pr::PairingMode::Unstated},
  };
  for (const auto& c : cases) {
    // Six nils fill the indexes 0 to 5, so the pushed word lands at index 6. Without a word the
    // array ends at index 5, which covers the element being absent.
    std::vector<Value> items(6, Value::nil());
    if (c.word) items.push_back(*c.word);
    EXPECT_EQ(pr::pairing_mode_of(items), c.mode) << pr::pairing_mode_name(c.mode);
  }
}

// Rows that lack several things at once show which check comes first. A direct confirm with one
// element has neither key nor code and is refused for the key; a relay confirm with one element
// has neither key nor client id and is again refused for the key.
TEST(HandleConfirm, RefusalsInTheirOrderStoreNothing) {
  TempStateDir state;
  const ViewerPeer v("viewer-9");
  const Bytes k = key_bytes(v);
  const Bytes k31(31, 5);
  const Bytes k33(33, 5);  // a Value only views its bytes: these outlive the table
  const struct {
    const char* what;
    Bytes body;
    // The code armed on the host, not the one the viewer sends; nullopt means that no pairing
    // round is running.
    std::optional<std::string> code;
    std::string reason;
    // Separates a real wrong guess from the other refusals that share its reason text. It is
    // expected when a code is armed and a non-empty text differs from it, as 123457 does from
    // 123456. A missing, numeric or empty code, or no armed round, leaves it false.
    bool wrong_code;
  } cases[] = {
      {"not msgpack", Bytes{0xc1}, "123456", "malformed payload", false},
      {"a map", Bytes{0x80}, "123456", "malformed payload", false},
      {"empty array", corvane_proto::write_body({}), "123456", "direct confirm: missing client id", false},
      {"element 0 a number", corvane_proto::write_body({Value::uint(3)}), "123456",
       "direct confirm: missing client id", false},
      {"direct, one element", corvane_proto::write_body({Value::str("viewer-9")}), "123456",
       "direct confirm: bad client key", false},
      {"direct, 31-byte key", corvane_proto::write_body({Value::str("viewer-9"), Value::bin(k31), Value::str("123456")}),
       "123456", "direct confirm: bad client key", false},
      {"direct, 33-byte key before the code",
       corvane_proto::write_body({Value::str("viewer-9"), Value::bin(k33), Value::str("123456")}), "123456",
       "direct confirm: bad client key", false},
      {"direct, no code element", corvane_proto::write_body({Value::str("viewer-9"), Value::bin(k)}), "123456",
       "pairing code mismatch or expired", false},
      {"direct, code a number", direct_body(Direct{"viewer-9", k, Value::uint(123456)}), "123456",
       "pairing code mismatch or expired", false},
      {"direct, no round armed", direct_body(v, "123456"), std::nullopt, "pairing code mismatch or expired", false},
      {"direct, empty code", direct_body(v, ""), "123456", "pairing code mismatch or expired", false},
      {"direct, wrong code", direct_body(v, "123457"), "123456", "pairing code mismatch or expired", true},
      {"direct, code with a trailing digit", direct_body(v, "1234560"), "123456", "pairing code mismatch or expired",
       true},
      {"relay, one element", corvane_proto::write_body({Value::str(kHostId)}), std::nullopt,
       "relay confirm: bad client key", false},
      {"relay, 33-byte key", corvane_proto::write_body({Value::str(kHostId), Value::bin(k33), Value::str("viewer-9")}),
       std::nullopt, "relay confirm: bad client key", false},
      {"relay, two elements", corvane_proto::write_body({Value::str(kHostId), Value::bin(k)}), std::nullopt,
       "relay confirm: missing client id", false},
      {"relay, client id a number", corvane_proto::write_body({Value::str(kHostId), Value::bin(k), Value::uint(9)}),
       std::nullopt, "relay confirm: missing client id", false},
  };
  for (const auto& c : cases) {
    // The hold flag is true for the whole table, yet the relay rows are refused and not held: a
    // malformed relay form never becomes a hold.
    const O outcome = pr::handle_pairing_confirm(c.body, host(), c.code, true, store());
    EXPECT_EQ(refusal_of(outcome), c.reason) << c.what;
    // Guards the dereference; if the outcome is not a refusal, the comparison of reasons above has
    // already failed.
    if (const auto* r = outcome.get_if<O::Refused>()) {
      EXPECT_EQ(r->wrong_code, c.wrong_code) << c.what;
    }
    // The rows share one state directory, so a row stored by mistake would also fail the rows that
    // come after it.
    EXPECT_TRUE(roster_file(state).empty()) << c.what;
  }
}

// The mode word decides the stored origin: "qr" is kept as qr, while an absent or unrecognised
// word pairs just the same but is stored as unknown. A missing name is stored as empty text.
TEST(HandleConfirm, DirectFormWithTheCodeStoresTheClient) {
  const ViewerPeer v("viewer-9");
  const struct {
    const char* what;
    Direct confirm;
    std::string row_origin;
    std::string row_name;
    pr::PairingMode mode;
  } cases[] = {
      {"qr with a name", Direct{"viewer-9", key_bytes(v), Value::str("654321"), "Laptop", "qr"}, "qr", "Laptop",
       pr::PairingMode::Qr},
      {"no element 5", Direct{"viewer-9", key_bytes(v), Value::str("654321"), std::nullopt, std::nullopt}, "unknown",
       "", pr::PairingMode::Unstated},
      {"upper-case mode word", Direct{"viewer-9", key_bytes(v), Value::str("654321"), "Laptop", "QR"}, "unknown",
       "Laptop", pr::PairingMode::Unstated},
  };
  for (const auto& c : cases) {
    // A new directory per row, because the rows pair the same client id and the roster is compared
    // as a whole.
    TempStateDir state;
    const O outcome = pr::handle_pairing_confirm(direct_body(c.confirm), host(), "654321", true, store());
    const auto* paired = outcome.get_if<O::PairedDirect>();
    // An assertion, since the lines below dereference the pointer; the refusal reason is printed
    // to show why the pairing did not happen.
    ASSERT_TRUE(paired) << c.what << ": " << refusal_of(outcome);
    EXPECT_EQ(paired->client_device_id, "viewer-9");
    EXPECT_EQ(paired->client_key, key_bytes(v));
    EXPECT_EQ(paired->mode, c.mode) << c.what;
    // The expected reply is made by the host's own builder, so this checks which identity values
    // go into the reply and not how its bytes are laid out.
    EXPECT_EQ(paired->reply, corvane_host_core::control::build_pairing_init_reply(kHostId, "Studio", "Linux",
                                                                                  Bytes(32, 7)));
    EXPECT_EQ(roster_file(state), std::vector{row_of(v, "active", c.row_origin, c.row_name)}) << c.what;
  }
}

// A key may arrive as an array of 32 small integers instead of a binary value, and must end up as
// the same roster row.
TEST(HandleConfirm, KeyAsAnArrayOfBytesIsAccepted) {
  TempStateDir state;
  const ViewerPeer v("viewer-9");
  std::vector<Value> key_items;
  for (const auto b : key_bytes(v)) key_items.push_back(Value::uint(b));
  // The two nils hold places 3 and 4 so that the name "L" falls on element 5. There is no element
  // 6, hence the origin unknown.
  const Bytes body = corvane_proto::write_body({Value::str("viewer-9"), Value::array(std::move(key_items)),
                                                Value::str("111111"), Value::nil(), Value::nil(), Value::str("L")});
  EXPECT_TRUE(pr::handle_pairing_confirm(body, host(), "111111", true, store()).get_if<O::PairedDirect>());
  EXPECT_EQ(roster_file(state), std::vector{row_of(v, "active", "unknown", "L")});
}

// What selects the form is element 0: the host's own id there means relay, another id means
// direct. The same position 2 is then read as a client id or as a code.
TEST(HandleConfirm, ElementZeroEqualToThisHostIsTheRelayForm) {
  TempStateDir state;
  const ViewerPeer v("viewer-9");
  // A relay form carries no code: even the armed code in element 2 is read as a client id.
  const Bytes body =
      corvane_proto::write_body({Value::str(kHostId), Value::bin(key_bytes(v)), Value::str("654321")});
  // With the hold flag false the confirm is stored at once, so the client id that was read can be
  // checked on the paired outcome.
  const O outcome = pr::handle_pairing_confirm(body, host(), "654321", false, store());
  const auto* paired = outcome.get_if<O::PairedRelay>();
  ASSERT_TRUE(paired) << refusal_of(outcome);
  EXPECT_EQ(paired->client_device_id, "654321");
  EXPECT_TRUE(pr::is_relay_form(body, kHostId));
  EXPECT_FALSE(pr::is_relay_form(direct_body(v, "1"), kHostId));
}

// With the hold flag set, a relay confirm goes straight through only if the roster has the client
// as active and with the very key it sends. An unknown id, a different key or an unpaired status
// makes it wait for approval.
TEST(HandleConfirm, RelayFormHoldsUnlessThePinnedClientConfirmsItsOwnKey) {
  const ViewerPeer v("viewer-9");
  const ViewerPeer impostor("viewer-9");  // same id, another key
  const struct {
    const char* what;
    bool paired_before;
    std::string status_before;
    const ViewerPeer* sender;
    // True asks for the check against the roster; false stands for an approval already given, and
    // then even a changed key is accepted.
    bool hold_flag;
    bool held;
  } cases[] = {
      {"unknown client", false, "", &v, true, true},
      {"active client, its own key", true, "active", &v, true, false},
      {"active client, another key", true, "active", &impostor, true, true},
      {"unpaired client, its own key", true, "unpaired", &v, true, true},
      {"unknown client, operator approved", false, "", &v, false, false},
      {"active client, another key, operator approved", true, "active", &impostor, false, false},
  };
  for (const auto& c : cases) {
    TempStateDir state;
    // Seeding comes before the roster snapshot and the log capture, so that those two see the
    // effects of the confirm alone.
    if (c.paired_before) {
      pair_active(v);
      ASSERT_TRUE(corvane_core::storage::set_paired_client_status(v.device_id(), c.status_before));
    }
    // Held rows are compared with this snapshot and not with an empty roster, because an earlier
    // pairing must survive a hold untouched.
    const auto before = roster_file(state);
    LogCapture logs;
    const O outcome =
        pr::handle_pairing_confirm(relay_body(Relay{"viewer-9", key_bytes(*c.sender), "tok-1"}), host(), std::nullopt,
                                   c.hold_flag, store());
    if (c.held) {
      const auto* held = outcome.get_if<O::Held>();
      ASSERT_TRUE(held) << c.what << ": " << refusal_of(outcome);
      // The hold carries all that a later approval needs, the token included. Until then neither
      // the roster nor the token file may change.
      EXPECT_EQ(held->confirm, (pr::PendingRelayConfirm{"viewer-9", "Phone", key_bytes(*c.sender), "tok-1",
                                                        std::nullopt, pr::PairingMode::Qr}))
          << c.what;
      EXPECT_EQ(roster_file(state), before) << c.what;
      EXPECT_FALSE(state.exists("agent-token")) << c.what;
    } else {
      const auto* paired = outcome.get_if<O::PairedRelay>();
      ASSERT_TRUE(paired) << c.what << ": " << refusal_of(outcome);
      // Expected even for the client that the roster did not know before, so the flag is no
      // evidence of an earlier pairing.
      EXPECT_TRUE(paired->repair) << c.what;
      EXPECT_TRUE(paired->token_saved) << c.what;
      // One row for the id, with its contents replaced. For the approved sender with another key,
      // the seeded name Viewer, origin code and old key give way to Phone, qr and the new key.
      EXPECT_EQ(roster_file(state), std::vector{row_of(*c.sender, "active", "qr", "Phone")}) << c.what;
    }
    // The token is a credential: no line carries it.
    for (const auto& r : logs.records()) EXPECT_EQ(r.line().find("tok-1"), std::string::npos) << r.line();
  }
}

// Saving the token is secondary to the pairing: when it fails, the client is still stored as
// active and the outcome reports the failure through token_saved.
TEST(HandleConfirm, TokenStoreFailureStillPairs) {
  TempStateDir state;
  const ViewerPeer v("viewer-9");
  // The client must already be active with this key; otherwise the confirm, sent with the hold
  // flag true, would be held and never reach the token save.
  pair_active(v);
  // A directory placed at each temporary name keeps a file from being created there, so the token
  // save fails while roster writes still work.
  std::filesystem::create_directories(state.state_dir() / ".agent-token.tmp");
  std::filesystem::create_directories(state.state_dir() / ".recovery-agent-token.tmp");
  const O outcome = pr::handle_pairing_confirm(relay_body(v, "tok-1"), host(), std::nullopt, true, store());
  const auto* paired = outcome.get_if<O::PairedRelay>();
  ASSERT_TRUE(paired) << refusal_of(outcome);
  EXPECT_FALSE(paired->token_saved);
  EXPECT_EQ(roster_file(state), std::vector{row_of(v, "active", "qr", "Phone")});
}

// Unlike a token that cannot be saved, a roster that cannot be written turns the pairing into a
// refusal, in the direct form, the relay form and the approval of a hold.
TEST(HandleConfirm, RosterWriteFailureRefusesTheFormsPairing) {
  TempStateDir state;
  const ViewerPeer v("viewer-9");
  break_roster_writes(state);
  EXPECT_EQ(refusal_of(pr::handle_pairing_confirm(direct_body(v, "123456"), host(), "123456", true, store())),
            "direct confirm: persist failed");
  // The hold flag is false because an unknown client would otherwise be held before the write is
  // tried.
  EXPECT_EQ(refusal_of(pr::handle_pairing_confirm(relay_body(v), host(), std::nullopt, false, store())),
            "relay confirm: persist failed");
  // Built by hand, since approving takes just the hold and the store. Its refusal has the same
  // text as that of an unheld relay confirm.
  const pr::PendingRelayConfirm held{"viewer-9", "Phone", key_bytes(v), std::nullopt, std::nullopt,
                                     pr::PairingMode::Code};
  EXPECT_EQ(refusal_of(pr::approve_held_relay_pairing(held, store())), "relay confirm: persist failed");
  EXPECT_TRUE(roster_file(state).empty());
}

// Peeking does not judge the code: these bodies carry an empty one and are still read. A claim
// counts when the node id under "s" and the login under "l" are both text, even empty text;
// otherwise the claim is dropped and the rest is kept.
TEST(PeekDirectConfirm, ReadsTheClaimOnlyWhenBothTextsArePresent) {
  const ViewerPeer v("viewer-9");
  const Bytes k = key_bytes(v);
  // Builds a direct confirm that varies in the claim and, where a row asks for it, in the name. An
  // absent name is expected to come back as empty text.
  const auto with_claim = [&](std::optional<Value> claim, std::optional<std::string> name = std::string("Laptop")) {
    return direct_body(Direct{"viewer-9", k, Value::str(""), std::move(name), std::nullopt, std::move(claim)});
  };
  const struct {
    const char* what;
    Bytes body;
    // nullopt here means the body is not a usable direct confirm at all, which differs from a
    // confirm whose claim is nullopt.
    std::optional<sd::TailnetConfirm> expected;
  } cases[] = {
      {"claim", with_claim(claim_map("nLAPTOP", "alice@example.com")),
       sd::TailnetConfirm{"viewer-9", "Laptop", k, laptop_claim()}},
      {"empty node id still a claim", with_claim(claim_map("", "alice@example.com"), std::nullopt),
       sd::TailnetConfirm{"viewer-9", "", k, tw::TailnetClaim{"", "alice@example.com"}}},
      {"no element 7", with_claim(std::nullopt), sd::TailnetConfirm{"viewer-9", "Laptop", k, std::nullopt}},
      {"login missing", with_claim(Value::map({Value::str("s"), Value::str("nLAPTOP")})),
       sd::TailnetConfirm{"viewer-9", "Laptop", k, std::nullopt}},
      {"login not text", with_claim(Value::map({Value::str("s"), Value::str("n"), Value::str("l"), Value::uint(1)})),
       sd::TailnetConfirm{"viewer-9", "Laptop", k, std::nullopt}},
      {"claim an array", with_claim(Value::array({Value::str("s"), Value::str("n")})),
       sd::TailnetConfirm{"viewer-9", "Laptop", k, std::nullopt}},
      {"this host's id", relay_body(v), std::nullopt},
      {"31-byte key", direct_body(Direct{"viewer-9", Bytes(31, 1), Value::str("")}), std::nullopt},
      {"not an array", Bytes{0xa1, 'x'}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pr::peek_direct_confirm(c.body, kHostId), c.expected) << c.what;
}

// Whole strings are compared, so the order of the members matters as much as their values: c, d,
// k, l, m, n, p, r, t, t6, v. An optional member that does not apply is absent, not null or empty.
TEST(QrPayload, MembersInKeyOrderAndOnlyWhenTheyApply) {
  // The same 32 bytes of 7 that host() puts in its last field, which ties the k member to that
  // field.
  const std::string k = corvane_core::base64::encode(Bytes(32, 7));
  const auto json = [&](std::optional<std::string_view> l, std::optional<std::string_view> r,
                        std::optional<std::string_view> m, std::optional<std::string_view> t,
                        std::optional<std::string_view> t6) {
    // On failure the helper records it and returns empty text, so the comparison in the caller
    // fails as well instead of reading a missing value.
    auto text = pr::qr_payload_json(host(), "482913", l, r, m, t, t6);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  };
  // The smallest payload: with no address known, the code, the host's identity and the version are
  // still present.
  EXPECT_EQ(json(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            R"({"c":"482913","d":"host-1","k":")" + k + R"(","n":"Studio","p":"Linux","v":4})");
  EXPECT_EQ(json("ws://192.168.1.5:47800/ws", "wss://relay.example/ws", "aa:bb:cc:dd:ee:ff",
                 "ws://100.101.102.103:47800/ws", "ws://[fd7a:115c:a1e0::3]:47800/ws"),
            R"({"c":"482913","d":"host-1","k":")" + k +
                R"(","l":"ws://192.168.1.5:47800/ws","m":"aa:bb:cc:dd:ee:ff","n":"Studio","p":"Linux",)"
                R"("r":"wss://relay.example/ws","t":"ws://100.101.102.103:47800/ws",)"
                R"("t6":"ws://[fd7a:115c:a1e0::3]:47800/ws","v":4})");
  // An empty MAC and Tailscale URLs whose host is not a tailnet address are left out.
  EXPECT_EQ(json(std::nullopt, std::nullopt, "", "ws://192.168.1.5:47800/ws", "ws://laptop.example.ts.net/ws"),
            R"({"c":"482913","d":"host-1","k":")" + k + R"(","n":"Studio","p":"Linux","v":4})");
}

// The verdict on the peer is passed in ready made, so no lookup takes place here. A peer that
// passes is held for a decision, never paired directly, and a peer of another user is held too,
// with its card marked.
TEST(TailnetRules, BeginHoldsAnEligiblePeerWithItsCard) {
  TempStateDir state;
  const ViewerPeer v("viewer-9");
  tw::TailnetPeer other_user = laptop();
  // The login name stays the same and the user id alone changes from 42 to 77, so the other-user
  // mark has to come from the id.
  other_user.user_id = 77;
  const struct {
    const char* what;
    std::string client_id;
    Bytes key;
    tw::Eligibility verdict;
    std::string reason;  // empty: held
    bool other_user;
  } cases[] = {
      {"same user", "viewer-9", key_bytes(v), eligible(), "", false},
      {"another user id", "viewer-9", key_bytes(v), eligible(other_user), "", true},
      {"33-byte key", "viewer-9", Bytes(33, 1), eligible(), "tailnet confirm: bad client key", false},
      {"empty client id", "", key_bytes(v), eligible(), "tailnet confirm: missing client id", false},
      {"tagged", "viewer-9", key_bytes(v), tw::Eligibility{tw::Eligibility::Tagged{{"tag:server"}}},
       "tailnet peer is tagged (no human owner)", false},
      {"subnet router", "viewer-9", key_bytes(v), tw::Eligibility{tw::Eligibility::SubnetRouter{}},
       "tailnet peer advertises subnet routes", false},
      {"other account", "viewer-9", key_bytes(v), tw::Eligibility{tw::Eligibility::ForeignAccount{7, 42}},
       "tailnet peer belongs to another Tailscale account", false},
  };
  for (const auto& c : cases) {
    const O outcome = pr::begin_tailnet_pairing(c.client_id, "Laptop", c.key, c.verdict, self_identity());
    // An empty reason marks a row that must be held; the refusal rows end here because they have
    // no hold to inspect.
    if (!c.reason.empty()) {
      EXPECT_EQ(refusal_of(outcome), c.reason) << c.what;
      continue;
    }
    const auto* held = outcome.get_if<O::Held>();
    ASSERT_TRUE(held) << c.what;
    EXPECT_EQ(held->confirm,
              (pr::PendingRelayConfirm{"viewer-9", "Laptop", key_bytes(v), std::nullopt,
                                       pr::TailnetPeerCard{"nLAPTOP", "laptop", "alice@example.com",
                                                           c.other_user ? 77u : 42u, c.other_user},
                                       pr::PairingMode::Tailnet}))
        << c.what;
  }
  // Looked at once after the loop, and that covers the held rows as well: beginning a tailnet
  // pairing must leave nothing in the roster.
  EXPECT_TRUE(roster_file(state).empty());
}

// A tailnet hold for viewer-9 as begin_tailnet_pairing builds it.
pr::PendingRelayConfirm tailnet_hold(const ViewerPeer& v) {
  // No token, a peer card and the mode Tailnet. Both approval paths refuse a hold whose card is
  // missing or whose mode differs, so the tests below start from this one and spoil a single part.
  return pr::PendingRelayConfirm{v.device_id(),
                                 "Laptop",
                                 key_bytes(v),
                                 std::nullopt,
                                 pr::TailnetPeerCard{"nLAPTOP", "laptop", "alice@example.com", 42, false},
                                 pr::PairingMode::Tailnet};
}

// The first row passes, and each later row changes a single input, so its reason names the check
// that stopped it. Pairing without an operator needs a valid hold, a fresh eligible answer for the
// same node, a pinned identity and a claim that fits.
TEST(TailnetRules, AutoPairRechecksInOrderBeforeStoring) {
  const ViewerPeer v("viewer-9");
  tw::TailnetPeer renamed = laptop();
  // Only the stable id differs from the card on the hold, which is enough to count as another
  // peer.
  renamed.stable_id = "nOTHER";
  pr::PendingRelayConfirm relay_hold = tailnet_hold(v);
  // The card stays in place here, so the refusal has to come from the mode.
  relay_hold.mode = pr::PairingMode::Code;
  pr::PendingRelayConfirm no_card = tailnet_hold(v);
  no_card.tailnet.reset();
  const struct {
    const char* what;
    pr::PendingRelayConfirm held;
    std::optional<tw::PinnedIdentity> pinned;
    std::optional<tw::TailnetClaim> claim;
    // A lookup made anew at approval time. When it fails, the reason follows the kind of error
    // alone: neither the detail "connect timed out" nor the status 404 shows up in the text.
    tw::VerifyAnswer recheck;
    std::string reason;  // empty: stored
  } cases[] = {
      {"everything matches", tailnet_hold(v), pin(), laptop_claim(), eligible(), ""},
      {"not a tailnet hold", relay_hold, pin(), laptop_claim(), eligible(), "tailnet approve: not a tailnet hold"},
      {"no card", no_card, pin(), laptop_claim(), eligible(), "tailnet approve: no peer on the hold"},
      {"daemon gone", tailnet_hold(v), pin(), laptop_claim(),
       std::unexpected(whois_error(tw::WhoisError::Kind::NotDetected)), "tailscale daemon not detected"},
      {"transport failure", tailnet_hold(v), pin(), laptop_claim(),
       std::unexpected(tw::WhoisError{tw::WhoisError::Kind::Transport, "connect timed out", 0}),
       "tailscale localapi transport failure"},
      {"refused address", tailnet_hold(v), pin(), laptop_claim(),
       std::unexpected(tw::WhoisError{tw::WhoisError::Kind::Refused, {}, 404}),
       "tailscale localapi refused the address"},
      {"now a subnet router", tailnet_hold(v), pin(), laptop_claim(), tw::Eligibility{tw::Eligibility::SubnetRouter{}},
       "tailnet peer advertises subnet routes"},
      {"node changed", tailnet_hold(v), pin(), laptop_claim(), eligible(renamed),
       "tailnet approve: peer changed since the prompt"},
      {"pin gone", tailnet_hold(v), std::nullopt, laptop_claim(), eligible(),
       "this machine is not verified with Tailscale"},
      {"claim of another login", tailnet_hold(v), pin(), tw::TailnetClaim{"nLAPTOP", "bob@example.com"}, eligible(),
       "the viewer verified with a different Tailscale login"},
  };
  for (const auto& c : cases) {
    // A fresh directory per row lets a refused row be checked for an empty roster, whatever the
    // row before it stored.
    TempStateDir state;
    const O outcome = pr::approve_tailnet_auto_pair(c.held, self_identity(), c.pinned, c.claim, c.recheck, store());
    if (!c.reason.empty()) {
      EXPECT_EQ(refusal_of(outcome), c.reason) << c.what;
      EXPECT_TRUE(roster_file(state).empty()) << c.what;
      continue;
    }
    const auto* paired = outcome.get_if<O::PairedRelay>();
    ASSERT_TRUE(paired) << c.what << ": " << refusal_of(outcome);
    // False for a tailnet pairing, whereas the relay confirms above report true.
    EXPECT_FALSE(paired->repair);
    EXPECT_EQ(paired->mode, pr::PairingMode::Tailnet);
    EXPECT_EQ(roster_file(state), std::vector{row_of(v, "active", "tailnet", "Laptop")}) << c.what;
  }
}

// This approval receives no pin, no claim and no identity of this host, so it cannot compare
// logins. It still insists on a fresh answer, an eligible peer and the same node as on the hold.
TEST(TailnetRules, OperatorApprovalChecksTheFreshAnswerOnly) {
  const ViewerPeer v("viewer-9");
  tw::TailnetPeer renamed = laptop();
  renamed.stable_id = "nOTHER";
  tw::TailnetPeer other_login = laptop();
  other_login.login_name = "bob@example.com";
  const struct {
    const char* what;
    // nullopt means that no lookup result is there at all, and it is refused with the same text as
    // a daemon that was not detected.
    std::optional<tw::VerifyAnswer> answer;
    std::string reason;  // empty: stored
  } cases[] = {
      // The operator decides: a peer the auto-pair would refuse is stored.
      {"same node, another login", eligible(other_login), ""},
      {"no answer", std::nullopt, "tailscale daemon not detected"},
      {"token unreadable", std::unexpected(whois_error(tw::WhoisError::Kind::TokenUnreadable)),
       "tailscale localapi token unreadable"},
      {"malformed", std::unexpected(tw::WhoisError{tw::WhoisError::Kind::Malformed, "no Node", 0}),
       "tailscale localapi answer malformed"},
      {"unsupported", std::unexpected(whois_error(tw::WhoisError::Kind::Unsupported)),
       "tailnet verification unsupported on this platform"},
      {"tagged now", tw::Eligibility{tw::Eligibility::Tagged{{"tag:ci"}}}, "tailnet peer is tagged (no human owner)"},
      {"node changed", eligible(renamed), "tailnet approve: peer changed since the prompt"},
  };
  for (const auto& c : cases) {
    TempStateDir state;
    const O outcome = pr::approve_held_tailnet_pairing(tailnet_hold(v), c.answer, store());
    if (!c.reason.empty()) {
      EXPECT_EQ(refusal_of(outcome), c.reason) << c.what;
      EXPECT_TRUE(roster_file(state).empty()) << c.what;
    } else {
      EXPECT_TRUE(outcome.get_if<O::PairedRelay>()) << c.what << ": " << refusal_of(outcome);
      // The name and key in the row come from the hold, not from the fresh answer, which supplies
      // no more than permission to go on.
      EXPECT_EQ(roster_file(state), std::vector{row_of(v, "active", "tailnet", "Laptop")}) << c.what;
    }
  }
  // The hold itself is checked too. The fresh answer is a good one in these two calls, so the
  // altered mode or the missing card is what causes the refusal.
  pr::PendingRelayConfirm relay_hold = tailnet_hold(v);
  relay_hold.mode = pr::PairingMode::Qr;
  EXPECT_EQ(refusal_of(pr::approve_held_tailnet_pairing(relay_hold, eligible(), store())),
            "tailnet approve: not a tailnet hold");
  pr::PendingRelayConfirm no_card = tailnet_hold(v);
  no_card.tailnet.reset();
  EXPECT_EQ(refusal_of(pr::approve_held_tailnet_pairing(no_card, eligible(), store())), "tailnet approve: no peer on the hold");
}

// The verdict is a refusal code, and nullopt means the pairing may go ahead. A failed lookup and
// an ineligible peer both come out as OtherLogin, so the caller cannot tell those two apart from
// the code.
TEST(TailnetRules, AutoPairVerdictFromTheWhoisAnswer) {
  tw::TailnetPeer tagged = laptop();
  // The row using this peer also has no claim, yet Tagged is expected: the tags are looked at
  // before the claim.
  tagged.tags = {"tag:ci"};
  const struct {
    const char* what;
    tw::VerifyAnswer lookup;
    std::optional<tw::TailnetClaim> claim;
    std::optional<tw::TailnetRefusal> verdict;
  } cases[] = {
      {"passes", eligible(), laptop_claim(), std::nullopt},
      {"claim of another login", eligible(), tw::TailnetClaim{"nLAPTOP", "bob@example.com"},
       tw::TailnetRefusal::ClaimOtherLogin},
      {"tagged before the claim", eligible(tagged), std::nullopt, tw::TailnetRefusal::Tagged},
      {"no answer", std::unexpected(whois_error(tw::WhoisError::Kind::NotDetected)), laptop_claim(),
       tw::TailnetRefusal::OtherLogin},
      {"not eligible", tw::Eligibility{tw::Eligibility::ForeignAccount{1, 42}}, laptop_claim(),
       tw::TailnetRefusal::OtherLogin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pr::tailnet_auto_pair_verdict(c.lookup, self_identity(), pin(), c.claim), c.verdict) << c.what;
  }
}

}  // namespace
}  // namespace pairing_test
