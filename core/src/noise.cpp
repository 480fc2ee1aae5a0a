/*
 * Runs the Noise handshakes XX and IK over X25519, ChaCha20-Poly1305 and SHA-256 with OpenSSL,
 * ending in two cipher states for the traffic that follows. HandshakeState walks a table of
 * tokens; each one moves a public key or mixes a Diffie-Hellman result into SymmetricState, which
 * holds the chaining key, the transcript hash and the CipherState for handshake data. Both sides
 * must hash the same bytes in the same order, or decryption fails. Call create, then write_message
 * and read_message by turns until the pattern is used up, then into_transport. An error while a
 * message is processed ends the handshake for good.
 */
#include "corvane_core/noise.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstring>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "corvane_core/hash.h"
#include "corvane_core/random.h"

namespace corvane_core::noise {
namespace {

// Fetched once; OpenSSL's algorithm objects are immutable and may be shared
// by every thread.
EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// The reason of the newest OpenSSL error (the queue is emptied).
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  // Done after the text is copied out; a stale entry left in the queue could otherwise be reported
  // as the reason of a later failure.
  ERR_clear_error();
  return reason.empty() ? std::string(what) : fmt::format("{}: {}", what, reason);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wipes a fixed-size secret when it leaves scope.
template <std::size_t N>
struct ScopedSecret {
  std::array<std::uint8_t, N> bytes{};
  // Runs on early returns too, which is why the key derivation steps keep their intermediate
  // secrets in this type and not in bare arrays.
  ~ScopedSecret() { wipe(bytes.data(), bytes.size()); }
};

Result<PkeyPtr> private_pkey(std::span<const std::uint8_t> private_key) {
  // key_pair_of and fixed_ephemeral_key take spans of any length and rely on this check.
  if (private_key.size() != DH_LEN) {
    return std::unexpected(fmt::format("invalid X25519 private key length {} (expected {})", private_key.size(), DH_LEN));
  }
  PkeyPtr p(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), private_key.size()));
  if (!p) return std::unexpected(openssl_error("X25519 private key refused"));
  return p;
}

Result<PublicKey> raw_public(EVP_PKEY* p) {
  PublicKey pub{};
  std::size_t len = pub.size();
  // len goes in as the room available and comes back as the bytes written, hence the second
  // comparison.
  if (EVP_PKEY_get_raw_public_key(p, pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(openssl_error("X25519 public key unavailable"));
  }
  return pub;
}

// DH(private, public) into `out`; fails for a low-order public key (all-zero
// shared secret), which OpenSSL refuses.
Result<void> x25519(EVP_PKEY* priv, const PublicKey& pub, std::array<std::uint8_t, DH_LEN>& out) {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, pub.data(), pub.size()));
  if (!peer) return std::unexpected(openssl_error("X25519 public key refused"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // Leaves no partial secret behind when the agreement fails midway.
    wipe(out.data(), out.size());
    return std::unexpected(openssl_error("X25519 key agreement failed"));
  }
  return {};
}

void hash_two(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, Hash& out) {
  hash::Sha256Hasher hasher;
  hasher.update(a);
  hasher.update(b);
  out = hasher.finalize();
}

// The message is the concatenation of a and b, either of which may be empty, so hkdf2 can append
// its counter byte without copying key material into another buffer.
Result<void> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b, std::array<std::uint8_t, HASH_LEN>& out) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac()));
  char digest[] = "SHA256";
  // The parameter stores a pointer to digest, so that array must live until EVP_MAC_init has read
  // it; length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      (!a.empty() && EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1) ||
      (!b.empty() && EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1) ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return std::unexpected(openssl_error("HMAC-SHA256 failed"));
  }
  return {};
}

// HKDF(chaining_key, input_key_material, 2) of the framework.
Result<void> hkdf2(const std::array<std::uint8_t, HASH_LEN>& ck, std::span<const std::uint8_t> ikm,
                   std::array<std::uint8_t, HASH_LEN>& out1, std::array<std::uint8_t, HASH_LEN>& out2) {
  ScopedSecret<HASH_LEN> temp;
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  if (auto r = hmac_sha256(ck, ikm, {}, temp.bytes); !r) return r;
  if (auto r = hmac_sha256(temp.bytes, std::span(&one, 1), {}, out1); !r) return r;
  // temp is HMAC(ck, ikm), out1 is HMAC(temp, 01) and out2 is HMAC(temp, out1 followed by 02). The
  // second output reads the first, so the order is fixed and the two buffers must be distinct.
  if (auto r = hmac_sha256(temp.bytes, out1, std::span(&two, 1), out2); !r) return r;
  return {};
}

// Feeds n bytes to the AEAD, cutting them so that every call but the last
// ends on a 128-byte boundary of the authenticated stream (`pos` counts the
// stream so far). OpenSSL's widest Poly1305 code runs only over whole
// 128-byte stretches of one call; any other length is authenticated at about
// half the speed, and 65000-byte fragments are such a length.
bool update_stream(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t& pos,
                   std::size_t& written) {
  constexpr std::size_t kStretch = 128;
  while (n > 0) {
    // With pos 32 and n 65000 the distance is 96: the first call takes 96 bytes and reaches 128.
    // Of the 64904 left, the second takes 507 stretches, 64896 bytes, and the last call takes the
    // remaining 8. Input that ends before the boundary goes in as one piece.
    const std::size_t to_boundary = (kStretch - pos % kStretch) % kStretch;
    std::size_t take = n;
    if (to_boundary != 0 && n > to_boundary) {
      take = to_boundary;
    } else if (to_boundary == 0 && n >= kStretch) {
      take = n / kStretch * kStretch;
    }
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(take)) != 1) return false;
    written += static_cast<std::size_t>(len);
    in += take;
    out += take;
    n -= take;
    // pos and written belong to the caller, so a body fed after a head carries on from the head's
    // alignment.
    pos += take;
  }
  return true;
}

// E and S put a public key into the message. The two-letter tokens put nothing there: each is a
// Diffie-Hellman step, the first letter naming the initiator's key and the second the responder's.
enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };

struct MessagePattern {
  std::array<Token, 4> tokens;
  // Slots past count are zero-initialised and would read as Token::E, so loops must stop at count
  // and not at the array's size.
  std::size_t count;
};

// The message patterns; messages alternate, the initiator sending first.
constexpr MessagePattern kXX[] = {
    {{Token::E}, 1},
    {{Token::E, Token::EE, Token::S, Token::ES}, 4},
    {{Token::S, Token::SE}, 2},
};
// Two messages where XX needs three: the initiator knows the responder's static key beforehand, so
// ES can come in the first message and the initiator's own static key can follow it encrypted.
constexpr MessagePattern kIK[] = {
    {{Token::E, Token::ES, Token::S, Token::SS}, 4},
    {{Token::E, Token::EE, Token::SE}, 3},
};

std::span<const MessagePattern> messages_of(Pattern p) {
  // Whatever is not XX gets the IK table, and protocol_name decides the same way; a further
  // pattern needs a change in both.
  return p == Pattern::XX ? std::span<const MessagePattern>(kXX) : std::span<const MessagePattern>(kIK);
}

}  // namespace

void wipe(void* data, std::size_t len) noexcept {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (data != nullptr && len > 0) OPENSSL_cleanse(data, len);
}

Result<Pattern> parse_protocol_name(std::string_view name) {
  // The whole name has to match exactly, so a known pattern with another cipher or hash is
  // refused.
  if (name == XX_PROTOCOL_NAME) return Pattern::XX;
  if (name == IK_PROTOCOL_NAME) return Pattern::IK;
  return std::unexpected(fmt::format("unsupported Noise protocol {}", name));
}

std::string_view protocol_name(Pattern pattern) noexcept {
  return pattern == Pattern::XX ? XX_PROTOCOL_NAME : IK_PROTOCOL_NAME;
}

KeyPair::~KeyPair() { wipe(private_key.data(), private_key.size()); }

Result<KeyPair> generate_keypair() {
  PkeyPtr p(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!p) return std::unexpected(openssl_error("X25519 key generation failed"));
  // On the error returns below, the destructor of kp wipes private bytes already copied into it.
  KeyPair kp;
  std::size_t len = kp.private_key.size();
  if (EVP_PKEY_get_raw_private_key(p.get(), kp.private_key.data(), &len) != 1 || len != kp.private_key.size()) {
    return std::unexpected(openssl_error("X25519 private key unavailable"));
  }
  auto pub = raw_public(p.get());
  if (!pub) return std::unexpected(pub.error());
  kp.public_key = *pub;
  return kp;
}

Result<PublicKey> public_key_of(std::span<const std::uint8_t> private_key) {
  auto p = private_pkey(private_key);
  if (!p) return std::unexpected(p.error());
  return raw_public(p->get());
}

Result<KeyPair> key_pair_of(std::span<const std::uint8_t> private_key) {
  auto pub = public_key_of(private_key);
  if (!pub) return std::unexpected(pub.error());
  KeyPair kp;
  // public_key_of has refused every length but DH_LEN by now, so the copy fits.
  std::copy(private_key.begin(), private_key.end(), kp.private_key.begin());
  kp.public_key = *pub;
  return kp;
}

// Hands out the same key on each call, which makes a handshake repeatable. An unusable private key
// is not reported here: the returned source gives the error each time it is called, and
// write_message then fails.
EphemeralKeySource fixed_ephemeral_key(std::span<const std::uint8_t> private_key) {
  auto key = std::make_shared<KeyPair>();  // shared: copies of the source hold one wiped key
  auto kp = key_pair_of(private_key);
  if (!kp) {
    return [error = kp.error()]() -> Result<KeyPair> { return std::unexpected(error); };
  }
  *key = *kp;
  return [key]() -> Result<KeyPair> { return *key; };
}

EphemeralKeySource ephemeral_keys_from(random::RandomSource& random) {
  // Holds a reference, so the random source must outlive this function object, its copies and a
  // handshake that has taken it over.
  return [&random]() -> Result<KeyPair> {
    std::array<std::uint8_t, DH_LEN> k{};
    if (!random.fill(k)) return std::unexpected(std::string("no randomness for an ephemeral key"));
    // The random bytes need no preparation, since X25519 clamps the scalar itself when it is used.
    auto kp = key_pair_of(k);
    wipe(k.data(), k.size());
    return kp;
  };
}

// ---- CipherState ----

CipherState::CipherState() = default;

CipherState::~CipherState() {
  wipe(k_.data(), k_.size());
  EVP_CIPHER_CTX_free(ctx_);  // clears the key schedule it holds
}

CipherState::CipherState(CipherState&& other) noexcept
    : k_(other.k_),
      has_key_(other.has_key_),
      n_(other.n_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      ctx_encrypt_(other.ctx_encrypt_),
      ctx_keyed_(std::exchange(other.ctx_keyed_, false)) {
  // The source ends up without key, context or counter. If it kept the key, two objects could
  // encrypt different messages under the same nonce, which breaks ChaCha20-Poly1305.
  wipe(other.k_.data(), other.k_.size());
  other.has_key_ = false;
  other.n_ = 0;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    // The old key and context have to go before the members are overwritten, or the context would
    // leak.
    wipe(k_.data(), k_.size());
    EVP_CIPHER_CTX_free(ctx_);
    k_ = other.k_;
    has_key_ = other.has_key_;
    n_ = other.n_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    ctx_encrypt_ = other.ctx_encrypt_;
    ctx_keyed_ = std::exchange(other.ctx_keyed_, false);
    wipe(other.k_.data(), other.k_.size());
    other.has_key_ = false;
    other.n_ = 0;
  }
  return *this;
}

void CipherState::initialize_key(std::span<const std::uint8_t, KEY_LEN> key) {
  std::copy(key.begin(), key.end(), k_.begin());
  has_key_ = true;
  // Nonces count per key, so the counter restarts with a new key. Installing a key that has
  // already encrypted something would repeat its nonces.
  n_ = 0;
  ctx_keyed_ = false;  // the next message installs the new key
}

Result<void> CipherState::start(bool encrypt) {
  // Noise reserves the highest counter value. Stopping here also keeps ++n_ from wrapping to 0 and
  // reusing nonces under the same key.
  if (n_ == UINT64_MAX) return std::unexpected(std::string("nonce exhausted"));
  if (ctx_ == nullptr) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return std::unexpected(openssl_error("cipher context allocation failed"));
  }
  // 96-bit nonce: 32 zero bits, then the counter little-endian.
  std::uint8_t iv[12] = {};
  // A counter of 258 gives iv[4] = 2 and iv[5] = 1, with the other bytes zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
  int ok;
  if (ctx_keyed_ && ctx_encrypt_ == encrypt) {
    // Same key and direction: only the nonce changes (this also resets the
    // authenticator).
    ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr);
  } else {
    // Taken for the first message under a key, after a change of direction and after a failed
    // set-up: cipher, key and nonce are all installed.
    ok = EVP_CipherInit_ex2(ctx_, chacha20_poly1305(), k_.data(), iv, encrypt ? 1 : 0, nullptr);
    ctx_keyed_ = ok == 1;
    ctx_encrypt_ = encrypt;
  }
  if (ok != 1) {
    ctx_keyed_ = false;
    return std::unexpected(openssl_error("ChaCha20-Poly1305 set-up failed"));
  }
  return {};
}

Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
  return encrypt_with_ad(ad, plaintext, {}, out);
}

// Encrypts head and body as one message with one tag, so a caller can put a header in front
// without joining buffers. With a key set, out receives the ciphertext and then the tag: a head of
// 10 and a body of 100 bytes give 126 bytes with the 16-byte tag.
Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> head,
                                                 std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
  const std::size_t n = head.size() + body.size();
  const std::size_t total = n + (has_key_ ? TAG_LEN : 0);
  // The limit includes the tag, so a keyed message has TAG_LEN bytes less room for plaintext.
  if (total > MAX_MESSAGE_LEN) {
    return std::unexpected(fmt::format("message of {} bytes exceeds the Noise limit of {}", total, MAX_MESSAGE_LEN));
  }
  if (out.size() < total) return std::unexpected(fmt::format("output buffer of {} bytes too small for {}", out.size(), total));
  // Before the first Diffie-Hellman step there is no key, and Noise then passes data through in
  // the clear: no tag is added and the counter stays put.
  if (!has_key_) {
    if (!head.empty()) std::memmove(out.data(), head.data(), head.size());
    if (!body.empty()) std::memmove(out.data() + head.size(), body.data(), body.size());
    return n;
  }
  if (auto s = start(true); !s) return std::unexpected(s.error());
  int len = 0;
  std::size_t written = 0;
  std::size_t pos = (ad.size() + 15) / 16 * 16;  // the associated data is padded to a 16-byte block
  bool ok = true;
  if (!ad.empty()) ok = EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !head.empty()) ok = update_stream(ctx_, head.data(), out.data(), head.size(), pos, written);
  if (ok && !body.empty()) ok = update_stream(ctx_, body.data(), out.data() + head.size(), body.size(), pos, written);
  if (ok) {
    ok = EVP_CipherFinal_ex(ctx_, out.data() + written, &len) == 1;
    written += static_cast<std::size_t>(len);
  }
  // The tag exists only once the final call has run; it goes directly behind the n ciphertext
  // bytes.
  if (ok) ok = written == n && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + n) == 1;
  if (!ok) {
    wipe(out.data(), total);
    ctx_keyed_ = false;
    return std::unexpected(openssl_error("ChaCha20-Poly1305 encryption failed"));
  }
  // Advanced after success alone, so the peer's counter, which moves once per accepted message,
  // stays in step.
  ++n_;
  return total;
}

Result<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> out) {
  if (ciphertext.size() > MAX_MESSAGE_LEN) {
    return std::unexpected(
        fmt::format("message of {} bytes exceeds the Noise limit of {}", ciphertext.size(), MAX_MESSAGE_LEN));
  }
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return std::unexpected(std::string("output buffer too small"));
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  // Keeps the subtraction below from wrapping around. A ciphertext of exactly TAG_LEN bytes is
  // valid and decrypts to an empty plaintext.
  if (ciphertext.size() < TAG_LEN) {
    return std::unexpected(fmt::format("ciphertext of {} bytes is shorter than the {}-byte tag", ciphertext.size(), TAG_LEN));
  }
  const std::size_t n = ciphertext.size() - TAG_LEN;
  if (out.size() < n) return std::unexpected(fmt::format("output buffer of {} bytes too small for {}", out.size(), n));
  if (auto s = start(false); !s) return std::unexpected(s.error());
  // The ctrl takes a non-const pointer but only reads the tag.
  std::array<std::uint8_t, TAG_LEN> tag{};
  std::memcpy(tag.data(), ciphertext.data() + n, TAG_LEN);
  int len = 0;
  std::size_t written = 0;
  // Gives the offset of the ciphertext in the authenticated stream: 32 bytes of associated data
  // give 32, 20 bytes also give 32, none give 0.
  std::size_t pos = (ad.size() + 15) / 16 * 16;
  bool ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && n > 0) ok = update_stream(ctx_, ciphertext.data(), out.data(), n, pos, written);
  if (ok) {
    // The tag is compared here, when the plaintext is already in out; nothing in out may be used
    // before this step has succeeded.
    ok = EVP_CipherFinal_ex(ctx_, out.data() + written, &len) == 1;
    written += static_cast<std::size_t>(len);
  }
  if (!ok || written != n) {
    // Removes the plaintext that failed authentication. Cipher errors from the steps above end in
    // this same message, and the OpenSSL queue is emptied so that they do not show up in a later
    // one.
    wipe(out.data(), n);
    ERR_clear_error();
    return std::unexpected(std::string("decryption failed: authentication tag mismatch"));
  }
  // A rejected message leaves the counter alone, so the genuine message with that number can still
  // be decrypted afterwards.
  ++n_;
  return n;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // Noise uses a short name directly as the first hash value and hashes a longer one. Both peers
  // must start from the same name, or their transcripts differ from the beginning.
  if (protocol_name.size() <= HASH_LEN) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    hash_two(std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size()), {}, h_);
  }
  // Both values start out equal; mix_hash then changes h_ alone and mix_key ck_ alone.
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  wipe(ck_.data(), ck_.size());
  wipe(h_.data(), h_.size());
}

Result<void> SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  ScopedSecret<HASH_LEN> new_ck;
  ScopedSecret<HASH_LEN> temp_k;
  // hkdf2 reads ck_ while it writes its outputs, so these go to temporaries first. If it fails,
  // the chaining key and cipher key are still the old ones.
  if (auto r = hkdf2(ck_, input_key_material, new_ck.bytes, temp_k.bytes); !r) return r;
  ck_ = new_ck.bytes;
  cs_.initialize_key(temp_k.bytes);
  return {};
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
  Hash next{};
  // The new hash is SHA-256 over the old hash followed by data. Mixing a and then b differs from
  // mixing both at once, so the two sides must make the same calls and not just hash the same
  // bytes.
  hash_two(h_, data, next);
  h_ = next;
}

Result<std::size_t> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
  // The transcript so far is the associated data, which makes the tag depend on everything both
  // sides have hashed up to this point.
  auto n = cs_.encrypt_with_ad(h_, plaintext, out);
  if (!n) return n;
  // What is hashed is the output as sent, tag included, because that is what the receiver can hash
  // as well.
  mix_hash(out.first(*n));
  return n;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                     std::span<std::uint8_t> out) {
  auto n = cs_.decrypt_with_ad(h_, ciphertext, out);
  if (!n) return n;
  // Reached after successful decryption alone, so a refused message leaves h_ unchanged. The
  // ciphertext is read again here, so with a key set out must not overlap it.
  mix_hash(ciphertext);
  return n;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() {
  ScopedSecret<HASH_LEN> k1;
  ScopedSecret<HASH_LEN> k2;
  // The empty input makes both keys depend on the chaining key alone, which by now contains each
  // Diffie-Hellman result of the handshake.
  if (auto r = hkdf2(ck_, {}, k1.bytes, k2.bytes); !r) return std::unexpected(r.error());
  std::pair<CipherState, CipherState> out;
  // Both peers derive the same two states in the same order. In Noise the first carries messages
  // from initiator to responder and the second those going back, so the role has to travel with
  // the pair.
  out.first.initialize_key(k1.bytes);
  out.second.initialize_key(k2.bytes);
  return out;
}

// ---- TransportState ----

TransportState::TransportState(CipherState c1, CipherState c2, bool initiator) noexcept
    : c1_(std::move(c1)), c2_(std::move(c2)), initiator_(initiator) {}

// ---- HandshakeState ----

HandshakeState::HandshakeState() = default;

HandshakeState::HandshakeState(HandshakeState&& o) noexcept
    : pattern_(o.pattern_),
      role_(o.role_),
      ss_(std::move(o.ss_)),
      s_(std::exchange(o.s_, nullptr)),
      s_pub_(o.s_pub_),
      e_(std::exchange(o.e_, nullptr)),
      e_pub_(o.e_pub_),
      rs_(o.rs_),
      re_(o.re_),
      ephemeral_(std::move(o.ephemeral_)),
      next_message_(o.next_message_),
      failed_(o.failed_) {
  o.ephemeral_ = nullptr;
  // Makes later calls on the moved-from object return an error before they reach ss_, which is now
  // null.
  o.failed_ = true;
}

HandshakeState& HandshakeState::operator=(HandshakeState&& o) noexcept {
  if (this != &o) {
    // Take the other's state; ours leaves with `old` and is wiped there.
    HandshakeState old(std::move(*this));
    // Since s_ and e_ were handed to old, they are null here and can be overwritten without a
    // leak. Taking them out of incoming by exchange keeps its destructor from freeing the same
    // keys.
    HandshakeState incoming(std::move(o));
    pattern_ = incoming.pattern_;
    role_ = incoming.role_;
    ss_ = std::move(incoming.ss_);
    s_ = std::exchange(incoming.s_, nullptr);
    s_pub_ = incoming.s_pub_;
    e_ = std::exchange(incoming.e_, nullptr);
    e_pub_ = incoming.e_pub_;
    rs_ = incoming.rs_;
    re_ = incoming.re_;
    ephemeral_ = std::move(incoming.ephemeral_);
    next_message_ = incoming.next_message_;
    failed_ = incoming.failed_;
  }
  return *this;
}

HandshakeState::~HandshakeState() {
  // EVP_PKEY_free clears the private key material it holds.
  EVP_PKEY_free(s_);
  EVP_PKEY_free(e_);
  s_ = nullptr;
  e_ = nullptr;
}

Result<HandshakeState> HandshakeState::create(Pattern pattern, Role role, std::span<const std::uint8_t> prologue,
                                              std::span<const std::uint8_t> local_static_private,
                                              std::optional<std::span<const std::uint8_t>> remote_static,
                                              EphemeralKeySource ephemeral) {
  const bool ik = pattern == Pattern::IK;
  const bool initiator = role == Role::Initiator;
  if (ik && initiator && !remote_static) {
    return std::unexpected(std::string("IK initiator needs the responder's static public key"));
  }
  // An XX peer and the IK responder learn the other side's static key from a handshake message,
  // and reading it fails if one is already set.
  if (remote_static && !(ik && initiator)) {
    return std::unexpected(std::string("a remote static key is only given to an IK initiator"));
  }
  if (remote_static && remote_static->size() != DH_LEN) {
    return std::unexpected(fmt::format("invalid remote static key length {} (expected {})", remote_static->size(), DH_LEN));
  }
  auto s = private_pkey(local_static_private);
  if (!s) return std::unexpected(s.error());
  auto s_pub = raw_public(s->get());
  if (!s_pub) return std::unexpected(s_pub.error());

  HandshakeState hs;
  hs.pattern_ = pattern;
  hs.role_ = role;
  // Ownership passes from the smart pointer to hs, whose destructor frees the key from now on.
  hs.s_ = s->release();
  hs.s_pub_ = *s_pub;
  hs.ephemeral_ = std::move(ephemeral);
  hs.ss_ = std::make_unique<SymmetricState>(protocol_name(pattern));
  // The prologue is hashed but not sent. Peers that disagree on it notice at the first message
  // part that carries a tag. It is mixed in even when empty, and before the pre-message, because
  // the order counts.
  hs.ss_->mix_hash(prologue);
  if (remote_static) {
    PublicKey rs{};
    std::copy(remote_static->begin(), remote_static->end(), rs.begin());
    hs.rs_ = rs;
  }
  // XX has no pre-message, so its transcript starts with just the protocol name and the prologue.
  if (ik) {
    // Pre-message "<- s": both sides hash the responder's static key.
    hs.ss_->mix_hash(initiator ? std::span<const std::uint8_t>(*hs.rs_) : std::span<const std::uint8_t>(hs.s_pub_));
  }
  return hs;
}

// True at 3 messages for XX and at 2 for IK, counting those written and read together.
bool HandshakeState::is_handshake_finished() const noexcept { return next_message_ >= messages_of(pattern_).size(); }

bool HandshakeState::is_my_turn() const noexcept {
  // Messages 0 and 2 belong to the initiator and message 1 to the responder. With next_message_ at
  // 1, the responder may write and the initiator may read.
  return !is_handshake_finished() && ((next_message_ % 2 == 0) == is_initiator());
}

Result<void> HandshakeState::dh_mix(evp_pkey_st* priv, const PublicKey& pub) {
  // The raw shared secret lives just for this call; what remains of it is the chaining key and
  // cipher key derived by mix_key.
  ScopedSecret<DH_LEN> shared;
  if (auto r = x25519(priv, pub, shared.bytes); !r) return r;
  return ss_->mix_key(shared.bytes);
}

Result<std::size_t> HandshakeState::write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  // These three refusals leave the handshake as it was, so a call out of turn does not spoil it.
  if (failed_) return std::unexpected(std::string("handshake failed earlier"));
  if (is_handshake_finished()) return std::unexpected(std::string("handshake already finished"));
  if (!is_my_turn()) return std::unexpected(std::string("not this side's turn to write a handshake message"));
  // Cutting the buffer to the Noise limit lets the space checks further down enforce the message
  // limit too.
  auto r = write_tokens(payload, out.first(std::min(out.size(), MAX_MESSAGE_LEN)));
  if (!r) {
    // The tokens before the failing one have already changed hash, keys and counter, and there is
    // no way back, so a retry is shut out. The whole buffer is cleared, not just the part written.
    failed_ = true;
    wipe(out.data(), out.size());
    return r;
  }
  ++next_message_;
  return r;
}

Result<std::size_t> HandshakeState::write_tokens(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  const MessagePattern& mp = messages_of(pattern_)[next_message_];
  std::size_t pos = 0;
  auto need = [&](std::size_t n) -> Result<void> {
    // pos never passes out.size(), so the subtraction cannot wrap.
    if (out.size() - pos < n) return std::unexpected(std::string("handshake message does not fit the buffer"));
    return {};
  };
  for (std::size_t i = 0; i < mp.count; ++i) {
    switch (mp.tokens[i]) {
      case Token::E: {
        // Each side has one E token in a pattern; a second key would replace one that may already
        // be mixed into the transcript.
        if (e_ != nullptr) return std::unexpected(std::string("ephemeral key already set"));
        PkeyPtr e;
        if (ephemeral_) {
          auto kp = ephemeral_();
          if (!kp) return std::unexpected(kp.error());
          auto p = private_pkey(kp->private_key);
          if (!p) return std::unexpected(p.error());
          e = std::move(*p);
        } else {
          // Without a key source given to create, OpenSSL generates the ephemeral key.
          e.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
          if (!e) return std::unexpected(openssl_error("X25519 key generation failed"));
        }
        auto pub = raw_public(e.get());
        if (!pub) return std::unexpected(pub.error());
        e_ = e.release();
        e_pub_ = *pub;
        if (auto n = need(DH_LEN); !n) return std::unexpected(n.error());
        std::copy(e_pub_.begin(), e_pub_.end(), out.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += DH_LEN;
        ss_->mix_hash(e_pub_);
        break;
      }
      case Token::S: {
        // In both patterns a Diffie-Hellman step comes before S, so the static key goes out
        // encrypted with its tag: 32 + 16 = 48 bytes. The cipher checks the remaining space
        // itself.
        auto n = ss_->encrypt_and_hash(s_pub_, out.subspan(pos));
        if (!n) return n;
        pos += *n;
        break;
      }
      case Token::EE:
        // The remote keys are dereferenced unchecked here and below. The token order guarantees
        // them: each was read in an earlier message, or for the IK initiator given to create.
        if (auto r = dh_mix(e_, *re_); !r) return std::unexpected(r.error());
        break;
      case Token::ES:
        // Both sides reach the same secret from opposite halves: the initiator uses its ephemeral
        // private key with the responder's static public key, the responder its static private key
        // with the initiator's ephemeral public key.
        if (auto r = is_initiator() ? dh_mix(e_, *rs_) : dh_mix(s_, *re_); !r) return std::unexpected(r.error());
        break;
      case Token::SE:
        if (auto r = is_initiator() ? dh_mix(s_, *re_) : dh_mix(e_, *rs_); !r) return std::unexpected(r.error());
        break;
      case Token::SS:
        // Each side combines its own static key with the other's, so the role makes no difference.
        if (auto r = dh_mix(s_, *rs_); !r) return std::unexpected(r.error());
        break;
    }
  }
  // Runs for an empty payload too: once a key is set, this still adds a tag that confirms the
  // transcript. In the first XX message there is no key yet, so that payload travels unencrypted.
  auto n = ss_->encrypt_and_hash(payload, out.subspan(pos));
  if (!n) return n;
  return pos + *n;
}

Result<std::size_t> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out) {
  if (failed_) return std::unexpected(std::string("handshake failed earlier"));
  if (is_handshake_finished()) return std::unexpected(std::string("handshake already finished"));
  if (is_my_turn()) return std::unexpected(std::string("not this side's turn to read a handshake message"));
  if (message.size() > MAX_MESSAGE_LEN) {
    // Unlike a call out of turn, an oversized message from the peer ends the handshake.
    failed_ = true;
    return std::unexpected(fmt::format("handshake message of {} bytes exceeds the Noise limit", message.size()));
  }
  auto r = read_tokens(message, payload_out);
  if (!r) {
    failed_ = true;
    return r;
  }
  ++next_message_;
  return r;
}

Result<std::size_t> HandshakeState::read_tokens(std::span<const std::uint8_t> message,
                                                std::span<std::uint8_t> payload_out) {
  const MessagePattern& mp = messages_of(pattern_)[next_message_];
  std::size_t pos = 0;
  auto take = [&](std::size_t n) -> Result<std::span<const std::uint8_t>> {
    // pos grows only after this check, so it stays within the message and the subtraction cannot
    // wrap.
    if (message.size() - pos < n) {
      return std::unexpected(fmt::format("handshake message too short ({} bytes)", message.size()));
    }
    auto s = message.subspan(pos, n);
    pos += n;
    return s;
  };
  for (std::size_t i = 0; i < mp.count; ++i) {
    switch (mp.tokens[i]) {
      case Token::E: {
        if (re_) return std::unexpected(std::string("remote ephemeral key already set"));
        auto bytes = take(DH_LEN);
        if (!bytes) return std::unexpected(bytes.error());
        PublicKey re{};
        std::copy(bytes->begin(), bytes->end(), re.begin());
        re_ = re;
        ss_->mix_hash(re);
        break;
      }
      case Token::S: {
        if (rs_) return std::unexpected(std::string("remote static key already set"));
        // Must equal what the writer's S token produced: 48 bytes with a key, 32 without.
        auto bytes = take(DH_LEN + (ss_->has_key() ? TAG_LEN : 0));
        if (!bytes) return std::unexpected(bytes.error());
        PublicKey rs{};
        auto n = ss_->decrypt_and_hash(*bytes, rs);
        if (!n) return std::unexpected(n.error());
        // Stored only after decryption has succeeded. Whether this key belongs to an acceptable
        // peer is not decided here.
        rs_ = rs;
        break;
      }
      case Token::EE:
        // The steps from here on must mirror write_tokens one for one; any difference gives other
        // keys, and the next tag does not match.
        if (auto r = dh_mix(e_, *re_); !r) return std::unexpected(r.error());
        break;
      case Token::ES:
        if (auto r = is_initiator() ? dh_mix(e_, *rs_) : dh_mix(s_, *re_); !r) return std::unexpected(r.error());
        break;
      case Token::SE:
        if (auto r = is_initiator() ? dh_mix(s_, *re_) : dh_mix(e_, *rs_); !r) return std::unexpected(r.error());
        break;
      case Token::SS:
        if (auto r = dh_mix(s_, *rs_); !r) return std::unexpected(r.error());
        break;
    }
  }
  // Everything after the tokens is payload. If a key is set and fewer bytes than a tag remain,
  // decryption refuses the message.
  return ss_->decrypt_and_hash(message.subspan(pos), payload_out);
}

Result<TransportState> HandshakeState::into_transport() && {
  if (failed_) return std::unexpected(std::string("handshake failed earlier"));
  if (!is_handshake_finished()) return std::unexpected(std::string("handshake not finished"));
  auto split = ss_->split();
  if (!split) return std::unexpected(split.error());
  // A second call would derive the same two keys again with their counters at 0 and so repeat
  // nonces; the flag makes it return an error instead.
  failed_ = true;  // consumed
  return TransportState(std::move(split->first), std::move(split->second), is_initiator());
}

}  // namespace corvane_core::noise
