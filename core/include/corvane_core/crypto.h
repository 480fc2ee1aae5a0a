// Session cryptography: X25519 key pairs and the host key files, the Noise
// XX handshake between viewer (initiator) and host (responder), the pinned
// key check, the 6-digit pairing string, the key fingerprint, and the
// sealed ("v2") transport payloads with their fragments.
//
// Wire formats:
//   sealed payload  = [u64 BE nonce][ChaCha20-Poly1305 ciphertext + 16-byte tag]
//   fragment plain  = [u32 BE message id][u16 BE index][u16 BE count][u8 flags][chunk of 1..65000 bytes]
// A receiver refuses a nonce below the expected one and a forward jump above
// MAX_NONCE_SKIP, and puts the expected nonce back when opening fails.
//
// A NoiseInitiator or NoiseSession belongs to one task at a time; sealing
// and opening change nonces and must not run concurrently on one session.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_core/instant.h"
#include "corvane_core/error.h"
#include "corvane_core/logging.h"
#include "corvane_core/noise.h"

namespace corvane_core::crypto {

// The log target of the key, handshake and sealing code.
inline constexpr std::string_view LOG_TARGET = "corvane_core::crypto";

using Bytes = std::vector<std::uint8_t>;
using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

using KeyPair = noise::KeyPair;

inline constexpr std::string_view NOISE_PROTOCOL = noise::XX_PROTOCOL_NAME;
// Handshake messages are written into and read through buffers of this size.
inline constexpr std::size_t HANDSHAKE_BUFFER_LEN = noise::MAX_MESSAGE_LEN;
inline constexpr std::uint64_t MAX_NONCE_SKIP = 10000;
inline constexpr std::size_t V2_NONCE_LEN = 8;
inline constexpr std::size_t V2_OVERHEAD = V2_NONCE_LEN + noise::TAG_LEN;  // 24
inline constexpr std::size_t FRAGMENT_HEADER_LEN = 9;
inline constexpr std::size_t FRAGMENT_CHUNK_LEN = 65000;

// State keys of the host key pair.
inline constexpr std::string_view HOST_PRIVATE_KEY = "noise-private-key";
inline constexpr std::string_view HOST_PUBLIC_KEY = "noise-public-key";

// A fresh random key pair, or the framework's error.
Result<KeyPair> generate_keypair();

// The host key pair from the state store: loads both halves, or creates
// both when both files are cleanly absent. Any other combination is refused
// and nothing is written. A stored half that is not canonical Base64 of
// exactly 32 bytes (an empty or truncated file) is refused with an error
// that names its key.
std::expected<KeyPair, IoError> load_or_generate_keypair();

// Decodes a stored key text (already trimmed); refuses anything but
// canonical Base64 of exactly 32 bytes with a message naming `key_name`.
std::expected<std::array<std::uint8_t, 32>, IoError> decode_stored_key(std::string_view key_name, std::string_view text);

class NoiseSession;

// The viewer's side of the XX handshake.
class NoiseInitiator {
 public:
  // Builds the initiator with the viewer's static private key (32 bytes);
  // its ephemeral key comes from `ephemeral` (empty: OpenSSL's generator).
  static Result<NoiseInitiator> create(std::span<const std::uint8_t> local_private_key,
                                       noise::EphemeralKeySource ephemeral = {});

  // The next handshake message (message 1: 32 bytes; message 3: 64 bytes).
  // Fails with "handshake already finalized" after into_transport.
  Result<Bytes> write_message();
  // Reads the host's message 2; its payload is dropped.
  Result<void> read_message(std::span<const std::uint8_t> message);
  // The finished handshake as a transport-mode session; fails with
  // "already finalized" when called twice.
  Result<NoiseSession> into_transport();

 private:
  explicit NoiseInitiator(noise::HandshakeState state) : state_(std::move(state)) {}
  std::optional<noise::HandshakeState> state_;
};

// Result of encrypt_v2_single_or_fragment: one sealed payload, or the
// sealed fragments in index order.
struct SealedPayload {
  enum class Kind { Single, Fragments };
  Kind kind = Kind::Single;
  std::vector<Bytes> pieces;  // exactly one piece for Single

  const Bytes& single() const { return pieces.front(); }
};

struct Opened {
  Bytes plaintext;
  std::uint64_t skipped = 0;  // nonces jumped over to reach this message
};

class NoiseSession {
 public:
  NoiseSession() = default;
  ~NoiseSession();
  NoiseSession(NoiseSession&&) noexcept = default;
  NoiseSession& operator=(NoiseSession&& other) noexcept;
  NoiseSession(const NoiseSession&) = delete;
  NoiseSession& operator=(const NoiseSession&) = delete;

  // The host's side: an empty session (no transport yet) and the responder
  // handshake state the session driver reads messages 1 and 3 and writes
  // message 2 through (empty payloads, HANDSHAKE_BUFFER_LEN buffers). Its
  // ephemeral key comes from `ephemeral` (empty: OpenSSL's generator).
  static Result<std::pair<NoiseSession, noise::HandshakeState>> new_responder(
      std::span<const std::uint8_t> local_private_key, noise::EphemeralKeySource ephemeral = {});

  // Takes the finished handshake: keeps the peer's static key and the
  // handshake hash, then switches to transport mode.
  Result<void> complete_handshake(noise::HandshakeState state);

  const std::optional<Bytes>& remote_static() const noexcept { return remote_static_; }
  const std::optional<Bytes>& handshake_hash() const noexcept { return handshake_hash_; }
  bool has_transport() const noexcept { return transport_.has_value(); }
  bool is_initiator() const noexcept { return transport_ && transport_->is_initiator(); }
  // The nonce the next sealed message carries / the receiver expects.
  std::optional<std::uint64_t> sending_nonce() const noexcept;
  std::optional<std::uint64_t> receiving_nonce() const noexcept;

  // Seals one payload (at most 65519 bytes: the Noise limit less the tag).
  // The sealing operations leave `headroom` zero bytes in front of every
  // sealed piece they return, room for the caller's frame header, so that
  // the piece need not be copied into a frame.
  Result<Bytes> encrypt_v2(std::span<const std::uint8_t> plaintext, std::size_t headroom = 0);
  // Opens one sealed payload. A replayed nonce and a gap past
  // MAX_NONCE_SKIP are refused with a warning each; with `now` (the caller's
  // monotonic instant) each of the two warnings is written at most once per
  // 10 s, with the count of those left out, since a peer can send them at
  // will.
  Result<Bytes> decrypt_v2(std::span<const std::uint8_t> sealed, std::optional<clock::Instant> now = std::nullopt);
  // The same, opened into `buffer`, a receiver's buffer kept from message to
  // message: it grows when a message needs more room and never shrinks, so
  // a steady stream of messages opens without an allocation or a fill. The
  // plaintext is the view returned, at the buffer's start; it lasts until
  // the buffer is next used.
  Result<std::span<const std::uint8_t>> decrypt_v2_into(std::span<const std::uint8_t> sealed, Bytes& buffer,
                                                        std::optional<clock::Instant> now = std::nullopt);
  Result<Opened> decrypt_v2_with_skip(std::span<const std::uint8_t> sealed,
                                      std::optional<clock::Instant> now = std::nullopt);
  Result<std::vector<Bytes>> encrypt_v2_fragment(std::span<const std::uint8_t> plaintext, std::uint32_t message_id,
                                                 std::uint8_t flags, std::size_t headroom = 0);
  Result<SealedPayload> encrypt_v2_single_or_fragment(std::span<const std::uint8_t> plaintext,
                                                      std::uint32_t message_id, std::uint8_t flags,
                                                      std::size_t headroom = 0);

 private:
  // Seals head followed by body as one message (head may be empty) behind
  // `headroom` zero bytes.
  Result<Bytes> seal(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, std::size_t headroom);
  // Checks the nonce of `sealed` against the receive window and opens its
  // body into `out` (at least the body's size).
  Result<std::size_t> open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out,
                           std::optional<clock::Instant> now);
  void wipe_secrets() noexcept;

  std::optional<Bytes> remote_static_;
  std::optional<Bytes> handshake_hash_;
  std::optional<noise::TransportState> transport_;
  logging::RateLimitedLog replay_log_;
  logging::RateLimitedLog gap_log_;
};

// Succeeds when the session's remote static key equals the pinned key.
Result<void> verify_remote_key(const NoiseSession& session, std::span<const std::uint8_t> pinned_key);

// The 6-digit pairing string of two public keys (the same for either order).
std::string pairing_sas(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace corvane_core::crypto

namespace corvane_core::storage {

// "9F3A 0C11 ..." : the first 8 bytes of SHA-256 of a 32-byte key given as
// Base64, in four groups of four upper-case hex digits; nothing for a text
// that is not Base64 of exactly 32 bytes.
std::optional<std::string> key_fingerprint(std::string_view public_key_base64);

}  // namespace corvane_core::storage
