/*
 * Tests the Noise building blocks on their own, without a foreign peer. The cipher state is
 * compared with a direct OpenSSL call for many input sizes, then driven into its failure cases.
 * The handshake state is checked for refusing wrong setups, wrong turns and bad keys, and for
 * staying failed after an error. The last tests replace the source of ephemeral keys, which makes
 * handshake messages predictable and lets key generation fail on demand.
 */
#include "corvane_core/noise.h"

#include <gtest/gtest.h>

#include "corvane_core/random.h"

#include <openssl/evp.h>

namespace noise_test {
namespace {
namespace noise = corvane_core::noise;
using Bytes = std::vector<std::uint8_t>;

// One-call ChaCha20-Poly1305 straight from OpenSSL, as the reference.
Bytes reference_seal(const std::array<std::uint8_t, 32>& key, std::uint64_t n, const Bytes& ad, const Bytes& plain) {
  // Noise builds the 12-byte ChaCha20-Poly1305 nonce from four zero bytes and the counter in
  // little-endian order. Counter 258 puts 02 in byte 4 and 01 in byte 5.
  std::uint8_t iv[12] = {};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv);
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
  // not encrypted. They have to go in before the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  // The tag can be fetched only after the final call, and it goes straight behind the ciphertext,
  // the layout that Noise messages use.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Encryption takes the plaintext as a head and a body, and the result must equal sealing both as
// one piece. The nonce runs on through all 459 combinations instead of restarting, so every
// comparison also checks the counter.
TEST(CipherState, MatchesOneCallAeadForEverySplit) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  // The sizes lie around multiples of the 64-byte ChaCha20 block, where a split between head and
  // body is most likely to go wrong. A head of 9 with a body of 119, for example, ends exactly at
  // 128.
  const std::size_t heads[] = {0, 1, 9, 16, 119, 127, 128, 129, 300};
  const std::size_t bodies[] = {0, 1, 15, 16, 63, 64, 65, 118, 119, 120, 127, 128, 129, 255, 256, 1000, 65000};
  const Bytes ads[] = {{}, Bytes(32, 0x11), Bytes(5, 0x22)};
  noise::CipherState enc;
  noise::CipherState dec;
  // Both directions use the same key and start at nonce 0. They stay in step because each round
  // seals one message and opens one.
  enc.initialize_key(key);
  dec.initialize_key(key);
  std::uint64_t n = 0;
  for (const auto& ad : ads) {
    for (std::size_t h : heads) {
      for (std::size_t b : bodies) {
        Bytes head(h), body(b);
        for (std::size_t i = 0; i < h; ++i) head[i] = static_cast<std::uint8_t>(i);
        // The body pattern differs from the head pattern, so swapping the two parts or misplacing
        // their border would change the result.
        for (std::size_t i = 0; i < b; ++i) body[i] = static_cast<std::uint8_t>(i * 5 + 1);
        Bytes joined = head;
        joined.insert(joined.end(), body.begin(), body.end());
        Bytes out(h + b + 16);
        ASSERT_EQ(enc.nonce(), n);
        auto w = enc.encrypt_with_ad(ad, head, body, out);
        ASSERT_TRUE(w) << w.error();
        ASSERT_EQ(out, reference_seal(key, n, ad, joined)) << "ad " << ad.size() << " head " << h << " body " << b;
        Bytes back(h + b);
        // The receiver needs no knowledge of the split: it opens the message as one piece into one
        // buffer.
        auto r = dec.decrypt_with_ad(ad, out, back);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(back, joined);
        ++n;
      }
    }
  }
}

TEST(CipherState, FailuresLeaveTheNonceAndRefuseTheLastNonce) {
  std::array<std::uint8_t, 32> key{};
  noise::CipherState cs;
  Bytes out(64);
  Bytes plain(8, 1);
  // Before a key is set, as at the start of a handshake, the state passes data through without a
  // tag, so 8 bytes stay 8. Once keyed, the same input gives 24.
  EXPECT_EQ(cs.encrypt_with_ad({}, plain, out).value(), 8u) << "without a key the plaintext is copied";
  cs.initialize_key(key);
  auto sealed = cs.encrypt_with_ad({}, plain, out).value();
  EXPECT_EQ(sealed, 24u);
  noise::CipherState rx;
  rx.initialize_key(key);
  Bytes bad(out.begin(), out.begin() + 24);
  // One flipped ciphertext bit is enough to make the tag check fail.
  bad[3] ^= 1;
  Bytes back(8);
  EXPECT_FALSE(rx.decrypt_with_ad({}, bad, back));
  // The counter must not move on failure. Otherwise a single damaged message would put the
  // receiver out of step with the sender, and later genuine messages would fail too.
  EXPECT_EQ(rx.nonce(), 0u);
  EXPECT_EQ(back, Bytes(8, 0)) << "unauthenticated output is wiped";
  EXPECT_FALSE(rx.decrypt_with_ad({}, Bytes(15, 0), back)) << "shorter than a tag";
  // Noise reserves the highest nonce value, so a counter that reaches it must refuse to encrypt.
  cs.set_nonce(UINT64_MAX);
  auto last = cs.encrypt_with_ad({}, plain, out);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "nonce exhausted");
  // The counter stays where it is instead of wrapping to 0, which would reuse a nonce under the
  // same key.
  EXPECT_EQ(cs.nonce(), UINT64_MAX);
}

TEST(HandshakeState, MisuseIsRefused) {
  auto s = noise::generate_keypair().value();
  auto r = noise::generate_keypair().value();
  EXPECT_FALSE(noise::HandshakeState::create(noise::Pattern::IK, noise::Role::Initiator, {}, s.private_key))
      << "IK initiator without the responder key";
  // In XX the static keys travel inside the handshake, so a remote key given in advance is refused
  // rather than ignored. The same holds for an IK responder, which learns the initiator's key from
  // the first message.
  EXPECT_FALSE(noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, s.private_key,
                                             std::span<const std::uint8_t>(r.public_key)));
  EXPECT_FALSE(noise::HandshakeState::create(noise::Pattern::IK, noise::Role::Responder, {}, s.private_key,
                                             std::span<const std::uint8_t>(r.public_key)));
  // A private key must be exactly 32 bytes long.
  EXPECT_FALSE(noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, Bytes(31, 1)));
  // The name is recognizable Noise syntax, but the pattern NN is not supported; the next name
  // fails on its cipher instead.
  EXPECT_FALSE(noise::parse_protocol_name("Noise_NN_25519_ChaChaPoly_SHA256"));
  EXPECT_FALSE(noise::parse_protocol_name("Noise_XX_25519_AESGCM_SHA256"));

  auto resp = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Responder, {}, r.private_key).value();
  Bytes buf(noise::MAX_MESSAGE_LEN);
  EXPECT_FALSE(resp.is_my_turn());
  EXPECT_FALSE(resp.write_message({}, buf)) << "the responder does not write first";
  auto init = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, s.private_key).value();
  EXPECT_FALSE(init.read_message(Bytes(32, 0), buf)) << "the initiator does not read first";
  auto fresh = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Responder, {}, r.private_key).value();
  EXPECT_FALSE(fresh.read_message(Bytes(31, 0), buf)) << "message 1 shorter than a key";
  // The 32 zero bytes would be accepted as message 1 by a fresh responder, as the low-order test
  // below shows. The refusal here therefore comes from the earlier error.
  EXPECT_FALSE(fresh.read_message(Bytes(32, 0), buf)) << "a failed handshake stays failed";

  auto small = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, s.private_key).value();
  // One byte less than the 32 that the first message needs.
  Bytes tiny(31);
  EXPECT_FALSE(small.write_message({}, tiny)) << "message does not fit the buffer";
}

TEST(HandshakeState, LowOrderPublicKeyIsRefused) {
  // The all-zero point gives an all-zero shared secret, which is refused.
  auto s = noise::generate_keypair().value();
  auto resp = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Responder, {}, s.private_key).value();
  Bytes buf(noise::MAX_MESSAGE_LEN);
  // Reading succeeds because message 1 of XX only delivers the key, with no shared secret computed
  // yet. The bad key comes to light when the responder writes message 2 and mixes in the ee
  // result.
  ASSERT_TRUE(resp.read_message(Bytes(32, 0), buf));
  EXPECT_FALSE(resp.write_message({}, buf)) << "ee with a low-order ephemeral";
}

// A generator that counts up from a seed: the same seed, the same bytes.
class CountingRandom final : public corvane_core::random::RandomSource {
 public:
  explicit CountingRandom(std::uint8_t seed) : next_(seed) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    // The counter carries on across calls, so a second fill continues where the first stopped, and
    // it wraps from 255 to 0. Seed 7 gives 7, 8, 9 and so on.
    for (auto& b : out) b = next_++;
    return true;
  }

 private:
  std::uint8_t next_;
};

TEST(HandshakeState, EphemeralKeyComesFromTheInjectedSource) {
  const auto s = noise::generate_keypair().value();
  const Bytes ephemeral(32, 0x5a);
  const auto expected = noise::public_key_of(ephemeral).value();
  auto init = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, s.private_key,
                                            std::nullopt, noise::fixed_ephemeral_key(ephemeral))
                  .value();
  Bytes buf(noise::MAX_MESSAGE_LEN);
  // The first XX message with an empty payload is the bare ephemeral public key, so it can be
  // compared directly with the key derived from the fixed private one.
  ASSERT_EQ(init.write_message({}, buf).value(), 32u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32), Bytes(expected.begin(), expected.end()));

  // Moving the state keeps its source.
  auto resp = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Responder, {}, s.private_key,
                                            std::nullopt, noise::fixed_ephemeral_key(ephemeral))
                  .value();
  // The move happens before the source is first used, so the key in message 2 proves that the
  // source went along with the state.
  noise::HandshakeState moved = std::move(resp);
  Bytes payload(noise::MAX_MESSAGE_LEN);
  ASSERT_TRUE(moved.read_message(std::span(buf).first(32), payload));
  Bytes out(noise::MAX_MESSAGE_LEN);
  ASSERT_TRUE(moved.write_message({}, out));
  // Message 2 also opens with the ephemeral key in clear; the encrypted parts come after it.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(expected.begin(), expected.end()));
}

TEST(HandshakeState, SourceFailureFailsTheWrite) {
  const auto s = noise::generate_keypair().value();
  // The result type is spelled out because the lambda would otherwise return a bare unexpected
  // value instead of the type a key source has to give.
  auto failing = [] { return noise::Result<noise::KeyPair>(std::unexpected(std::string("no key today"))); };
  auto init =
      noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, s.private_key, std::nullopt, failing)
          .value();
  Bytes buf(noise::MAX_MESSAGE_LEN);
  // Creation succeeded with this source, so the key is requested only when the message is written.
  // The source's own error text must come through unchanged.
  auto w = init.write_message({}, buf);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no key today");
  EXPECT_FALSE(init.write_message({}, buf)) << "a failed handshake stays failed";

  auto short_key = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, s.private_key,
                                                 std::nullopt, noise::fixed_ephemeral_key(Bytes(31, 1)))
                       .value();
  // The wrong length is likewise reported at the write, not when the state is created.
  EXPECT_FALSE(short_key.write_message({}, buf)) << "a fixed key of the wrong length";
}

TEST(HandshakeState, SeededRandomSourceRepeatsTheHandshake) {
  const auto s = noise::generate_keypair().value();
  auto first_message = [&](std::uint8_t seed) {
    // The random source is declared before the handshake that draws on it, so it outlives that
    // handshake. A new one per call restarts the count, which makes the results repeatable.
    CountingRandom random(seed);
    auto init = noise::HandshakeState::create(noise::Pattern::XX, noise::Role::Initiator, {}, s.private_key,
                                              std::nullopt, noise::ephemeral_keys_from(random))
                    .value();
    Bytes buf(noise::MAX_MESSAGE_LEN);
    // The buffer shrinks to the written length, so that comparisons do not include unused space.
    buf.resize(init.write_message({}, buf).value());
    return buf;
  };
  EXPECT_EQ(first_message(7), first_message(7));
  EXPECT_NE(first_message(7), first_message(8));
  Bytes seven(32);
  // Rebuilds what seed 7 yields, the bytes 7 to 38. The public key derived from them must equal
  // the message, which shows that the handshake draws its private key first and takes the bytes as
  // they come.
  for (std::size_t i = 0; i < seven.size(); ++i) seven[i] = static_cast<std::uint8_t>(7 + i);
  const auto pub = noise::public_key_of(seven).value();
  EXPECT_EQ(first_message(7), Bytes(pub.begin(), pub.end())) << "the private key is the source's 32 bytes";
}

}  // namespace
}  // namespace noise_test
