// Plain control messages that both roles write or read the same way: the
// frame around a body, the Noise handshake message, and the unpair notice.
// Builders return a complete frame (flags 0, counter 0) around one
// MessagePack array; readers take the body and answer nothing when it is
// unusable. No I/O, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_proto/codec.h"

namespace corvane_proto::control {

// `value` as the body of a plain frame of `msg_type`. Our values always
// encode; a failure stops the process ("msgpack encode is infallible for our
// values").
Bytes wire(std::uint8_t msg_type, const Value& value);

// NOISE_HANDSHAKE: [session id, message as bin].
Bytes build_noise_handshake(std::string_view session_id, ByteView message);

// UNPAIR_NOTIFY: [peer id, reason?]. The peer is the device that unpaired;
// a reason that is not a valid text is absent.
struct UnpairNotify {
  std::string peer_id;
  std::optional<std::string> reason;
  friend bool operator==(const UnpairNotify&, const UnpairNotify&) = default;
};
std::optional<UnpairNotify> parse_unpair_notify_full(ByteView body);
// The peer id alone.
std::optional<std::string> parse_unpair_notify(ByteView body);

// SESSION_END from a host that is not accepting connections (paused), in
// answer to a session's opening: [session id, false, NOT_ACCEPTING_REASON].
// Not retryable: the viewer says so at once instead of waiting out its
// establish budget.
inline constexpr std::string_view NOT_ACCEPTING_REASON = "host is not accepting connections";
Bytes build_session_end_not_accepting(std::string_view session_id);

}  // namespace corvane_proto::control
