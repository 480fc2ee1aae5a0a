// The transport half of NoiseSession: sealed v2 payloads, the receive window
// and fragments. Every seal makes one allocation of n + 24 bytes (plus the
// caller's headroom) and every open one of L - 8 bytes, or none when the
// receiver keeps its buffer (decrypt_v2_into); a fragment's header
// and chunk are sealed straight from their sources without being joined first.
#include <fmt/format.h>

#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"

namespace corvane_core::crypto {
namespace {

// Writes the most significant byte first, filling from the end: 258 becomes six zero bytes, then
// 01 and 02.
void put_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Bytes buffer_of(std::size_t n) {
  Bytes b;
  b.resize(n);
  return b;
}

void wipe_buffer(std::optional<Bytes>& b) noexcept {
  if (!b) return;
  noise::wipe(b->data(), b->size());
  b->clear();
  // The second pass covers the whole allocation, since bytes from a longer earlier content can
  // remain beyond the current size.
  noise::wipe(b->data(), b->capacity());
  b.reset();
}

}  // namespace

NoiseSession::~NoiseSession() { wipe_secrets(); }

NoiseSession& NoiseSession::operator=(NoiseSession&& other) noexcept {
  if (this != &other) {
    // The old secrets are wiped before they are replaced; the self-move test above keeps this from
    // destroying the only copy.
    wipe_secrets();
    remote_static_ = std::move(other.remote_static_);
    handshake_hash_ = std::move(other.handshake_hash_);
    transport_ = std::move(other.transport_);
    replay_log_ = std::move(other.replay_log_);
    gap_log_ = std::move(other.gap_log_);
    // Moving from an optional leaves it engaged, so the source is reset by hand. Afterwards it
    // reports that no transport is established.
    other.remote_static_.reset();
    other.handshake_hash_.reset();
    other.transport_.reset();
  }
  return *this;
}

void NoiseSession::wipe_secrets() noexcept {
  wipe_buffer(remote_static_);
  wipe_buffer(handshake_hash_);
  transport_.reset();  // the cipher states wipe their keys
}

// Lays out the result as headroom, 8-byte nonce, then ciphertext with its tag. The headroom is for
// the caller to fill and is neither encrypted nor authenticated. With 100 bytes of input and no
// headroom the result has 124 bytes.
Result<Bytes> NoiseSession::seal(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                                 std::size_t headroom) {
  if (!transport_) return std::unexpected(std::string("Transport not established"));
  noise::CipherState& send = transport_->sending();
  // Read before encrypting, because encryption advances the counter and the prefix must hold the
  // nonce really used.
  const std::uint64_t nonce = send.nonce();
  const std::size_t n = head.size() + body.size();
  Bytes out = buffer_of(headroom + n + V2_OVERHEAD);
  put_be64(out.data() + headroom, nonce);
  // Head and body are encrypted as one plaintext under one tag, so the receiver gets them back
  // joined.
  auto written = send.encrypt_with_ad({}, head, body, std::span(out).subspan(headroom + V2_NONCE_LEN));
  if (!written) return std::unexpected(written.error());
  out.resize(headroom + V2_NONCE_LEN + *written);
  return out;
}

Result<Bytes> NoiseSession::encrypt_v2(std::span<const std::uint8_t> plaintext, std::size_t headroom) {
  return seal({}, plaintext, headroom);
}

Result<Bytes> NoiseSession::decrypt_v2(std::span<const std::uint8_t> sealed, std::optional<clock::Instant> now) {
  // The test keeps the subtraction from wrapping; a short input gets an empty buffer and is then
  // refused by open. For 124 sealed bytes the buffer has 116, and the plaintext is cut to 100.
  Bytes out = buffer_of(sealed.size() < V2_NONCE_LEN ? 0 : sealed.size() - V2_NONCE_LEN);
  auto n = open(sealed, out, now);
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<std::span<const std::uint8_t>> NoiseSession::decrypt_v2_into(std::span<const std::uint8_t> sealed,
                                                                    Bytes& buffer,
                                                                    std::optional<clock::Instant> now) {
  const std::size_t need = sealed.size() < V2_NONCE_LEN ? 0 : sealed.size() - V2_NONCE_LEN;
  // Only grows, so repeated calls can reuse one allocation. The buffer may be longer than the
  // message, so use the returned span, which is valid until the buffer is changed or resized.
  if (buffer.size() < need) buffer.resize(need);
  auto n = open(sealed, buffer, now);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::span<const std::uint8_t>(buffer.data(), *n);
}

// Checks the nonce prefix against the receive counter before decrypting. With 10 expected, 9 is
// refused as a replay, 10 is in order, and 13 skips ahead by 3 if the limit allows. Once 13 is
// accepted the counter is 14, so 11 and 12 are refused if they arrive late. The out span needs
// room for the sealed size minus 8.
Result<std::size_t> NoiseSession::open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out,
                                       std::optional<clock::Instant> now) {
  if (sealed.size() < V2_NONCE_LEN) return std::unexpected(std::string("v2 payload shorter than 8-byte nonce prefix"));
  if (!transport_) return std::unexpected(std::string("Transport not established"));
  noise::CipherState& recv = transport_->receiving();
  const std::uint64_t provided = get_be64(sealed.data());
  const std::uint64_t expected = recv.nonce();

  if (provided < expected) {
    constexpr std::string_view kReplay = "v2 decrypt: replay rejected (nonce went backwards)";
    if (now) {
      replay_log_.log(*now, logging::Level::Warn, LOG_TARGET, std::string(kReplay),
                      {{"provided_nonce", provided}, {"expected_nonce", expected}});
    } else {
      logging::warn(LOG_TARGET, std::string(kReplay), {{"provided_nonce", provided}, {"expected_nonce", expected}});
    }
    return std::unexpected(fmt::format("replay detected: provided nonce {} < expected {}", provided, expected));
  }
  if (provided > expected) {
    const std::uint64_t gap = provided - expected;
    // Tested before the counter moves, so one message cannot push the window ahead by more than
    // MAX_NONCE_SKIP.
    if (gap > MAX_NONCE_SKIP) {
      constexpr std::string_view kGap = "v2 decrypt: nonce gap exceeds MAX_NONCE_SKIP — refusing to skip";
      if (now) {
        gap_log_.log(*now, logging::Level::Warn, LOG_TARGET, std::string(kGap),
                     {{"provided_nonce", provided}, {"expected_nonce", expected}, {"gap", gap},
                      {"max_skip", MAX_NONCE_SKIP}});
      } else {
        logging::warn(LOG_TARGET, std::string(kGap),
                      {{"provided_nonce", provided}, {"expected_nonce", expected}, {"gap", gap},
                       {"max_skip", MAX_NONCE_SKIP}});
      }
      return std::unexpected(fmt::format("nonce gap {} exceeds MAX_NONCE_SKIP ({})", gap, MAX_NONCE_SKIP));
    }
    if (logging::enabled(logging::Level::Debug)) {
      logging::debug(LOG_TARGET, "v2 decrypt: skipping forward past dropped frame(s)",
                     {{"provided_nonce", provided}, {"expected_nonce", expected}, {"gap", gap}});
    }
    // The cipher takes its nonce from this counter, so it must match the sender's before
    // decryption.
    recv.set_nonce(provided);
  } else if (provided % 1024 == 0 && logging::enabled(logging::Level::Debug)) {
    logging::debug(LOG_TARGET, "v2 decrypt: in-order accept (sampled 1/1024)", {{"nonce", provided}});
  }

  const auto body = sealed.subspan(V2_NONCE_LEN);
  auto n = recv.decrypt_with_ad({}, body, out.first(body.size()));
  if (!n) {
    // A forged message with a high nonce never moves the window.
    recv.set_nonce(expected);
    return std::unexpected(n.error());
  }
  return *n;
}

Result<Opened> NoiseSession::decrypt_v2_with_skip(std::span<const std::uint8_t> sealed,
                                                 std::optional<clock::Instant> now) {
  // open makes the same two checks, but the nonce and the counter are read here before it runs.
  if (sealed.size() < V2_NONCE_LEN) return std::unexpected(std::string("v2 payload shorter than 8-byte nonce prefix"));
  if (!transport_) return std::unexpected(std::string("Transport not established"));
  const std::uint64_t provided = get_be64(sealed.data());
  // Must be read before decrypt_v2, which advances the counter on success.
  const std::uint64_t expected = transport_->receiving_nonce();
  auto plain = decrypt_v2(sealed, now);
  if (!plain) return std::unexpected(plain.error());
  // open has refused lower nonces by now, so the difference cannot wrap. It is 0 for a message in
  // order and 3 when 13 arrives while 10 is expected.
  return Opened{std::move(*plain), provided - expected};
}

Result<std::vector<Bytes>> NoiseSession::encrypt_v2_fragment(std::span<const std::uint8_t> plaintext,
                                                            std::uint32_t message_id, std::uint8_t flags,
                                                            std::size_t headroom) {
  const std::size_t n = plaintext.size();
  if (n == 0) return std::unexpected(std::string("encrypt_v2_fragment: plaintext empty"));
  // Rounds up: exactly one chunk length gives 1, and one byte more gives 2.
  const std::size_t count = (n + FRAGMENT_CHUNK_LEN - 1) / FRAGMENT_CHUNK_LEN;
  // Index and count take two bytes each in the header, so a larger count would be cut off.
  if (count > 0xffff) return std::unexpected(fmt::format("encrypt_v2_fragment: too many chunks ({} > u16::MAX)", count));
  std::vector<Bytes> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Nine bytes, high byte first: four for the message id, two for the index from 0, two for the
    // count and one for the flags. They are sealed with the chunk, so a changed header fails
    // authentication.
    const std::uint8_t header[FRAGMENT_HEADER_LEN] = {
        static_cast<std::uint8_t>(message_id >> 24), static_cast<std::uint8_t>(message_id >> 16),
        static_cast<std::uint8_t>(message_id >> 8),  static_cast<std::uint8_t>(message_id),
        static_cast<std::uint8_t>(i >> 8),           static_cast<std::uint8_t>(i),
        static_cast<std::uint8_t>(count >> 8),       static_cast<std::uint8_t>(count),
        flags,
    };
    const std::size_t start = i * FRAGMENT_CHUNK_LEN;
    auto sealed = seal(header, plaintext.subspan(start, std::min(FRAGMENT_CHUNK_LEN, n - start)), headroom);
    // Pieces already sealed are dropped, but their nonces stay used, so the receiver will see a
    // gap before the next message.
    if (!sealed) return std::unexpected(sealed.error());
    out.push_back(std::move(*sealed));
  }
  return out;
}

Result<SealedPayload> NoiseSession::encrypt_v2_single_or_fragment(std::span<const std::uint8_t> plaintext,
                                                                 std::uint32_t message_id, std::uint8_t flags,
                                                                 std::size_t headroom) {
  SealedPayload result;
  // A payload of exactly one chunk length still goes out whole. It carries no header, so
  // message_id and flags are not used, and kind is what tells the caller which form it got.
  if (plaintext.size() <= FRAGMENT_CHUNK_LEN) {
    auto sealed = encrypt_v2(plaintext, headroom);
    if (!sealed) return std::unexpected(sealed.error());
    result.kind = SealedPayload::Kind::Single;
    result.pieces.push_back(std::move(*sealed));
    return result;
  }
  // The payload is longer than one chunk here, so success gives at least two pieces.
  auto fragments = encrypt_v2_fragment(plaintext, message_id, flags, headroom);
  if (!fragments) return std::unexpected(fragments.error());
  result.kind = SealedPayload::Kind::Fragments;
  result.pieces = std::move(*fragments);
  return result;
}

}  // namespace corvane_core::crypto
