/*
 * Tests how a host reads its pinned recovery endpoint, counts authority epochs, chooses and stores
 * tokens, and enrols with the authority. Tests that depend on stored state write raw files into a
 * TempStateDir, and table rows get a fresh one each, so no row sees another's files. Many rows
 * compare error texts, so rewording a message in the library breaks them. In the exchange, begin
 * seals a snapshot into the first IK message, a DissononcePeer reads it and answers, and finish
 * uses up the enrollment state to check the receipt against the epoch that was sent.
 */
#include "corvane_core/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/dissononce_peer.h"

namespace recovery_test {
namespace {
namespace rec = corvane_core::recovery;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using corvane_testkit::TempStateDir;

// 32 bytes encode to 44 characters, the last of them one "=". The row for a key without padding
// relies on this when it keeps the first 43.
const std::string kKey = corvane_core::base64::encode(Bytes(32, 7));
const std::string kPinnedUrl = "wss://authority.example:8443/ws";

// The arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string pin_json(const std::string& url, const std::string& key) {
  return R"({"relay_url":")" + url + R"(","public_key":")" + key + R"("})";
}

// ---- the pin ----

TEST(RecoveryPin, ConfiguredTable) {
  // ok says whether configured() succeeds and pinned whether it then holds an endpoint. A missing
  // file is a success without a pin, whereas a file with bad contents is an error, so damage is
  // never taken for "not pinned".
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // nullopt: no file
    bool unreadable;
    bool ok;
    bool pinned;
    std::string error_contains;
  } cases[] = {
      {"no file", std::nullopt, false, true, false, ""},
      {"object", pin_json(kPinnedUrl, kKey), false, true, true, ""},
      {"keys in the other order",
       R"({"public_key":")" + kKey + R"(","relay_url":")" + kPinnedUrl + R"("})", false, true, true, ""},
      {"two-element array", R"([")" + kPinnedUrl + R"(",")" + kKey + R"("])", false, true, true, ""},
      {"extra key", R"({"relay_url":")" + kPinnedUrl + R"(","public_key":")" + kKey + R"(","x":1})", false, false,
       false, "unknown field `x`"},
      {"missing key", R"({"relay_url":")" + kPinnedUrl + R"("})", false, false, false, "missing field `public_key`"},
      {"repeated key", R"({"relay_url":"wss://a/ws","relay_url":")" + kPinnedUrl + R"(","public_key":")" + kKey + R"("})",
       false, false, false, "duplicate key \"relay_url\""},
      {"three-element array", R"([")" + kPinnedUrl + R"(",")" + kKey + R"(","x"])", false, false, false, "expected at most 2 values"},
      {"number for the key", R"({"relay_url":")" + kPinnedUrl + R"(","public_key":7})", false, false, false,
       "invalid type"},
      {"not JSON", std::string("wss://authority.example/ws"), false, false, false, ""},
      {"ws:// instead of wss://", pin_json("ws://authority.example/ws", kKey), false, false, false,
       "recovery requires WSS /ws"},
      {"another path", pin_json("wss://authority.example/relay", kKey), false, false, false,
       "recovery requires WSS /ws"},
      {"user info in the authority", pin_json("wss://me@authority.example/ws", kKey), false, false, false,
       "invalid relay authority"},
      {"31-byte key", pin_json(kPinnedUrl, corvane_core::base64::encode(Bytes(31, 7))), false, false, false,
       "invalid public key length"},
      {"key without padding", pin_json(kPinnedUrl, kKey.substr(0, 43)), false, false, false, "Base64"},
      {"unreadable file", std::nullopt, true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempStateDir dir;
    if (c.stored) dir.write_raw("recovery-endpoint", *c.stored);
    // A directory in the file's place makes the read fail without looking like a missing file.
    // Unlike removed permissions, this also works when the tests run as root.
    if (c.unreadable) fs::create_directories(dir.key_path("recovery-endpoint"));
    auto r = rec::configured();
    // ASSERT leaves the whole test, not just this row, because the branches below depend on r
    // being in the expected state.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
    if (r) {
      EXPECT_EQ(r->has_value(), c.pinned);
      if (c.pinned) {
        EXPECT_EQ((*r)->relay_url, kPinnedUrl);
        EXPECT_EQ((*r)->public_key, kKey);
      }
    } else {
      // Looks for a part of the text only, so a row doesn't have to spell out the parser's full
      // message.
      EXPECT_NE(r.error().to_string().find(c.error_contains), std::string::npos) << r.error().to_string();
    }
    // A pin that cannot be read selects recovery for every URL and gives no
    // token at all; no pin selects only the designated host.
    EXPECT_EQ(rec::is_selected("wss://ordinary.example/ws"), !c.ok || c.pinned);
    EXPECT_TRUE(rec::is_selected("wss://recovery.relay.corvane.app/ws"));
    if (!c.ok) {
      // The flag is false and no token file exists, which without a pin would be a success with no
      // token. The failure therefore comes from the unreadable pin alone.
      EXPECT_FALSE(rec::registration_token("wss://ordinary.example/ws", false));
    }
  }
}

TEST(RecoveryPin, EnrollmentUrlTable) {
  struct Case {
    std::string relay_url;
    std::string result;  // the URL, or the error text
  } cases[] = {
      {"wss://authority.example/ws", "https://authority.example/api/v1/recovery"},
      {"wss://authority.example:8443/ws", "https://authority.example:8443/api/v1/recovery"},
      {"wss://a/ws", "https://a/api/v1/recovery"},
      {"wss:///ws", "invalid relay authority"},
      {"wss://ws", "recovery requires WSS /ws"},  // 8 bytes
      {"WSS://authority.example/ws", "recovery requires WSS /ws"},
      {"wss://authority.example/ws/", "recovery requires WSS /ws"},
      {"wss://authority.example/x/ws", "invalid relay authority"},
      {"wss://authority.example?q/ws", "invalid relay authority"},
      {"wss://authority.example#f/ws", "invalid relay authority"},
      {"wss://auth\\ority/ws", "invalid relay authority"},
      {"wss://auth ority/ws", "invalid relay authority"},
      {"wss://auth\tority/ws", "invalid relay authority"},
      {"wss://auth\xc2\xa0ority/ws", "invalid relay authority"},  // no-break space
      {"wss://auth\xe3\x80\x80ority/ws", "invalid relay authority"},  // ideographic space
      {"wss://b\xc3\xbc" "cher.example/ws", "https://b\xc3\xbc" "cher.example/api/v1/recovery"},
  };
  for (const auto& c : cases) {
    auto r = rec::Endpoint{c.relay_url, kKey}.enrollment_url();
    EXPECT_EQ(r ? *r : r.error().to_string(), c.result) << c.relay_url;
  }
  // "AAAA" is valid Base64 but decodes to 3 bytes. The URL is fine here, so this shows that
  // enrollment_url checks the key as well, although the key doesn't appear in its result.
  const rec::Endpoint short_key{"wss://a/ws", "AAAA"};
  EXPECT_EQ(short_key.enrollment_url().error().to_string(), "invalid public key length");
}

TEST(RecoveryPin, DecodeKey) {
  EXPECT_EQ(rec::decode_key(kKey).value(), (std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                        7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  // One byte too many; with the 31-byte row of the pin table this fixes the length at exactly 32.
  EXPECT_EQ(rec::decode_key(corvane_core::base64::encode(Bytes(33, 1))).error().to_string(), "invalid public key length");
  EXPECT_FALSE(rec::decode_key("not base64"));
}

// The host is written out here instead of taken from the library constant, so a change to that
// constant fails this table. The host has to match as a whole: an added label in front or behind,
// or the parent domain alone, isn't enough.
TEST(RecoveryHost, IsRecoveryNameTable) {
  struct Case {
    const char* url;
    bool yes;
  } cases[] = {
      {"wss://recovery.relay.corvane.app/ws", true},
      {"wss://RECOVERY.Relay.Corvane.APP/ws", true},
      {"wss://recovery.relay.corvane.app:443/ws", true},
      {"wss://recovery.relay.corvane.app./ws", true},
      {"wss://recovery.relay.corvane.app..:8443", true},
      {"https://recovery.relay.corvane.app", true},
      {"anything://recovery.relay.corvane.app/x?y", true},
      {"recovery.relay.corvane.app", false},
      {"wss://user@recovery.relay.corvane.app/ws", false},
      {"wss://recovery.relay.corvane.app?x=1", false},
      {"wss://[recovery.relay.corvane.app]/ws", false},
      {"wss://x.recovery.relay.corvane.app/ws", false},
      {"wss://recovery.relay.corvane.app.evil/ws", false},
      {"wss://relay.corvane.app/ws", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::is_recovery_name(c.url), c.yes) << c.url;
}

// ---- the epoch ----

TEST(RecoveryEpoch, EpochFileTable) {
  // next_epoch reads the stored number, adds one, writes it back and returns it. Surrounding
  // whitespace and a plus sign are accepted. The highest epoch handed out is 2^63 - 1, so a stored
  // 9223372036854775807 is already exhausted. Larger values up to 2^64 - 1 still parse and give
  // the same error, while 2^64 fails in the parser.
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::uint64_t> next;  // nullopt: fails
    std::string error;
  } cases[] = {
      {"41", 42, ""},
      {" 41\n", 42, ""},
      {"+41", 42, ""},
      {"0", 1, ""},
      {"9223372036854775806", 9223372036854775807ull, ""},
      {"9223372036854775807", std::nullopt, "authority epoch exhausted"},
      {"18446744073709551615", std::nullopt, "authority epoch exhausted"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"4a", std::nullopt, "invalid digit found in string"},
      {"4 2", std::nullopt, "invalid digit found in string"},
      {std::nullopt, std::nullopt, ""},  // provisioning missing: the read error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no file>"));
    TempStateDir dir;
    if (c.stored) dir.write_raw("recovery-authority-epoch", *c.stored);
    auto r = rec::next_epoch();
    ASSERT_EQ(r.has_value(), c.next.has_value()) << (r ? "" : r.error().to_string());
    if (r) {
      EXPECT_EQ(*r, *c.next);
      // The file is rewritten in plain form: " 41\n" becomes "42", without the space or the
      // newline.
      EXPECT_EQ(dir.read_raw("recovery-authority-epoch"), std::to_string(*c.next));
    } else if (c.stored) {
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(dir.read_raw("recovery-authority-epoch"), *c.stored) << "nothing written";
    } else {
      // A missing file has to be distinguishable from a damaged one. It isn't read as epoch 0,
      // because numbering would then start again at values that may have been used.
      EXPECT_TRUE(r.error().not_found());
      EXPECT_FALSE(dir.exists("recovery-authority-epoch")) << "never created";
    }
  }
}

// Six threads making 15 calls each take 90 epochs, which starting from 100 must be exactly 101 to
// 190. A read and a write that weren't done as one step would let two threads return the same
// number.
TEST(RecoveryEpoch, ConcurrentCallersGetDistinctIncreasingEpochs) {
  TempStateDir dir;
  dir.write_raw("recovery-authority-epoch", "100");
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element. No lock is needed in the test.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      // A failed call is recorded as 0, which then shows up below as a smallest value other than
      // 101.
      for (int i = 0; i < kEach; ++i) got[t].push_back(rec::next_epoch().value_or(0));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& g : got) {
    // Sortedness would allow equal neighbours; the size of the merged set is what rules out
    // duplicates, within a thread and between threads.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 101u);
  // 90 distinct values with 101 as the lowest and 190 as the highest leave no room for a gap.
  EXPECT_EQ(*all.rbegin(), 100u + kThreads * kEach);
  EXPECT_EQ(dir.read_raw("recovery-authority-epoch"), std::to_string(100 + kThreads * kEach));
}

// ---- tokens ----

TEST(RecoveryTokens, RegistrationTokenTable) {
  const std::string ordinary = "wss://relay.example/ws";
  const std::string designated = "wss://recovery.relay.corvane.app/ws";
  // Without a pin the ordinary token is used, unless the flag or the host asks for recovery, which
  // is an error. With a pin the URL must equal the pinned text exactly, so a difference in letter
  // case alone is a mismatch. The ordinary token is never a fallback there: the row without a
  // recovery token has "tok" stored and still fails.
  struct Case {
    const char* what;
    bool pinned;
    std::optional<std::string> agent_token, recovery_token;
    std::string url;
    bool selected;
    // An inner nullopt is a success that yields no token, which is different from a failure.
    std::optional<std::optional<std::string>> token;  // outer nullopt: fails
    std::string error;
  } cases[] = {
      {"no pin: the ordinary token", false, "tok", std::nullopt, ordinary, false, std::optional<std::string>("tok"), ""},
      {"no pin, no token", false, std::nullopt, "rtok", ordinary, false, std::optional<std::string>(), ""},
      {"no pin, empty token", false, "", std::nullopt, ordinary, false, std::optional<std::string>(), ""},
      {"no pin but recovery selected", false, "tok", std::nullopt, ordinary, true, std::nullopt,
       "recovery endpoint not pinned"},
      {"no pin, the designated host", false, "tok", std::nullopt, designated, false, std::nullopt,
       "recovery endpoint not pinned"},
      {"pin: the recovery token", true, "tok", "rtok", kPinnedUrl, true, std::optional<std::string>("rtok"), ""},
      {"pin: an empty recovery token is returned", true, "tok", "", kPinnedUrl, false,
       std::optional<std::string>(""), ""},
      {"pin: no recovery token", true, "tok", std::nullopt, kPinnedUrl, true, std::nullopt, ""},
      {"pin: another relay", true, "tok", "rtok", ordinary, true, std::nullopt, "recovery endpoint mismatch"},
      {"pin: the same relay spelt differently", true, "tok", "rtok", "wss://AUTHORITY.example:8443/ws", true,
       std::nullopt, "recovery endpoint mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempStateDir dir;
    if (c.pinned) dir.write_raw("recovery-endpoint", pin_json(kPinnedUrl, kKey));
    if (c.agent_token) dir.write_raw("agent-token", *c.agent_token);
    if (c.recovery_token) dir.write_raw("recovery-agent-token", *c.recovery_token);
    auto r = rec::registration_token(c.url, c.selected);
    ASSERT_EQ(r.has_value(), c.token.has_value()) << (r ? "" : r.error().to_string());
    if (r) {
      // Both sides are optionals, so an absent token and an empty one don't compare equal.
      EXPECT_EQ(*r, *c.token);
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      // A pinned host without its recovery token gets the plain read error, which callers can
      // recognise through not_found.
      EXPECT_TRUE(r.error().not_found());
    }
  }
}

TEST(RecoveryTokens, SavedTokenGoesUnderTheKeyItsRelayBelongsTo) {
  // Any one of three signs sends the token to the recovery key: a live recovery connection, a
  // stored relay URL naming the designated host, or a pin file. The pin needn't match the stored
  // relay, and one that can't be parsed counts too, so an unclear state doesn't overwrite the
  // ordinary token.
  struct Case {
    const char* what;
    bool active_relay;
    std::optional<std::string> relay_url;
    std::optional<std::string> pin;
    bool recovery;
  } cases[] = {
      {"ordinary host", false, "wss://relay.example/ws", std::nullopt, false},
      {"no relay setting", false, std::nullopt, std::nullopt, false},
      {"a live recovery relay connection", true, "wss://relay.example/ws", std::nullopt, true},
      {"stored relay is the designated host", false, "wss://Recovery.Relay.Corvane.App:443/ws", std::nullopt, true},
      {"a pin", false, "wss://relay.example/ws", pin_json(kPinnedUrl, kKey), true},
      {"a pin that cannot be read", false, "wss://relay.example/ws", std::string("{"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempStateDir dir;
    if (c.relay_url) dir.write_raw("relay-url", *c.relay_url);
    if (c.pin) dir.write_raw("recovery-endpoint", *c.pin);
    if (c.active_relay) rec::ACTIVE_RECOVERY_RELAYS.fetch_add(1);
    auto r = rec::save_received_agent_token("issued");
    // The counter is shared by the whole process. It is put back before the ASSERT, which could
    // leave the function and let later tests run as if a recovery relay were connected.
    if (c.active_relay) rec::ACTIVE_RECOVERY_RELAYS.fetch_sub(1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(dir.exists("recovery-agent-token"), c.recovery);
    // Exactly one of the two files may appear; a token written under both names would fail here.
    EXPECT_EQ(dir.exists("agent-token"), !c.recovery);
    EXPECT_EQ(dir.read_raw(c.recovery ? "recovery-agent-token" : "agent-token"), "issued");
  }
}

// ---- the IK exchange against an independent authority ----

rec::Snapshot sample_snapshot(std::uint64_t epoch) {
  rec::Snapshot s;
  s.host_id = "3f1c2a9e-0000-4000-8000-000000000001";
  s.epoch = epoch;
  s.observed_at = 1700000000;
  s.challenge = "challenge-\xc3\xa9";
  s.grants = {{"viewer-1", kKey, true}, {"viewer-2", "b64==", false}};
  return s;
}

TEST(RecoveryExchange, SnapshotJsonIsCompactInDeclaredOrder) {
  // Compared as exact text, since these bytes become the handshake payload. The challenge sits in
  // an ordinary literal because a raw string would not turn \xc3\xa9 into the two bytes of the
  // accented letter.
  EXPECT_EQ(rec::snapshot_json(sample_snapshot(42)).value(),
            R"({"version":1,"host_id":"3f1c2a9e-0000-4000-8000-000000000001","epoch":42,"observed_at":1700000000,)"
            "\"challenge\":\"challenge-\xc3\xa9\",\"retired\":false,"
            R"("grants":[{"client_id":"viewer-1","public_key":")" + kKey +
                R"(","active":true},{"client_id":"viewer-2","public_key":"b64==","active":false}]})");
  rec::Snapshot bad = sample_snapshot(1);
  bad.challenge = "\xff";
  EXPECT_FALSE(rec::snapshot_json(bad)) << "a text that is not UTF-8 cannot be written";
}

TEST(RecoveryExchange, BeginAndFinishAgainstAnIkResponderTable) {
  // Noise mixes the prologue into the handshake hash, so both ends need identical bytes; a
  // difference would make the first message fail to open.
  const std::string prologue(rec::ENROLLMENT_PROLOGUE);
  struct Case {
    const char* what;
    // The number is an offset from the epoch the authority read: with 777 sent, 1 answers 778 and
    // -1 answers 776. A receipt is good only for the exact epoch, so a newer one is refused as
    // well.
    std::string answer;  // command to the authority
    std::optional<std::string> error;
  } cases[] = {
      {"receipt for the epoch sent", "answer_receipt 0 token-abc", std::nullopt},
      {"epoch one above", "answer_receipt 1 token-abc", "invalid receipt"},
      {"epoch one below", "answer_receipt -1 token-abc", "invalid receipt"},
      {"empty token", "answer_receipt 0", "invalid receipt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = corvane_core::crypto::generate_keypair().value();
    corvane_testkit::DissononcePeer authority("IK", "responder",
                                           std::span(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()));
    const std::uint64_t epoch = 777;
    // IK needs the responder's static key before the first message, which is why the peer is
    // created first.
    auto enrollment = rec::begin(host.private_key, authority.static_key(), sample_snapshot(epoch));
    ASSERT_TRUE(enrollment) << enrollment.error().to_string();
    EXPECT_LE(enrollment->message.size(), rec::ENROLLMENT_BUFFER_LEN);

    // The authority opens the snapshot and learns the host's static key.
    const Bytes payload = authority.read(enrollment->message);
    const auto snapshot = nlohmann::json::parse(payload.begin(), payload.end());
    // The authority must receive the very bytes snapshot_json produces, not merely equivalent
    // JSON.
    EXPECT_EQ(std::string(payload.begin(), payload.end()), rec::snapshot_json(sample_snapshot(epoch)).value());
    EXPECT_EQ(snapshot["epoch"], epoch);
    EXPECT_EQ(snapshot["grants"].size(), 2u);
    EXPECT_EQ(authority.remote_static(), Bytes(host.public_key.begin(), host.public_key.end()));

    const Bytes response = authority.call(c.answer, "msg");
    // The state is moved in, so an enrollment can take one response only. The epoch is passed
    // separately as the value the receipt has to repeat.
    auto receipt = rec::finish(std::move(enrollment->state), response, epoch);
    if (!c.error) {
      ASSERT_TRUE(receipt) << receipt.error().to_string();
      EXPECT_EQ(receipt->epoch, epoch);
      EXPECT_EQ(receipt->token, "token-abc") << "a receipt with additional keys is accepted";
    } else {
      ASSERT_FALSE(receipt);
      EXPECT_EQ(receipt.error().to_string(), *c.error);
    }
  }
}

TEST(RecoveryExchange, FinishRefusesBadResponses) {
  const std::string prologue(rec::ENROLLMENT_PROLOGUE);
  const auto prologue_bytes = std::span(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size());
  // Three rows fail before any receipt is parsed. The second IK message has 32 bytes of ephemeral
  // key followed by the sealed payload with its 16-byte tag, so at least 48 bytes; cutting it to
  // 40 breaks the tag, and byte 50 lies inside the sealed part. The rows that use write are sealed
  // correctly, so they open and then fail on their contents.
  struct Case {
    const char* what;
    // A function rather than fixed bytes, because a valid answer depends on the handshake this
    // row's peer has just read.
    std::function<Bytes(corvane_testkit::DissononcePeer&)> respond;
    std::string error_contains;
  } cases[] = {
      {"longer than 60000 bytes", [](auto&) { return Bytes(60001, 0); }, "response too large"},
      {"truncated", [](auto& a) { Bytes m = a.call("answer_receipt 0 t", "msg"); m.resize(40); return m; }, ""},
      {"tampered", [](auto& a) { Bytes m = a.call("answer_receipt 0 t", "msg"); m[50] ^= 1; return m; }, ""},
      {"receipt without a token",
       [](auto& a) { std::string r = R"({"epoch":777})"; return a.write(Bytes(r.begin(), r.end())); },
       "missing field `token`"},
      {"epoch not a number",
       [](auto& a) { std::string r = R"({"epoch":"777","token":"t"})"; return a.write(Bytes(r.begin(), r.end())); },
       "field `epoch`: invalid type"},
      {"receipt repeats a key",
       [](auto& a) {
         // Both epochs are the expected 777, so the row shows that repetition itself is refused,
         // even when the values agree.
         std::string r = R"({"epoch":777,"token":"t","epoch":777})";
         return a.write(Bytes(r.begin(), r.end()));
       },
       "duplicate key \"epoch\""},
      {"not JSON", [](auto& a) { std::string r = "ok"; return a.write(Bytes(r.begin(), r.end())); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = corvane_core::crypto::generate_keypair().value();
    corvane_testkit::DissononcePeer authority("IK", "responder", prologue_bytes);
    auto enrollment = rec::begin(host.private_key, authority.static_key(), sample_snapshot(777)).value();
    // The peer has to take in the first message before it can produce an answer; the payload
    // itself isn't needed here.
    authority.read(enrollment.message);
    auto receipt = rec::finish(std::move(enrollment.state), c.respond(authority), 777);
    ASSERT_FALSE(receipt);
    EXPECT_NE(receipt.error().to_string().find(c.error_contains), std::string::npos) << receipt.error().to_string();
  }
}

// Only the first message is built and nobody opens it, so a plain key pair can stand for the
// authority.
TEST(RecoveryExchange, SnapshotSizeLimitAndKeyChecks) {
  auto host = corvane_core::crypto::generate_keypair().value();
  auto authority = corvane_core::crypto::generate_keypair().value();
  rec::Snapshot s = sample_snapshot(1);
  s.challenge.clear();
  s.grants.clear();
  // With challenge and grants emptied, this is the length of the fixed JSON around them. The
  // letter c needs no escaping, so each one adds a single byte and the filled snapshot has exactly
  // MAX_SNAPSHOT_LEN bytes.
  const std::size_t base = rec::snapshot_json(s).value().size();
  s.challenge = std::string(rec::MAX_SNAPSHOT_LEN - base, 'c');
  auto at_limit = rec::begin(host.private_key, authority.public_key, s);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  // The first IK message holds a 32-byte ephemeral key, the static key sealed into 32 + 16 = 48
  // bytes, then the payload and its 16-byte tag: 96 bytes on top of the snapshot.
  EXPECT_EQ(at_limit->message.size(), 32u + 48u + rec::MAX_SNAPSHOT_LEN + 16u);
  // One byte more is refused, so the limit itself is still allowed.
  s.challenge.push_back('c');
  EXPECT_EQ(rec::begin(host.private_key, authority.public_key, s).error().to_string(), "snapshot too large");
  // A key one byte short is refused on either side, the host's private key first and then the
  // authority's public key.
  EXPECT_FALSE(rec::begin(Bytes(31, 1), authority.public_key, sample_snapshot(1)));
  EXPECT_FALSE(rec::begin(host.private_key, Bytes(31, 1), sample_snapshot(1)));
}

}  // namespace
}  // namespace recovery_test
