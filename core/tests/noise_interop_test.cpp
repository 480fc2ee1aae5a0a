// Our Noise code against an independent implementation (python3-dissononce)
// in every role the system uses: XX both ways with the session wrappers, and
// IK with our framework as initiator.
#include <gtest/gtest.h>

#include "corvane_core/crypto.h"
#include "corvane_testkit/dissononce_peer.h"

namespace noise_interop_test {
namespace {
namespace crypto = corvane_core::crypto;
namespace noise = corvane_core::noise;
using Bytes = std::vector<std::uint8_t>;
using corvane_testkit::DissononcePeer;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds the wire form the session's v2 calls open: the nonce as eight big-endian bytes, then the
// ciphertext. The peer returns bare ciphertext, so the tests must add this prefix themselves.
// Nonce 10 becomes seven zero bytes and 0x0a.
Bytes with_prefix(std::uint64_t nonce, const Bytes& ciphertext) {
  Bytes out(8);
  // Filling runs from the last byte to the first, taking the lowest eight bits each time. The
  // index is signed so that the loop can end below zero.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nonce);
    nonce >>= 8;
  }
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

// Transport traffic both ways, including a forward skip the peer makes.
void exchange_transport(crypto::NoiseSession& ours, DissononcePeer& peer) {
  for (int i = 0; i < 3; ++i) {
    const Bytes msg = text("ours-" + std::to_string(i));
    auto sealed = ours.encrypt_v2(msg).value();
    // The peer keeps its own nonce count and expects only ciphertext, so the 8-byte prefix is cut
    // off. Messages must therefore reach it in the order they were sealed.
    EXPECT_EQ(peer.decrypt(Bytes(sealed.begin() + 8, sealed.end())), msg);
  }
  for (std::uint64_t n = 0; n < 3; ++n) {
    const Bytes msg = text("peer-" + std::to_string(n));
    // The prefix has to name the nonce the peer really used; n matches because this is the peer's
    // first transport traffic and its count starts at 0.
    auto opened = ours.decrypt_v2_with_skip(with_prefix(n, peer.encrypt(msg)));
    // A failed ASSERT leaves only this helper, not the calling test. Both callers run it as their
    // last step, so nothing afterwards relies on its success.
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->plaintext, msg);
    EXPECT_EQ(opened->skipped, 0u);
  }
  // The peer jumps to nonce 10 (as if 3..9 were lost on the way).
  auto jumped = ours.decrypt_v2_with_skip(with_prefix(10, peer.encrypt_at(10, text("late"))));
  ASSERT_TRUE(jumped) << jumped.error();
  // Nonces 0 to 2 have been received, so 3 was expected next; arriving at 10 skips 3 to 9, which
  // is seven. The receiver then waits for 11.
  EXPECT_EQ(jumped->skipped, 7u);
  EXPECT_EQ(ours.receiving_nonce(), 11u);
  // A full-size fragment from the peer (our opening feeds it to the cipher
  // in pieces).
  Bytes full(9 + 65000);
  // With its 16-byte tag this message is 65025 bytes, below the Noise limit of 65535. It goes out
  // under nonce 11, as the peer carries on from its jump.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 3);
  auto big_in = ours.decrypt_v2(with_prefix(11, peer.encrypt(full)));
  ASSERT_TRUE(big_in) << big_in.error();
  EXPECT_EQ(*big_in, full);
  // A large payload as fragments, every one opened by the peer.
  Bytes big(200000);
  // The pattern repeats every 251 bytes, which does not line up with power-of-two sizes, so lost
  // or swapped pieces show up in the joined result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  auto frags = ours.encrypt_v2_fragment(big, 9, 0x02).value();
  Bytes joined;
  for (const auto& f : frags) {
    // Two layers come off each fragment: the 8-byte nonce prefix before decryption, and 9 leading
    // plaintext bytes before the payload is joined. The check between them makes sure each
    // fragment carries some payload.
    auto plain = peer.decrypt(Bytes(f.begin() + 8, f.end()));
    ASSERT_GT(plain.size(), 9u);
    joined.insert(joined.end(), plain.begin() + 9, plain.end());
  }
  EXPECT_EQ(joined, big);
}

TEST(NoiseInterop, OurXxInitiatorAgainstTheirResponder) {
  auto keys = crypto::generate_keypair().value();
  DissononcePeer peer("XX", "responder");
  auto init = crypto::NoiseInitiator::create(keys.private_key).value();

  auto m1 = init.write_message().value();
  // Message 1 is just the 32-byte ephemeral key; no cipher key exists yet, so the empty payload
  // adds no tag.
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_EQ(peer.read(m1), Bytes{});
  auto m2 = peer.write();
  // 32 for the ephemeral key, 48 for the encrypted static key with its tag, and 16 for the tag of
  // the empty payload.
  EXPECT_EQ(m2.size(), 96u);
  ASSERT_TRUE(init.read_message(m2));
  auto m3 = init.write_message().value();
  // 48 for our encrypted static key and 16 for the empty payload's tag.
  EXPECT_EQ(m3.size(), 64u);
  EXPECT_EQ(peer.read(m3), Bytes{});
  auto session = init.into_transport().value();

  // The hash covers the whole handshake transcript, so equal values show that both sides processed
  // the same bytes in the same order.
  EXPECT_EQ(*session.handshake_hash(), peer.hash());
  EXPECT_EQ(*session.remote_static(), peer.static_key());
  EXPECT_TRUE(crypto::verify_remote_key(session, peer.static_key()));
  // The peer was not given our key beforehand; it learned it from message 3.
  EXPECT_EQ(peer.remote_static(), Bytes(keys.public_key.begin(), keys.public_key.end()));
  exchange_transport(session, peer);
}

TEST(NoiseInterop, TheirXxInitiatorAgainstOurResponder) {
  auto keys = crypto::generate_keypair().value();
  DissononcePeer peer("XX", "initiator");
  // The responder starts as a pair: the session and a separate handshake state that does the
  // exchange. The session becomes usable for transport once the finished state is handed back to
  // it.
  auto [session, hs] = crypto::NoiseSession::new_responder(keys.private_key).value();
  Bytes buf(crypto::HANDSHAKE_BUFFER_LEN);

  auto m1 = peer.write();
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_EQ(hs.read_message(m1, buf).value(), 0u);
  auto n2 = hs.write_message({}, buf).value();
  EXPECT_EQ(n2, 96u);
  // The same buffer serves for incoming payloads and outgoing messages, so message 2 is copied out
  // before message 3 is read into it.
  EXPECT_EQ(peer.read(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n2))), Bytes{});
  auto m3 = peer.write();
  EXPECT_EQ(m3.size(), 64u);
  EXPECT_EQ(hs.read_message(m3, buf).value(), 0u);
  // The handshake state is moved into the session here and must not be used afterwards.
  ASSERT_TRUE(session.complete_handshake(std::move(hs)));

  EXPECT_EQ(*session.handshake_hash(), peer.hash());
  EXPECT_EQ(*session.remote_static(), peer.static_key());
  EXPECT_EQ(peer.remote_static(), Bytes(keys.public_key.begin(), keys.public_key.end()));
  exchange_transport(session, peer);
}

TEST(NoiseInterop, OurIkInitiatorAgainstTheirResponder) {
  auto keys = crypto::generate_keypair().value();
  // The prologue is not transmitted; each side mixes its own copy into the handshake hash, so a
  // difference would make the first encrypted part fail to open.
  const Bytes prologue = text("interop-prologue");
  DissononcePeer peer("IK", "responder", prologue);
  auto hs = noise::HandshakeState::create(noise::Pattern::IK, noise::Role::Initiator, prologue, keys.private_key,
                                          std::span<const std::uint8_t>(peer.static_key()))
                .value();
  Bytes buf(noise::MAX_MESSAGE_LEN);
  const Bytes hello = text("{\"hello\":1}");
  auto n1 = hs.write_message(hello, buf).value();
  // The hello text is 11 bytes, which makes the message 107 bytes long.
  EXPECT_EQ(n1, 32u + 48u + 16u + hello.size());  // e, encrypted s, encrypted payload
  EXPECT_EQ(peer.read(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n1))), hello);
  EXPECT_EQ(peer.remote_static(), Bytes(keys.public_key.begin(), keys.public_key.end()));

  const Bytes answer = text("{\"ok\":true}");
  auto m2 = peer.write(answer);
  Bytes payload(noise::MAX_MESSAGE_LEN);
  auto p2 = hs.read_message(m2, payload).value();
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(p2)), answer);
  ASSERT_TRUE(hs.is_handshake_finished());
  // The hash is compared before the state is turned into a transport, because that step consumes
  // it.
  EXPECT_EQ(Bytes(hs.handshake_hash().begin(), hs.handshake_hash().end()), peer.hash());

  auto t = std::move(hs).into_transport().value();
  Bytes out(256);
  auto n = t.write_message(text("after"), out).value();
  // This framework-level transport adds no nonce prefix, so its output goes to the peer whole,
  // unlike the session messages above.
  EXPECT_EQ(peer.decrypt(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n))), text("after"));
  auto back = peer.encrypt(text("back"));
  auto m = t.read_message(back, out).value();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m)), text("back"));
}

TEST(NoiseInterop, IkSealedToAnotherResponderKeyIsRefusedByTheResponder) {
  auto keys = crypto::generate_keypair().value();
  auto wrong = crypto::generate_keypair().value();
  DissononcePeer peer("IK", "responder");
  auto hs = noise::HandshakeState::create(noise::Pattern::IK, noise::Role::Initiator, {}, keys.private_key,
                                          std::span<const std::uint8_t>(wrong.public_key))
                .value();
  Bytes buf(noise::MAX_MESSAGE_LEN);
  // Writing succeeds even with the wrong key, since the initiator cannot tell who will receive the
  // message.
  auto n1 = hs.write_message({}, buf).value();
  // The raw call returns the peer's reply as text, so a refusal can be checked by its leading
  // error word.
  EXPECT_EQ(peer.call_raw("read " + corvane_testkit::to_hex(std::span(buf).first(n1))).rfind("error ", 0), 0u)
      << "the responder cannot open a message sealed to another key";
}

}  // namespace
}  // namespace noise_interop_test
