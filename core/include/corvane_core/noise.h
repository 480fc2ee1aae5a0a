// The Noise Protocol Framework for the two protocols this system speaks:
//
//   Noise_XX_25519_ChaChaPoly_SHA256   (every host-viewer session)
//   Noise_IK_25519_ChaChaPoly_SHA256   (recovery enrollment)
//
// CipherState, SymmetricState and HandshakeState follow the framework's own
// definitions (revision 34) on OpenSSL 3: X25519, ChaCha20-Poly1305 with a
// 96-bit nonce of four zero bytes and the 64-bit little-endian counter,
// SHA-256 and HKDF over HMAC-SHA256. Beyond the framework's operations the
// objects expose what the session layer needs: the remote static key, the
// handshake hash, the sending nonce and the receiving nonce (read and set).
//
// Every key, chaining key and DH result is wiped with OPENSSL_cleanse when
// the object holding it goes away. Objects are movable, not copyable, and
// not safe for concurrent use; distinct objects may be used on any threads.
//
// Errors are texts. A handshake that reported an error is unusable: every
// later call on it fails with "handshake failed earlier".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace corvane_core::random {
class RandomSource;
}

namespace corvane_core::noise {

inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
// The largest message (handshake or transport) the framework allows.
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;

inline constexpr std::string_view XX_PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view IK_PROTOCOL_NAME = "Noise_IK_25519_ChaChaPoly_SHA256";

using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

using PublicKey = std::array<std::uint8_t, DH_LEN>;
using Hash = std::array<std::uint8_t, HASH_LEN>;

enum class Pattern : std::uint8_t { XX, IK };
enum class Role : std::uint8_t { Initiator, Responder };

// Accepts exactly the two protocol names above.
Result<Pattern> parse_protocol_name(std::string_view name);
std::string_view protocol_name(Pattern pattern) noexcept;

// An X25519 key pair; the private half is wiped on destruction.
struct KeyPair {
  std::array<std::uint8_t, DH_LEN> private_key{};
  PublicKey public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};

// A fresh random key pair.
Result<KeyPair> generate_keypair();
// The public key of a 32-byte private key (clamped as X25519 requires).
Result<PublicKey> public_key_of(std::span<const std::uint8_t> private_key);
// The key pair of a 32-byte private key.
Result<KeyPair> key_pair_of(std::span<const std::uint8_t> private_key);

// Where a handshake takes the key pair of each "e" token it writes: one
// call per token. An empty source stands for the default, a fresh pair from
// OpenSSL's generator (generate_keypair). Test vectors and reproducible runs
// hand in fixed pairs, an engine one drawn from its RandomSource. An error
// from the source fails the write_message that asked for the key.
using EphemeralKeySource = std::function<Result<KeyPair>()>;

// A source that gives the pair of this one private key on every call: the
// test vectors' fixed ephemerals, and runs that must repeat byte for byte.
// A key that is not 32 bytes fails each call.
EphemeralKeySource fixed_ephemeral_key(std::span<const std::uint8_t> private_key);
// A source whose private keys are 32 bytes of `random` each. `random` must
// outlive every handshake given the source.
EphemeralKeySource ephemeral_keys_from(random::RandomSource& random);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t len) noexcept;

class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // InitializeKey: installs the key and sets the nonce to 0.
  void initialize_key(std::span<const std::uint8_t, KEY_LEN> key);
  bool has_key() const noexcept { return has_key_; }

  // The nonce the next encryption (or decryption) uses.
  std::uint64_t nonce() const noexcept { return n_; }
  void set_nonce(std::uint64_t n) noexcept { n_ = n; }

  // EncryptWithAd. With a key the output is the ciphertext followed by the
  // 16-byte tag and the nonce advances by one; without a key the plaintext
  // is copied. `out` must hold the result; returns the bytes written. Fails
  // when the message would exceed MAX_MESSAGE_LEN, when the nonce is
  // exhausted (2^64 - 1 is never used) or when `out` is too small.
  Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                      std::span<std::uint8_t> out);
  // The same for a plaintext given as two consecutive pieces (a header and
  // a body), sealed as one message without joining them first.
  Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> head,
                                      std::span<const std::uint8_t> body, std::span<std::uint8_t> out);
  // DecryptWithAd. On success writes ciphertext.size() - 16 bytes and the
  // nonce advances; on failure the nonce stays and `out` is zeroed.
  Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                      std::span<std::uint8_t> out);

 private:
  Result<void> start(bool encrypt);

  std::array<std::uint8_t, KEY_LEN> k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
  // Holds the installed key schedule; only the nonce changes per message.
  evp_cipher_ctx_st* ctx_ = nullptr;
  bool ctx_encrypt_ = false;
  bool ctx_keyed_ = false;
};

class SymmetricState {
 public:
  // InitializeSymmetric with the protocol name.
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  Result<void> mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  Result<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);
  // Split: the two transport cipher states (initiator-to-responder first).
  Result<std::pair<CipherState, CipherState>> split();

  const Hash& handshake_hash() const noexcept { return h_; }
  bool has_key() const noexcept { return cs_.has_key(); }

 private:
  std::array<std::uint8_t, HASH_LEN> ck_{};
  Hash h_{};
  CipherState cs_;
};

// The transport phase: the initiator sends with the first cipher state of
// the split and receives with the second; the responder the other way round.
class TransportState {
 public:
  TransportState(CipherState c1, CipherState c2, bool initiator) noexcept;

  bool is_initiator() const noexcept { return initiator_; }
  CipherState& sending() noexcept { return initiator_ ? c1_ : c2_; }
  CipherState& receiving() noexcept { return initiator_ ? c2_ : c1_; }
  const CipherState& sending() const noexcept { return initiator_ ? c1_ : c2_; }
  const CipherState& receiving() const noexcept { return initiator_ ? c2_ : c1_; }

  std::uint64_t sending_nonce() const noexcept { return sending().nonce(); }
  std::uint64_t receiving_nonce() const noexcept { return receiving().nonce(); }
  void set_receiving_nonce(std::uint64_t n) noexcept { receiving().set_nonce(n); }

  // One transport message with empty associated data.
  Result<std::size_t> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    return sending().encrypt_with_ad({}, payload, out);
  }
  Result<std::size_t> read_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> out) {
    return receiving().decrypt_with_ad({}, message, out);
  }

 private:
  CipherState c1_;
  CipherState c2_;
  bool initiator_;
};

class HandshakeState {
 public:
  // Initialize. `local_static_private` is this side's 32-byte static key.
  // `remote_static` is the responder's public key, required for an IK
  // initiator and refused everywhere else (XX learns it in the handshake).
  // `ephemeral` gives the key of this side's "e" token (empty: OpenSSL's).
  static Result<HandshakeState> create(Pattern pattern, Role role, std::span<const std::uint8_t> prologue,
                                       std::span<const std::uint8_t> local_static_private,
                                       std::optional<std::span<const std::uint8_t>> remote_static = std::nullopt,
                                       EphemeralKeySource ephemeral = {});

  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState();

  // WriteMessage: the next handshake message into `out` (at most
  // MAX_MESSAGE_LEN bytes are ever written); returns its length. Fails when
  // it is not this side's turn, when the handshake is finished or failed,
  // or when the message would not fit.
  Result<std::size_t> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // ReadMessage: processes a received handshake message and writes its
  // payload into `payload_out`; returns the payload length.
  Result<std::size_t> read_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload_out);

  Pattern pattern() const noexcept { return pattern_; }
  bool is_initiator() const noexcept { return role_ == Role::Initiator; }
  // True once every message of the pattern has been written or read.
  bool is_handshake_finished() const noexcept;
  // True when the next step is a write_message on this side.
  bool is_my_turn() const noexcept;
  const PublicKey& local_static_public() const noexcept { return s_pub_; }
  // The peer's static key once known (from the start for an IK initiator).
  std::optional<PublicKey> remote_static() const noexcept { return rs_; }
  const Hash& handshake_hash() const noexcept { return ss_->handshake_hash(); }

  // Split into the transport phase; fails unless the handshake finished.
  Result<TransportState> into_transport() &&;

 private:
  HandshakeState();
  Result<void> dh_mix(evp_pkey_st* priv, const PublicKey& pub);
  Result<std::size_t> write_tokens(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  Result<std::size_t> read_tokens(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload_out);

  Pattern pattern_ = Pattern::XX;
  Role role_ = Role::Initiator;
  std::unique_ptr<SymmetricState> ss_;
  evp_pkey_st* s_ = nullptr;
  PublicKey s_pub_{};
  evp_pkey_st* e_ = nullptr;
  PublicKey e_pub_{};
  std::optional<PublicKey> rs_;
  std::optional<PublicKey> re_;
  EphemeralKeySource ephemeral_;
  std::size_t next_message_ = 0;
  bool failed_ = false;
};

}  // namespace corvane_core::noise
