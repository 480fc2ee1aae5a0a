/*
 * Tests how two connected sessions seal and open messages: the nonce prefix, the receive window
 * that refuses replays and large jumps, splitting into fragments, and the log lines written on the
 * way. Nonces advance with each successful seal and open, so the calls within a test form one
 * sequence and their order matters. Messages are sealed in order and then opened in a chosen
 * order, or damaged first, to imitate loss, repetition and forgery. A refused message must leave
 * the receiver's expected nonce where it was, and many tests check this after the error itself.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "corvane_core/crypto.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/session_pair.h"

namespace sealing_test {
namespace {
namespace crypto = corvane_core::crypto;
using corvane_testkit::LogCapture;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Values step by 7 modulo 256 and so repeat after 256 bytes. As 65000 is not a multiple of 256,
// neighbouring chunks start at different points of the cycle, and swapped or lost chunks show up
// in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// Reads the first eight bytes as a big-endian number: 0,0,0,0,0,0,1,2 gives 258. The message must
// have at least eight bytes.
std::uint64_t prefix_of(const Bytes& sealed) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | sealed[i];
  return v;
}

// Seals `count` messages from the viewer, keeping them in order.
std::vector<Bytes> seal_many(crypto::NoiseSession& s, std::size_t count) {
  // On a new session the text names the nonce: "m3" is sealed with nonce 3. Tests rely on this to
  // use the index into the result as the nonce.
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(s.encrypt_v2(text("m" + std::to_string(i))).value());
  return out;
}

TEST(SealedPayload, PrefixIsTheSendingNonceAndSizeIsPlusTwentyFour) {
  auto p = corvane_testkit::make_session_pair();
  // The 24 extra bytes are the eight-byte nonce prefix and a 16-byte tag, so the empty second
  // message still takes 24 bytes and uses up nonce 1.
  auto a = p.viewer.encrypt_v2(text("hello")).value();
  auto b = p.viewer.encrypt_v2({}).value();
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(a.size(), 5u + 24u);
  EXPECT_EQ(b.size(), 24u);
  EXPECT_EQ(p.host.decrypt_v2(a).value(), text("hello"));
  EXPECT_EQ(p.host.decrypt_v2(b).value(), Bytes{});
  // Both directions are independent.
  auto c = p.host.encrypt_v2(text("back")).value();
  EXPECT_EQ(prefix_of(c), 0u);
  EXPECT_EQ(p.viewer.decrypt_v2(c).value(), text("back"));
}

// Headroom is left zero in front of every piece and is not part of it.
TEST(SealedPayload, HeadroomPrecedesEverySealedPiece) {
  auto p = corvane_testkit::make_session_pair();
  // Two full chunks and five bytes more give three pieces, the last of them short.
  const Bytes big = pattern(2 * crypto::FRAGMENT_CHUNK_LEN + 5);
  auto single = p.viewer.encrypt_v2(text("hi"), 8).value();
  auto pieces = p.viewer.encrypt_v2_single_or_fragment(big, 3, 0x02, 8).value();
  ASSERT_EQ(pieces.pieces.size(), 3u);
  for (const Bytes* piece : {&single, &pieces.pieces[0], &pieces.pieces[1], &pieces.pieces[2]}) {
    ASSERT_GT(piece->size(), 8u);
    EXPECT_EQ(Bytes(piece->begin(), piece->begin() + 8), Bytes(8, 0));
  }
  // The headroom has to be cut off before opening; otherwise its zero bytes would be read as the
  // nonce.
  auto body = [](const Bytes& piece) { return std::span(piece).subspan(8); };
  EXPECT_EQ(single.size(), 8u + 2u + 24u);
  EXPECT_EQ(p.host.decrypt_v2(body(single)).value(), text("hi"));
  Bytes joined;
  for (const auto& piece : pieces.pieces) {
    const Bytes opened = p.host.decrypt_v2(body(piece)).value();
    // The fragment header is sealed together with the chunk, so it can be removed only after
    // opening.
    joined.insert(joined.end(), opened.begin() + crypto::FRAGMENT_HEADER_LEN, opened.end());
  }
  EXPECT_EQ(joined, big);
}

TEST(SealedPayload, ReceiveWindowTable) {
  // Each step opens one of the viewer's messages (by nonce) on the host.
  struct Step {
    std::size_t nonce;
    bool opens;
    std::uint64_t skipped;
    std::uint64_t expected_after;
    const char* error;
  };
  // The gap is the given nonce minus the expected one. After nonce 0 the host expects 1, so 10001
  // is a gap of 10000 and opens, while 10002 is a gap of 10001 and is refused. An accepted jump
  // gives up the messages in between: once 3 has opened, 2 counts as a replay.
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"in order, a skip, then a late message is a replay",
       {{0, true, 0, 1, nullptr},
        {1, true, 0, 2, nullptr},
        {3, true, 1, 4, nullptr},
        {2, false, 0, 4, "replay detected: provided nonce 2 < expected 4"}}},
      {"the same message twice",
       {{0, true, 0, 1, nullptr}, {0, false, 0, 1, "replay detected: provided nonce 0 < expected 1"}}},
      {"a forward gap of exactly 10000 opens",
       {{0, true, 0, 1, nullptr}, {10001, true, 10000, 10002, nullptr}, {10002, true, 0, 10003, nullptr}}},
      {"a forward gap of 10001 is refused and the window stays",
       {{0, true, 0, 1, nullptr},
        {10002, false, 0, 1, "nonce gap 10001 exceeds MAX_NONCE_SKIP (10000)"},
        {1, true, 0, 2, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = corvane_testkit::make_session_pair();
    std::size_t highest = 0;
    for (const auto& s : c.steps) highest = std::max(highest, s.nonce);
    // Sealing hands out nonces in order, so the messages inside a gap have to be sealed too. The
    // gap arises because they are not opened.
    auto sealed = seal_many(p.viewer, highest + 1);
    for (const auto& s : c.steps) {
      auto r = p.host.decrypt_v2_with_skip(sealed[s.nonce]);
      ASSERT_EQ(r.has_value(), s.opens) << "nonce " << s.nonce << (r ? "" : ": " + r.error());
      if (r) {
        EXPECT_EQ(r->plaintext, text("m" + std::to_string(s.nonce)));
        EXPECT_EQ(r->skipped, s.skipped);
      } else {
        EXPECT_EQ(r.error(), s.error);
      }
      EXPECT_EQ(p.host.receiving_nonce(), s.expected_after) << "nonce " << s.nonce;
    }
  }
}

TEST(SealedPayload, FailedOpenPutsTheExpectedNonceBack) {
  auto p = corvane_testkit::make_session_pair();
  auto sealed = seal_many(p.viewer, 6);
  // Moves the expected nonce to 1, the value that each failed open below must leave in place.
  ASSERT_TRUE(p.host.decrypt_v2(sealed[0]));
  // Nonce 5 is a permitted jump from 1, so the window check lets it through and the failed tag is
  // what must stop the position from moving to 6. Index 8 is the first byte after the nonce
  // prefix, so that change damages the ciphertext and not the nonce.
  struct Case {
    const char* what;
    Bytes input;
  } cases[] = {
      {"corrupted tag at a valid-looking high nonce", [&] { Bytes b = sealed[5]; b.back() ^= 0x01; return b; }()},
      {"corrupted ciphertext in order", [&] { Bytes b = sealed[1]; b[8] ^= 0x01; return b; }()},
      {"eight bytes: a nonce and nothing else", Bytes(sealed[3].begin(), sealed[3].begin() + 8)},
      {"a tag cut short", Bytes(sealed[4].begin(), sealed[4].end() - 1)},
  };
  for (const auto& c : cases) {
    auto r = p.host.decrypt_v2(c.input);
    ASSERT_FALSE(r) << c.what;
    // Eight bytes are enough for the length check, so the refusal has to come from decryption.
    EXPECT_EQ(r.error().find("v2 payload shorter"), std::string::npos) << c.what << ": the framework refuses it";
    EXPECT_EQ(p.host.receiving_nonce(), 1u) << c.what;
  }
  EXPECT_EQ(p.host.decrypt_v2(sealed[1]).value(), text("m1")) << "the genuine in-order message still opens";
}

// A receiver's kept buffer: messages of falling and rising sizes each open
// to exactly their own plaintext, and a forged one neither opens nor moves
// the window.
TEST(SealedPayload, OpeningIntoAKeptBufferGivesEachMessageItsOwnLength) {
  auto p = corvane_testkit::make_session_pair();
  const Bytes big = pattern(crypto::FRAGMENT_CHUNK_LEN, 3);
  // A short message after a large one would carry leftover bytes if the result took the buffer's
  // length instead of its own. The last size makes the buffer hold a full chunk once more.
  const Bytes sizes[] = {big, text("short"), Bytes{}, pattern(1000, 9), big};
  Bytes buffer;
  for (const Bytes& plain : sizes) {
    const Bytes sealed = p.viewer.encrypt_v2(plain).value();
    auto opened = p.host.decrypt_v2_into(sealed, buffer);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain) << plain.size() << " bytes";
    // The result is a view into buffer and not a copy, so it must be used before the buffer is
    // written again.
    EXPECT_EQ(opened->data(), buffer.data());
  }
  Bytes forged = p.viewer.encrypt_v2(text("genuine")).value();
  // Byte 9 lies behind the prefix, so the nonce is still the expected one and the tag check is
  // what fails.
  forged[9] ^= 0x01;
  const auto before = p.host.receiving_nonce();
  EXPECT_FALSE(p.host.decrypt_v2_into(forged, buffer));
  EXPECT_EQ(p.host.receiving_nonce(), before);
  EXPECT_EQ(p.host.decrypt_v2_into(Bytes(7, 0), buffer).error(), "v2 payload shorter than 8-byte nonce prefix");
}

TEST(SealedPayload, InputAndStateChecksComeFirst) {
  auto p = corvane_testkit::make_session_pair();
  EXPECT_EQ(p.host.decrypt_v2(Bytes(7, 0)).error(), "v2 payload shorter than 8-byte nonce prefix");
  EXPECT_EQ(p.host.decrypt_v2_with_skip(Bytes(7, 0)).error(), "v2 payload shorter than 8-byte nonce prefix");

  auto host = crypto::generate_keypair().value();
  auto [fresh, hs] = crypto::NoiseSession::new_responder(host.private_key).value();
  EXPECT_EQ(fresh.encrypt_v2(text("x")).error(), "Transport not established");
  // Length is checked before state: seven bytes give the length error even without a transport,
  // and thirty bytes give the state error.
  EXPECT_EQ(fresh.decrypt_v2(Bytes(7, 0)).error(), "v2 payload shorter than 8-byte nonce prefix");
  EXPECT_EQ(fresh.decrypt_v2(Bytes(30, 0)).error(), "Transport not established");
  EXPECT_EQ(fresh.decrypt_v2_with_skip(Bytes(30, 0)).error(), "Transport not established");
  EXPECT_EQ(fresh.encrypt_v2_fragment(Bytes(70000, 1), 1, 0).error(), "Transport not established");
  // No handshake message has been exchanged, so hs cannot become a transport, and the failed
  // attempt must not leave the session looking ready.
  EXPECT_FALSE(fresh.complete_handshake(std::move(hs))) << "an unfinished handshake gives no transport";
  EXPECT_FALSE(fresh.has_transport());
}

TEST(SealedPayload, NoiseMessageLimit) {
  auto p = corvane_testkit::make_session_pair();
  // A Noise message holds at most 65535 bytes with its 16-byte tag, so 65519 bytes of plaintext
  // fit and 65520 do not. The eight-byte prefix does not count towards this limit.
  EXPECT_TRUE(p.viewer.encrypt_v2(Bytes(65535 - 16, 1)));
  auto too_big = p.viewer.encrypt_v2(Bytes(65535 - 15, 1));
  EXPECT_FALSE(too_big);
  EXPECT_EQ(p.viewer.sending_nonce(), 1u) << "a refused seal uses no nonce";
}

TEST(Fragments, SingleUpTo65000BytesTwoFragmentsAbove) {
  auto p = corvane_testkit::make_session_pair();
  auto single = p.viewer.encrypt_v2_single_or_fragment(pattern(65000), 7, 0x22).value();
  ASSERT_EQ(single.kind, crypto::SealedPayload::Kind::Single);
  ASSERT_EQ(single.pieces.size(), 1u);
  EXPECT_EQ(single.single().size(), 65024u);
  EXPECT_EQ(p.host.decrypt_v2(single.single()).value(), pattern(65000)) << "no fragment header";

  // One byte above the limit for a single piece, so the second fragment carries one byte. The
  // first is 65000 bytes of payload, 9 of header and 24 of sealing, 65033 together.
  const Bytes payload = pattern(65001, 3);
  auto frags = p.viewer.encrypt_v2_single_or_fragment(payload, 0xA1B2C3D4u, 0x22).value();
  ASSERT_EQ(frags.kind, crypto::SealedPayload::Kind::Fragments);
  ASSERT_EQ(frags.pieces.size(), 2u);
  EXPECT_EQ(frags.pieces[0].size(), 65033u);
  const std::size_t chunk_sizes[] = {65000, 1};
  Bytes joined;
  for (std::size_t i = 0; i < 2; ++i) {
    // Nonce 0 went to the single message above, so the fragments have 1 and 2.
    EXPECT_EQ(prefix_of(frags.pieces[i]), 1 + i) << "fragments take consecutive nonces";
    auto plain = p.host.decrypt_v2(frags.pieces[i]).value();
    ASSERT_EQ(plain.size(), 9 + chunk_sizes[i]);
    // The nine header bytes, with the high byte first: four for the id, two for the index, two for
    // the count, and then the 0x22 handed to the call.
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 9),
              (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0, static_cast<std::uint8_t>(i), 0, 2, 0x22}));
    joined.insert(joined.end(), plain.begin() + 9, plain.end());
  }
  EXPECT_EQ(joined, payload);
}

TEST(Fragments, LargePayloadRoundTripAndEmptyRefused) {
  auto p = corvane_testkit::make_session_pair();
  const Bytes payload = pattern(1 << 20, 9);
  auto frags = p.viewer.encrypt_v2_fragment(payload, 42, 0x02).value();
  ASSERT_EQ(frags.size(), 17u);  // ceil(1048576 / 65000)
  Bytes joined;
  for (std::size_t i = 0; i < frags.size(); ++i) {
    auto plain = p.host.decrypt_v2(frags[i]).value();
    // Bytes 5 and 7 are the low halves of index and count, which is enough to check 17 fragments.
    EXPECT_EQ(plain[5], i);
    EXPECT_EQ(plain[7], 17);
    joined.insert(joined.end(), plain.begin() + 9, plain.end());
  }
  EXPECT_EQ(joined, payload);
  EXPECT_EQ(p.viewer.encrypt_v2_fragment({}, 1, 0).error(), "encrypt_v2_fragment: plaintext empty");
}

TEST(SealedPayload, LogLinesOfTheReceiveWindow) {
  auto p = corvane_testkit::make_session_pair();
  // So many are needed for nonce 11999 to exist. The host opens up to 1025 and expects 1026, so
  // the gap is 11999 - 1026 = 10973, above the limit of 10000.
  auto sealed = seal_many(p.viewer, 12000);
  LogCapture logs;
  ASSERT_TRUE(p.host.decrypt_v2(sealed[0]));
  ASSERT_TRUE(p.host.decrypt_v2(sealed[1]));
  ASSERT_TRUE(p.host.decrypt_v2(sealed[4]));  // skip 2 and 3
  // Running to 1025 passes nonce 1024, the second in-order one to be sampled after nonce 0.
  for (std::size_t n = 5; n <= 1025; ++n) ASSERT_TRUE(p.host.decrypt_v2(sealed[n]));
  EXPECT_FALSE(p.host.decrypt_v2(sealed[2]));
  EXPECT_FALSE(p.host.decrypt_v2(sealed[11999]));

  auto sampled = logs.with_message("v2 decrypt: in-order accept (sampled 1/1024)");
  ASSERT_EQ(sampled.size(), 2u) << logs.dump();
  EXPECT_EQ(*sampled[0].field("nonce"), "0");
  EXPECT_EQ(*sampled[1].field("nonce"), "1024");

  auto skip = logs.find("v2 decrypt: skipping forward past dropped frame(s)");
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->level, corvane_core::logging::Level::Debug);
  EXPECT_EQ(*skip->field("provided_nonce"), "4");
  EXPECT_EQ(*skip->field("expected_nonce"), "2");
  EXPECT_EQ(*skip->field("gap"), "2");

  auto replay = logs.find("v2 decrypt: replay rejected (nonce went backwards)");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*replay->field("provided_nonce"), "2");
  EXPECT_EQ(*replay->field("expected_nonce"), "1026");

  auto gap = logs.find("v2 decrypt: nonce gap exceeds MAX_NONCE_SKIP — refusing to skip");
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*gap->field("gap"), "10973");
  EXPECT_EQ(*gap->field("max_skip"), "10000");
}

// A peer can replay or jump nonces at will: with the caller's instant, each
// kind gets one line per 10 s, and the next line counts those left out.
TEST(SealedPayload, ReplayAndGapWarningsAreRateLimitedWithTheCallersInstant) {
  auto p = corvane_testkit::make_session_pair();
  auto sealed = seal_many(p.viewer, 12000);
  // The instants are made by hand, so the rate limit is tested without waiting and does not depend
  // on how fast the loop runs.
  const auto t0 = corvane_core::clock::Instant{} + std::chrono::hours(1);
  ASSERT_TRUE(p.host.decrypt_v2(sealed[0], t0));
  ASSERT_TRUE(p.host.decrypt_v2(sealed[1], t0));
  LogCapture logs;
  // The calls span 0 to 999 ms, well inside one period, so the first refusal of each kind is
  // logged and the other 999 are held back.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(p.host.decrypt_v2(sealed[0], t0 + std::chrono::milliseconds(i)));
    EXPECT_FALSE(p.host.decrypt_v2(sealed[11999], t0 + std::chrono::milliseconds(i)));
  }
  constexpr std::string_view kReplay = "v2 decrypt: replay rejected (nonce went backwards)";
  constexpr std::string_view kGap = "v2 decrypt: nonce gap exceeds MAX_NONCE_SKIP — refusing to skip";
  ASSERT_EQ(logs.count(kReplay), 1u);
  ASSERT_EQ(logs.count(kGap), 1u);
  EXPECT_EQ(*logs.find(kReplay)->field("suppressed_since_last"), "0");
  // Exactly 10 s after the first line is late enough for a new one, which reports the 999 left
  // out.
  EXPECT_FALSE(p.host.decrypt_v2(sealed[0], t0 + std::chrono::seconds(10)));
  const auto replays = logs.with_message(kReplay);
  ASSERT_EQ(replays.size(), 2u);
  EXPECT_EQ(*replays[1].field("suppressed_since_last"), "999");
  EXPECT_EQ(logs.count(kGap), 1u);  // each kind keeps its own limit
  ASSERT_TRUE(p.host.decrypt_v2(sealed[2], t0 + std::chrono::seconds(10)));  // the window is unharmed
}

}  // namespace
}  // namespace sealing_test
