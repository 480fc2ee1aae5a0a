// Recovery re-enrollment: a host pinned to a recovery authority registers at
// the authority's relay only, with a token the authority issues in a Noise IK
// exchange in which the host proves its static key and reports its paired
// clients. Pure logic and state-store access; the caller does the HTTPS.
//
// The pin ("recovery-endpoint") and the first epoch are provisioned from
// outside; nothing here creates them. Every error is an IoError: store
// errors keep their kind, everything else carries the fixed text below (or
// the parser's or the Noise framework's message).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/error.h"
#include "corvane_core/noise.h"

namespace corvane_core::recovery {

template <class T>
using Result = std::expected<T, IoError>;

inline constexpr std::string_view ENDPOINT_KEY = "recovery-endpoint";
inline constexpr std::string_view EPOCH_KEY = "recovery-authority-epoch";
inline constexpr std::string_view RECOVERY_AGENT_TOKEN_KEY = "recovery-agent-token";

// The designated recovery relay host: a relay of this name is only ever
// used with a pin.
inline constexpr std::string_view RECOVERY_RELAY_HOST = "recovery.relay.corvane.app";

inline constexpr std::string_view ENROLLMENT_PROTOCOL = noise::IK_PROTOCOL_NAME;
// Names the enrollment protocol and its version; the authority mixes in the
// same 30 bytes.
inline constexpr std::string_view ENROLLMENT_PROLOGUE = "corvane recovery enrollment v1";
static_assert(ENROLLMENT_PROLOGUE.size() == 30);

inline constexpr std::size_t MAX_SNAPSHOT_LEN = 59871;
inline constexpr std::size_t ENROLLMENT_BUFFER_LEN = 60000;
// Epochs stay within the signed 64-bit range.
inline constexpr std::uint64_t EPOCH_LIMIT = 9223372036854775807ull;

// Live relay connections to a recovery relay; the relay client increments it
// when it starts such a connection and decrements it when that one ends.
inline std::atomic<std::uint64_t> ACTIVE_RECOVERY_RELAYS{0};

// The pin: the authority's relay ("wss://" + authority + "/ws") and its
// X25519 public key in standard Base64.
struct Endpoint {
  std::string relay_url;
  std::string public_key;

  // "https://" + authority + "/api/v1/recovery", once the pin is valid.
  Result<std::string> enrollment_url() const;
};

struct Grant {
  std::string client_id;   // the client's device id
  std::string public_key;  // its pinned key, as the roster stores it
  bool active = false;
};

struct Snapshot {
  std::uint32_t version = 1;
  std::string host_id;
  std::uint64_t epoch = 0;
  std::int64_t observed_at = 0;  // Unix seconds
  std::string challenge;
  bool retired = false;
  std::vector<Grant> grants;
};

struct Receipt {
  std::uint64_t epoch = 0;
  std::string token;
};

// The valid pin, nothing when "recovery-endpoint" does not exist, or why it
// cannot be used (any other read failure, a text that is not exactly an
// `Endpoint`, or a pin that enrollment_url refuses).
Result<std::optional<Endpoint>> configured();

// Parses a pin text: a JSON object with exactly the keys relay_url and
// public_key (both text, no other or repeated key), or a two-element array
// in that order. Does not validate the values.
Result<Endpoint> parse_endpoint(std::string_view text);

// Standard Base64 of exactly 32 bytes.
Result<std::array<std::uint8_t, 32>> decode_key(std::string_view text);

// Reads the stored epoch, stores it plus one, flushes the file and the state
// directory to disk and returns the new value. Serialised within the
// process, so concurrent callers get distinct increasing epochs.
Result<std::uint64_t> next_epoch();

// Whether the URL's host is the designated recovery relay host (ASCII case
// ignored, port and trailing dots dropped; any scheme).
bool is_recovery_name(std::string_view url);

// Whether relay connections to this URL count as recovery connections: the
// designated host, a pin, or a pin that cannot be read.
bool is_selected(std::string_view url);

// The token a relay registration at `url` uses: with no pin the ordinary
// agent token (nothing when missing or empty); with a pin the recovery token
// of the pinned relay.
Result<std::optional<std::string>> registration_token(std::string_view url, bool selected);

// Stores a token a relay handed out under the key that relay belongs to.
Result<void> save_received_agent_token(std::string_view token);

// The compact JSON of a snapshot, keys in their declared order.
Result<std::string> snapshot_json(const Snapshot& snapshot);

struct Enrollment {
  noise::HandshakeState state;
  std::vector<std::uint8_t> message;  // IK message 1, carrying the snapshot
};

// Starts the IK handshake as initiator with the host's static key and the
// authority's public key, and writes message 1 with the snapshot JSON.
Result<Enrollment> begin(std::span<const std::uint8_t> host_private_key,
                         std::span<const std::uint8_t> authority_public_key, const Snapshot& snapshot);

// A receipt text: a JSON object with epoch (u64) and token (text); other
// keys are ignored, a repeated key is refused.
Result<Receipt> parse_receipt(std::string_view text);

// Reads the authority's message 2 and accepts its receipt only when the
// handshake is complete, the epoch is `expected` and the token is not empty.
Result<Receipt> finish(noise::HandshakeState state, std::span<const std::uint8_t> response, std::uint64_t expected);

}  // namespace corvane_core::recovery
