/*
 * Covers the Noise handshake, the check of a peer's pinned key, the pairing code, the key
 * fingerprint and the host's key pair files. Handshake tests either take a finished pair of
 * sessions or pass the messages by hand through one buffer. The key file tests set up a fresh
 * state directory, call the loader, then compare its result, its log lines and the files left
 * behind. Their shared rule is that existing or doubtful key files lead to a load or an error,
 * never to a new key.
 */
#include "corvane_core/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "corvane_core/base64.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/session_pair.h"

namespace crypto_test {
namespace {
namespace crypto = corvane_core::crypto;
namespace b64 = corvane_core::base64;
namespace fs = std::filesystem;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;
using Bytes = std::vector<std::uint8_t>;

// Parentheses matter here: they make n copies of v, where braces would list the two numbers as
// bytes.
Bytes filled(std::uint8_t v, std::size_t n = 32) { return Bytes(n, v); }

TEST(NoiseHandshake, XxMessagesAreThirtyTwoNinetySixSixtyFourAndBothEndsAgree) {
  auto p = corvane_testkit::make_session_pair();
  // The first message is a bare 32-byte ephemeral key. The second adds a static key encrypted to
  // 48 bytes and a 16-byte tag for the empty payload, 32 + 48 + 16 = 96; the third has no
  // ephemeral key, 48 + 16 = 64.
  EXPECT_EQ(p.message_sizes, (std::vector<std::size_t>{32, 96, 64}));
  ASSERT_TRUE(p.viewer.handshake_hash() && p.host.handshake_hash());
  // The hash covers the whole exchange, so equal values mean both ends saw the same messages.
  EXPECT_EQ(*p.viewer.handshake_hash(), *p.host.handshake_hash());
  EXPECT_EQ(p.viewer.handshake_hash()->size(), 32u);
  // The static keys travel inside the handshake, so each end must have learned the other's public
  // key from it.
  EXPECT_EQ(*p.viewer.remote_static(), Bytes(p.host_keys.public_key.begin(), p.host_keys.public_key.end()));
  EXPECT_EQ(*p.host.remote_static(), Bytes(p.viewer_keys.public_key.begin(), p.viewer_keys.public_key.end()));
  EXPECT_TRUE(p.viewer.is_initiator());
  EXPECT_FALSE(p.host.is_initiator());
  // The message counters start at 0 after the handshake; the handshake messages are not counted.
  EXPECT_EQ(p.viewer.sending_nonce(), 0u);
  EXPECT_EQ(p.host.receiving_nonce(), 0u);
}

TEST(NoiseHandshake, CallsAfterFinalizingFailWithFixedTexts) {
  auto keys = crypto::generate_keypair().value();
  auto host = crypto::generate_keypair().value();
  auto init = crypto::NoiseInitiator::create(keys.private_key).value();
  auto [session, hs] = crypto::NoiseSession::new_responder(host.private_key).value();
  // One buffer serves both directions: it takes the payload of the first message, then the bytes
  // of the second.
  Bytes buf(crypto::HANDSHAKE_BUFFER_LEN);
  auto m1 = init.write_message().value();
  ASSERT_TRUE(hs.read_message(m1, buf));
  auto n2 = hs.write_message({}, buf).value();
  // n2 is the length written; the rest of the buffer is not part of the message.
  ASSERT_TRUE(init.read_message(std::span(buf).first(n2)));
  ASSERT_TRUE(init.write_message());
  ASSERT_TRUE(init.into_transport());

  // into_transport succeeded above and used up the handshake. Later calls have to return an error,
  // and the texts are compared in full.
  EXPECT_EQ(init.write_message().error(), "handshake already finalized");
  EXPECT_EQ(init.read_message(m1).error(), "handshake already finalized");
  EXPECT_EQ(init.into_transport().error(), "already finalized");
}

TEST(NoiseHandshake, UnfinishedHandshakeGivesNoTransport) {
  auto keys = crypto::generate_keypair().value();
  auto init = crypto::NoiseInitiator::create(keys.private_key).value();
  ASSERT_TRUE(init.write_message());
  // One of three messages has been sent, so there are no transport keys to hand out yet.
  auto s = init.into_transport();
  ASSERT_FALSE(s);
  EXPECT_FALSE(crypto::NoiseInitiator::create(Bytes(31, 1))) << "a 31-byte private key is refused";
}

TEST(NoiseHandshake, TamperedSecondMessageFailsTheInitiator) {
  auto keys = crypto::generate_keypair().value();
  auto host = crypto::generate_keypair().value();
  auto init = crypto::NoiseInitiator::create(keys.private_key).value();
  auto [session, hs] = crypto::NoiseSession::new_responder(host.private_key).value();
  Bytes buf(crypto::HANDSHAKE_BUFFER_LEN);
  ASSERT_TRUE(hs.read_message(init.write_message().value(), buf));
  auto n2 = hs.write_message({}, buf).value();
  // Bytes 0 to 31 are the ephemeral key and 32 to 79 the encrypted static key with its tag, so one
  // flipped bit at 40 must fail authentication.
  buf[40] ^= 0x01;  // inside the encrypted static key
  EXPECT_FALSE(init.read_message(std::span(buf).first(n2)));
  EXPECT_FALSE(init.write_message()) << "a failed handshake stays failed";
}

TEST(VerifyRemoteKey, PinTable) {
  auto p = corvane_testkit::make_session_pair();
  const Bytes host_pub(p.host_keys.public_key.begin(), p.host_keys.public_key.end());
  Bytes other = host_pub;
  // The change is in the last byte, so a comparison that stops early would miss it.
  other[31] ^= 0x80;
  // The real key followed by a zero byte. Together with the 31-byte prefix it shows that length
  // counts, not just the bytes both have in common.
  Bytes longer(33, 0);
  std::copy(host_pub.begin(), host_pub.end(), longer.begin());
  const std::string mitm = "Remote static key does not match paired key — possible MITM";
  struct Case {
    const char* what;
    Bytes pinned;
    std::optional<std::string> error;
  } cases[] = {
      {"the pinned key", host_pub, std::nullopt},
      {"one bit differs", other, mitm},
      {"31-byte prefix", Bytes(host_pub.begin(), host_pub.begin() + 31), mitm},
      {"33 bytes", longer, mitm},
      {"empty", {}, mitm},
  };
  for (const auto& c : cases) {
    auto r = crypto::verify_remote_key(p.viewer, c.pinned);
    EXPECT_EQ(r.has_value(), !c.error) << c.what;
    // Errors are compared when both sides have one; a mismatch is already reported above, and
    // reading a missing error would be invalid.
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.what;
    }
  }
  // A session that never had a handshake knows no remote key, and that gets its own text instead
  // of the mismatch one.
  crypto::NoiseSession empty;
  EXPECT_EQ(crypto::verify_remote_key(empty, host_pub).error(), "Handshake not complete, no remote key available");
}

TEST(PairingSas, KnownAnswersSymmetricAndZeroPadded) {
  // Expected values computed independently (Python hashlib).
  struct Case {
    Bytes a, b;
    const char* sas;
  } cases[] = {
      {filled(0x01), filled(0x02), "367443"},
      {[] { Bytes k(32, 0); k[0] = 0x14; return k; }(), filled(0xff), "091641"},
      {filled(0x02, 31), filled(0x02), "384763"},  // a prefix sorts first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::pairing_sas(c.a, c.b), c.sas);
    // The two devices each put their own key first, so swapping the arguments must not change the
    // code they show.
    EXPECT_EQ(crypto::pairing_sas(c.b, c.a), c.sas);
  }
  auto x = crypto::generate_keypair().value();
  auto y = crypto::generate_keypair().value();
  const std::string s = crypto::pairing_sas(x.public_key, y.public_key);
  // Fresh keys check the shape alone: six characters, all digits. The fixed row "091641" shows
  // that a leading zero is kept.
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos);
}

TEST(KeyFingerprint, GroupsOfFourOrNothing) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // The 32 bytes 00 to 1f are shortened to eight bytes, printed as four groups of four hex digits.
  EXPECT_EQ(corvane_core::storage::key_fingerprint(b64::encode(key)), "630D CD29 66C4 3366");
  // The text may be fine base64 and still be refused: it has to decode to exactly 32 bytes, so 33
  // and 31 both give nothing.
  EXPECT_EQ(corvane_core::storage::key_fingerprint(b64::encode(Bytes(33, 7))), std::nullopt);
  EXPECT_EQ(corvane_core::storage::key_fingerprint(b64::encode(Bytes(31, 7))), std::nullopt);
  EXPECT_EQ(corvane_core::storage::key_fingerprint("not base64!"), std::nullopt);
  EXPECT_EQ(corvane_core::storage::key_fingerprint(""), std::nullopt);
}

// ---- the host key pair files ----

const std::string kPriv = "noise-private-key";
const std::string kPub = "noise-public-key";
const std::string kRefusalLog =
    "Noise keypair read is not a clean both-absent first-create — refusing to regenerate (a fresh key would orphan "
    "every pinned pairing)";

// Rebuilds the full refusal message, so a test can compare all of it and not just a fragment. The
// flags say what the loader managed to read, which can differ from what exists on disk.
std::string refusal_text(bool priv, bool pub) {
  return std::string("refusing to regenerate Noise keypair: private_present=") + (priv ? "true" : "false") +
         ", public_present=" + (pub ? "true" : "false") +
         " (expected BOTH cleanly absent for a first-time create, or BOTH present to load); a fresh key would orphan "
         "every pinned pairing";
}

TEST(HostKeypair, FirstCreateThenLoadTheSameKey) {
  TempStateDir dir;
  LogCapture logs;
  auto first = crypto::load_or_generate_keypair();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(logs.contains("Generated and stored new Noise keypair (first-time create)"));
  // 32 bytes take 11 groups of 4 base64 characters, 44 in all, so the file holds the key and no
  // line end.
  EXPECT_EQ(dir.read_raw(kPriv).size(), 44u);
  EXPECT_EQ(dir.read_raw(kPub), b64::encode(first->public_key));
  // Deriving the public key again from the private one shows that the two belong together.
  EXPECT_EQ(corvane_core::noise::public_key_of(first->private_key).value(), first->public_key);
  struct stat st {};
  ASSERT_EQ(::stat(dir.key_path(kPriv).c_str(), &st), 0);
  // The mask leaves the permission bits; the private key file may be read and written by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Clearing keeps the lines of the first call from satisfying the search below.
  logs.clear();
  auto second = crypto::load_or_generate_keypair();
  ASSERT_TRUE(second);
  EXPECT_TRUE(logs.contains("Loaded existing Noise keypair from state dir"));
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->public_key, first->public_key);
}

TEST(HostKeypair, StoredFormsTable) {
  // One real pair serves all rows, so the row that loads can be compared with known keys.
  const auto kp = crypto::generate_keypair().value();
  const std::string priv = b64::encode(kp.private_key);
  const std::string pub = b64::encode(kp.public_key);
  struct Case {
    const char* what;
    std::optional<std::string> priv, pub;
    bool ok;
    // Part of the expected message. It names the file at fault and, for keys of the wrong length,
    // mostly the decoded size: 32 characters are 8 groups of 3 bytes, hence 24 for the truncated
    // key.
    std::string error_contains;
  } cases[] = {
      {"trailing line ends are trimmed", priv + "\n", pub + "\r\n", true, ""},
      {"private without padding", priv.substr(0, 43), pub, false, "noise-private-key is not valid Base64"},
      {"public not Base64", priv, "%%%", false, "noise-public-key is not valid Base64"},
      // A key file left empty or cut short (written without a flush) must
      // never become the key in use.
      {"empty private file", "", pub, false, "noise-private-key does not hold a 32-byte key (it decodes to 0 bytes"},
      {"blank public file", priv, " \n", false, "noise-public-key does not hold a 32-byte key (it decodes to 0 bytes"},
      {"truncated private", priv.substr(0, 32), pub, false, "noise-private-key does not hold a 32-byte key (it decodes to 24 bytes"},
      {"33-byte public", priv, b64::encode(Bytes(33, 1)), false, "noise-public-key does not hold a 32-byte key"},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    if (c.priv) dir.write_raw(kPriv, *c.priv);
    if (c.pub) dir.write_raw(kPub, *c.pub);
    auto r = crypto::load_or_generate_keypair();
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (c.ok && r) {
      EXPECT_EQ(r->private_key, kp.private_key) << c.what;
      EXPECT_EQ(r->public_key, kp.public_key) << c.what;
    }
    if (!c.ok && !r) {
      // The message may say more than the table, so a substring is enough.
      EXPECT_NE(r.error().message.find(c.error_contains), std::string::npos) << c.what << ": " << r.error().message;
    }
    // Nothing is ever rewritten.
    if (c.priv) {
      // Holds for the row that loads as well: line ends are trimmed in memory and stay in the
      // file.
      EXPECT_EQ(dir.read_raw(kPriv), *c.priv) << c.what;
    }
    if (c.pub) {
      EXPECT_EQ(dir.read_raw(kPub), *c.pub) << c.what;
    }
  }
}

TEST(HostKeypair, AnythingButBothAbsentOrBothPresentIsRefused) {
  struct Case {
    const char* what;
    // The first three flags set up the directory; the last two are what the refusal must report. A
    // private key that exists but cannot be read counts as not present, yet it must not pass for a
    // first start.
    bool priv_file, pub_file, priv_unreadable;
    bool priv_present, pub_present;
  } cases[] = {
      {"only the public key", false, true, false, false, true},
      {"only the private key", true, false, false, true, false},
      {"private unreadable, public absent", false, false, true, false, false},
      {"private unreadable, public present", false, true, true, false, true},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    LogCapture logs;
    if (c.priv_file) dir.write_raw(kPriv, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    if (c.pub_file) dir.write_raw(kPub, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    if (c.priv_unreadable) fs::create_directories(dir.key_path(kPriv));  // reading a directory fails
    auto r = crypto::load_or_generate_keypair();
    ASSERT_FALSE(r) << c.what;
    // The whole text is compared, so swapped flags would show up.
    EXPECT_EQ(r.error().message, refusal_text(c.priv_present, c.pub_present)) << c.what;
    auto line = logs.find(kRefusalLog);
    ASSERT_TRUE(line) << c.what;
    // The log line carries the same two flags as separate fields.
    EXPECT_EQ(*line->field("private_present"), c.priv_present ? "true" : "false");
    EXPECT_EQ(*line->field("public_present"), c.pub_present ? "true" : "false");
    // A refusal leaves the directory as it was: no missing half is created and nothing is removed.
    EXPECT_EQ(dir.exists(kPriv), c.priv_file || c.priv_unreadable) << c.what;
    EXPECT_EQ(dir.exists(kPub), c.pub_file) << c.what;
  }
}

}  // namespace
}  // namespace crypto_test
