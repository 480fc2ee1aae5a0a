// Key pairs, the XX handshake wrappers, the pin check and the two digests of
// public keys. The sealing half of NoiseSession is in sealing.cpp.
#include "corvane_core/crypto.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane_core/base64.h"
#include "corvane_core/hash.h"
#include "corvane_core/logging.h"
#include "corvane_core/identity.h"
#include "corvane_core/storage.h"

namespace corvane_core::crypto {
namespace {

// Session handshakes carry no prologue: both ends mix in the empty string.
constexpr std::span<const std::uint8_t> kSessionPrologue{};

// Shared by both roles, so initiator and responder cannot drift apart in protocol name or
// prologue. XX delivers the peer's static key during the handshake, so no expected key is given
// here; verify_remote_key compares it afterwards.
Result<noise::HandshakeState> session_handshake(noise::Role role, std::span<const std::uint8_t> local_private_key,
                                                noise::EphemeralKeySource ephemeral) {
  auto pattern = noise::parse_protocol_name(NOISE_PROTOCOL);
  if (!pattern) return std::unexpected(pattern.error());
  return noise::HandshakeState::create(*pattern, role, kSessionPrologue, local_private_key, std::nullopt,
                                       std::move(ephemeral));
}

}  // namespace

Result<KeyPair> generate_keypair() {
  // The parsed pattern is not used: this only stops a key from being made when the protocol name
  // is not accepted.
  if (auto p = noise::parse_protocol_name(NOISE_PROTOCOL); !p) return std::unexpected(p.error());
  return noise::generate_keypair();
}

// `key_name` serves the error texts only; the key text itself is not put into them. Empty text
// decodes to zero bytes without error, so it is the length check that refuses an empty file.
std::expected<std::array<std::uint8_t, 32>, IoError> decode_stored_key(std::string_view key_name,
                                                                       std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) {
    return std::unexpected(IoError::invalid_data(fmt::format("{} is not valid Base64: {}", key_name, bytes.error())));
  }
  if (bytes->size() != 32) {
    const std::size_t n = bytes->size();
    noise::wipe(bytes->data(), bytes->size());
    return std::unexpected(IoError::invalid_data(fmt::format(
        "{} does not hold a 32-byte key (it decodes to {} bytes; an empty or truncated file?); refusing to use it",
        key_name, n)));
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The vector would otherwise leave a second copy of the key in freed memory.
  noise::wipe(bytes->data(), bytes->size());
  return key;
}

// Loads the host's key pair or, only when both halves are reported as not found, creates it. Every
// other state is an error, because peers have pinned the public key and a replacement would no
// longer match.
std::expected<KeyPair, IoError> load_or_generate_keypair() {
  auto dir = storage::state_dir();
  if (!dir) return std::unexpected(dir.error());
  // Must run before the reads: a creation cut off halfway could leave a single half, which the
  // code below refuses.
  if (auto r = storage::recover_interrupted_creation(*dir, storage::host_keypair_set()); !r) {
    return std::unexpected(r.error());
  }
  auto priv = storage::read_state(HOST_PRIVATE_KEY);
  auto pub = storage::read_state(HOST_PUBLIC_KEY);
  // Clears the private key's text on every return from here on, error returns included. It holds a
  // reference, so it must be declared after the result it guards in order to be destroyed first. A
  // failed read has no text to clear.
  struct WipeText {
    std::expected<std::string, IoError>& r;
    ~WipeText() {
      if (r) noise::wipe(r->data(), r->size());
    }
  } wipe_priv{priv};

  if (priv && pub) {
    auto p = decode_stored_key(HOST_PRIVATE_KEY, *priv);
    if (!p) return std::unexpected(p.error());
    auto q = decode_stored_key(HOST_PUBLIC_KEY, *pub);
    if (!q) return std::unexpected(q.error());
    KeyPair kp;
    kp.private_key = *p;
    kp.public_key = *q;
    noise::wipe(p->data(), p->size());
    logging::info(LOG_TARGET, "Loaded existing Noise keypair from state dir");
    return kp;
  }

  // Both errors must say not found. A half that exists but could not be read, for instance for
  // lack of permission, goes to the refusal below instead of being overwritten.
  if (!priv && !pub && priv.error().not_found() && pub.error().not_found()) {
    auto generated = generate_keypair();
    if (!generated) return std::unexpected(IoError::invalid_data(generated.error()));
    std::string priv_text = base64::encode(generated->private_key);
    const std::string pub_text = base64::encode(generated->public_key);
    // Both halves under the set's marker, each flushed: an interrupted
    // first run is recovered at the next start.
    const std::string_view contents[] = {priv_text, pub_text};
    auto w = storage::create_identity_set(*dir, storage::host_keypair_set(), contents);
    // Wiped before the result is looked at, so a failed store clears the text too.
    noise::wipe(priv_text.data(), priv_text.size());
    if (!w) return std::unexpected(w.error());

    // What was stored, not what was generated, becomes the key in use.
    auto back = storage::read_state(HOST_PRIVATE_KEY);
    if (!back) return std::unexpected(back.error());
    WipeText wipe_back{back};
    auto p = decode_stored_key(HOST_PRIVATE_KEY, *back);
    if (!p) return std::unexpected(p.error());
    KeyPair kp;
    kp.private_key = *p;
    kp.public_key = generated->public_key;
    noise::wipe(p->data(), p->size());
    noise::wipe(generated->private_key.data(), generated->private_key.size());
    logging::info(LOG_TARGET, "Generated and stored new Noise keypair (first-time create)");
    return kp;
  }

  // False here means "not read", which covers a failed read as well as a missing file. Both flags
  // can therefore be false in this refusal, when at least one error was something other than not
  // found.
  const bool private_present = priv.has_value();
  const bool public_present = pub.has_value();
  logging::warn(LOG_TARGET,
                "Noise keypair read is not a clean both-absent first-create — refusing to regenerate (a fresh key "
                "would orphan every pinned pairing)",
                {{"private_present", private_present}, {"public_present", public_present}});
  return std::unexpected(IoError::invalid_data(fmt::format(
      "refusing to regenerate Noise keypair: private_present={}, public_present={} (expected BOTH cleanly absent for "
      "a first-time create, or BOTH present to load); a fresh key would orphan every pinned pairing",
      private_present, public_present)));
}

// ---- NoiseInitiator ----

Result<NoiseInitiator> NoiseInitiator::create(std::span<const std::uint8_t> local_private_key,
                                              noise::EphemeralKeySource ephemeral) {
  auto hs = session_handshake(noise::Role::Initiator, local_private_key, std::move(ephemeral));
  if (!hs) return std::unexpected(hs.error());
  return NoiseInitiator(std::move(*hs));
}

// Writes the next handshake message with an empty payload. The buffer starts at its full length
// because the handshake writes into it in place, and is then cut to the length reported.
Result<Bytes> NoiseInitiator::write_message() {
  if (!state_) return std::unexpected(std::string("handshake already finalized"));
  Bytes buf(HANDSHAKE_BUFFER_LEN, 0);
  auto n = state_->write_message({}, buf);
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

Result<void> NoiseInitiator::read_message(std::span<const std::uint8_t> message) {
  if (!state_) return std::unexpected(std::string("handshake already finalized"));
  Bytes payload(HANDSHAKE_BUFFER_LEN, 0);
  auto n = state_->read_message(message, payload);
  // The peer's payload is decrypted into scratch space and dropped; callers learn only whether the
  // message was accepted. The wipe comes before the check so that a refused message leaves nothing
  // behind either.
  noise::wipe(payload.data(), payload.size());
  if (!n) return std::unexpected(n.error());
  return {};
}

// Ends the initiator's use: afterwards write_message, read_message and a second call here all
// fail, even when completing the session failed.
Result<NoiseSession> NoiseInitiator::into_transport() {
  if (!state_) return std::unexpected(std::string("already finalized"));
  noise::HandshakeState hs = std::move(*state_);
  // Moving out of an optional leaves it engaged, so without this reset the checks for a finished
  // handshake would still pass.
  state_.reset();
  NoiseSession session;
  if (auto r = session.complete_handshake(std::move(hs)); !r) return std::unexpected(r.error());
  return session;
}

// ---- NoiseSession: handshake half ----

Result<std::pair<NoiseSession, noise::HandshakeState>> NoiseSession::new_responder(
    std::span<const std::uint8_t> local_private_key, noise::EphemeralKeySource ephemeral) {
  // The session returned is still empty. The caller runs the messages on the handshake state
  // beside it and then passes that state to complete_handshake, which makes the session usable.
  auto hs = session_handshake(noise::Role::Responder, local_private_key, std::move(ephemeral));
  if (!hs) return std::unexpected(hs.error());
  return std::pair<NoiseSession, noise::HandshakeState>(NoiseSession(), std::move(*hs));
}

// Takes over a finished handshake. The peer's static key and the handshake hash are copied out
// first, since into_transport consumes the state they are read from.
Result<void> NoiseSession::complete_handshake(noise::HandshakeState state) {
  if (remote_static_) noise::wipe(remote_static_->data(), remote_static_->capacity());
  remote_static_.reset();
  if (auto rs = state.remote_static()) remote_static_ = Bytes(rs->begin(), rs->end());
  if (handshake_hash_) noise::wipe(handshake_hash_->data(), handshake_hash_->capacity());
  const auto& h = state.handshake_hash();
  handshake_hash_ = Bytes(h.begin(), h.end());
  auto transport = std::move(state).into_transport();
  if (!transport) return std::unexpected(transport.error());
  transport_.emplace(std::move(*transport));
  logging::info(LOG_TARGET, "Noise XX handshake complete, transport mode active");
  return {};
}

// No value until complete_handshake has installed the transport, which tells "no session yet"
// apart from a nonce of zero.
std::optional<std::uint64_t> NoiseSession::sending_nonce() const noexcept {
  if (!transport_) return std::nullopt;
  return transport_->sending_nonce();
}

std::optional<std::uint64_t> NoiseSession::receiving_nonce() const noexcept {
  if (!transport_) return std::nullopt;
  return transport_->receiving_nonce();
}

// Call after complete_handshake and before relying on the peer's identity: XX by itself accepts
// any static key, and only this comparison ties the session to the paired host.
Result<void> verify_remote_key(const NoiseSession& session, std::span<const std::uint8_t> pinned_key) {
  const auto& remote = session.remote_static();
  if (!remote) return std::unexpected(std::string("Handshake not complete, no remote key available"));
  // The sizes are compared first because std::equal reads as many bytes from the pinned key as the
  // remote key has. An empty or short pin is thus a mismatch.
  if (remote->size() != pinned_key.size() || !std::equal(remote->begin(), remote->end(), pinned_key.begin())) {
    return std::unexpected(std::string("Remote static key does not match paired key — possible MITM"));
  }
  return {};
}

// Derives a six-digit code from two public keys. Sorting them first gives both devices the same
// code whichever key each passes first.
std::string pairing_sas(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Unsigned lexicographic order, a prefix before the longer key.
  const bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  auto low = a_first ? a : b;
  auto high = a_first ? b : a;
  hash::Sha256Hasher hasher;
  hasher.update(low);
  hasher.update(high);
  const auto digest = hasher.finalize();
  // The first four digest bytes, read big-endian, are reduced to six digits with leading zeros
  // kept: 00 0F 42 41 is 1000001, which gives "000001".
  const std::uint32_t v = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return fmt::format("{:06}", v % 1000000u);
}

}  // namespace corvane_core::crypto

namespace corvane_core::storage {

// Shows the first 8 bytes of the key's SHA-256 as four groups of four upper-case digits, in the
// form "01AB 23CD 45EF 6789". The digest is taken over the decoded 32 bytes, not the Base64 text;
// text that does not decode to exactly that length has no fingerprint.
std::optional<std::string> key_fingerprint(std::string_view public_key_base64) {
  auto key = base64::decode(public_key_base64);
  if (!key || key->size() != 32) return std::nullopt;
  const auto digest = hash::sha256(*key);
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

}  // namespace corvane_core::storage
