/*
 * Builds complete control frames and reads the unpair notice. The builders pass a msgpack array
 * through wire, while the parsers expect the body alone, without its frame header.
 */
#include "corvane_proto/control.h"

#include <cstdio>
#include <cstdlib>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_proto::control {

namespace mt = corvane_proto::msg_type;

// build_message fails only when the body exceeds the 32-bit length field. That ends the process,
// so callers need no error path.
Bytes wire(std::uint8_t msg_type, const Value& value) {
  auto frame = build_message(msg_type, value);
  if (!frame) {
    std::fputs("msgpack encode is infallible for our values\n", stderr);
    std::abort();
  }
  return std::move(*frame);
}

Bytes build_noise_handshake(std::string_view session_id, ByteView message) {
  return wire(mt::NOISE_HANDSHAKE, Value::array({Value::str(session_id), Value::bin(message)}));
}

Bytes build_session_end_not_accepting(std::string_view session_id) {
  return wire(mt::SESSION_END,
              Value::array({Value::str(session_id), Value::boolean(false), Value::str(NOT_ACCEPTING_REASON)}));
}

std::optional<UnpairNotify> parse_unpair_notify_full(ByteView body) {
  const auto items = read_body(body);
  if (!items) return std::nullopt;
  const Value* first = element(*items, 0);
  auto peer = first ? v_string(*first) : std::nullopt;
  if (!peer) return std::nullopt;
  const Value* second = element(*items, 1);
  // The first element is required, but an absent or non-string second one only leaves its field
  // empty.
  return UnpairNotify{std::move(*peer), second ? v_string(*second) : std::nullopt};
}

std::optional<std::string> parse_unpair_notify(ByteView body) {
  auto full = parse_unpair_notify_full(body);
  if (!full) return std::nullopt;
  return std::move(full->peer_id);
}

}  // namespace corvane_proto::control
