/*
 * Runs the viewer's side of connection setup as a state machine that sends nothing itself. An
 * incoming message is matched against the current phase and source, and the reply is returned as a
 * list of actions for the caller to carry out. The order is auth, session, host information, then
 * a three-message Noise handshake whose remote key must match the pinned one. Success leaves the
 * session in the driver until it is taken, and a failure leaves the Failed phase until on_connect
 * is called again.
 */
#include "corvane_viewer_core/driver.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>

#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_viewer_core/device_list.h"

namespace corvane_viewer_core::driver {

namespace mt = corvane_proto::msg_type;
using corvane_proto::Value;
using corvane_proto::msgpack::Kind;

namespace {

// Used for a broken local assumption, not for bad peer input: it prints the text and aborts the
// process.
[[noreturn]] void stop(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

std::string_view source_name(Source source) noexcept { return source == Source::Lan ? "lan" : "relay"; }

std::string_view phase_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Idle: return "Idle";
    case Phase::AwaitAuth: return "AwaitAuth";
    case Phase::AwaitSession: return "AwaitSession";
    case Phase::AwaitHostInfo: return "AwaitHostInfo";
    case Phase::Handshaking: return "Handshaking";
    case Phase::Established: return "Established";
    case Phase::Failed: return "Failed";
    case Phase::Taken: return "Taken";
  }
  return "Idle";
}

std::optional<corvane_proto::Frame> parse_wire(ByteView frame) noexcept {
  return corvane_proto::parse_frame(frame, corvane_proto::BodyLength::AsPresent);
}

ConnectionDriver::ConnectionDriver(DriverConfig config, corvane_core::noise::EphemeralKeySource ephemeral_keys)
    : config_(std::move(config)), ephemeral_keys_(std::move(ephemeral_keys)) {}

ConnectionDriver::~ConnectionDriver() {
  // The key is wiped with OPENSSL_cleanse because a plain fill just before destruction may be
  // optimised away.
  if (!config_.local_static_key.empty()) OPENSSL_cleanse(config_.local_static_key.data(), config_.local_static_key.size());
}

// The variant index is cast to Phase, so the alternatives of state_ and the enumerators must stay
// in the same order.
Phase ConnectionDriver::phase() const noexcept { return static_cast<Phase>(state_.index()); }

// Only the four phases between connect and the end of the handshake have a source. None makes
// on_message ignore input when Idle, Established, Failed or Taken.
std::optional<Source> ConnectionDriver::phase_source() const noexcept {
  if (const auto* p = std::get_if<AwaitAuth>(&state_)) return p->source;
  if (const auto* p = std::get_if<AwaitSession>(&state_)) return p->source;
  if (const auto* p = std::get_if<AwaitHostInfo>(&state_)) return p->source;
  if (const auto* p = std::get_if<Handshaking>(&state_)) return p->source;
  return std::nullopt;
}

Actions ConnectionDriver::fail(bool retryable, std::string reason) {
  state_ = FailedState{};
  Actions out;
  out.emplace_back(Action::Fail{retryable, std::move(reason)});
  return out;
}

Actions ConnectionDriver::on_connect(Source source) {
  state_ = AwaitAuth{source};
  Actions out;
  out.emplace_back(
      Action::SendFrame{source, control::build_auth_request(config_.client_device_id, config_.client_label)});
  return out;
}

Actions ConnectionDriver::on_message(Source source, const corvane_proto::FrameHeader& header, ByteView body) {
  // Messages from a path other than the one in use are dropped without touching the state, and so
  // are known types that arrive in the wrong phase.
  const auto bound = phase_source();
  if (!bound || *bound != source) return {};
  switch (header.msg_type) {
    case mt::AUTH_RESPONSE:
      if (std::holds_alternative<AwaitAuth>(state_)) return on_auth_response(source, body);
      return {};
    case mt::SESSION_READY:
      if (std::holds_alternative<AwaitSession>(state_)) return on_session_ready(source, body);
      return {};
    case mt::DISPLAY_INFO:
    case mt::MSG_CAPABILITIES:
      if (std::holds_alternative<AwaitHostInfo>(state_)) return on_host_info(source, header.msg_type, body);
      return {};
    case mt::NOISE_HANDSHAKE:
      if (std::holds_alternative<Handshaking>(state_)) return on_noise(source, body);
      return {};
    default:
      return {};
  }
}

Actions ConnectionDriver::on_auth_response(Source source, ByteView body) {
  const auto r = control::parse_auth_response(body);
  // Both auth failures are reported as not retryable, as is a pin mismatch; the other failures
  // raised in this class are retryable.
  if (!r) return fail(false, std::string(MALFORMED_AUTH_RESPONSE));
  if (!r->ok) return fail(false, r->reason_text.value_or(std::string(AUTH_REFUSED)));
  state_ = AwaitSession{source};
  Actions out;
  out.emplace_back(
      Action::SendFrame{source, control::build_session_request(config_.target_host_id, config_.view_only)});
  return out;
}

Actions ConnectionDriver::on_session_ready(Source source, ByteView body) {
  auto ready = control::parse_session_ready(body);
  if (!ready) return fail(true, std::string(MALFORMED_SESSION_READY));
  state_ = AwaitHostInfo{source, std::move(ready->session_id), std::nullopt, std::nullopt};
  return {};
}

Actions ConnectionDriver::on_host_info(Source source, std::uint8_t msg_type, ByteView body) {
  // The held state is moved out, so state_ holds a moved-from value until maybe_start_noise stores
  // it back, starts the handshake or fails.
  auto held = std::move(std::get<AwaitHostInfo>(state_));
  held.source = source;
  if (msg_type == mt::DISPLAY_INFO) {
    // A body that does not parse leaves any earlier value in place, and a valid repeat replaces
    // it.
    if (auto info = control::parse_display_info(body)) held.display = std::move(info);
  } else {
    if (auto caps = control::parse_capabilities(body)) held.caps = std::move(caps);
  }
  return maybe_start_noise(std::move(held));
}

Actions ConnectionDriver::maybe_start_noise(AwaitHostInfo held) {
  // Copied on each call, so the host's flags and displays are recorded even while the other
  // message is still awaited.
  if (held.caps) {
    host_flag_5_ = held.caps->flag_5;
    host_flag_6_ = held.caps->flag_6;
    host_flag_10_ = held.caps->flag_10;
    host_virtual_display_ = held.caps->virtual_display;
    host_file_caps_ = held.caps->file_caps;
    removal_supported_ = held.caps->removal_supported;
    vd_slots_ = held.caps->slots;
  }
  if (held.display) {
    display_size_ = std::pair{held.display->width, held.display->height};
    displays_ = held.display->displays;
    current_display_ = held.display->current;
  }
  // Display information and capabilities may arrive in either order; the handshake starts only
  // when both are held.
  if (!held.caps || !held.display) {
    state_ = std::move(held);
    return {};
  }

  auto initiator = corvane_core::crypto::NoiseInitiator::create(config_.local_static_key, ephemeral_keys_);
  if (!initiator) return fail(true, "noise initiator init failed: " + initiator.error());
  auto msg1 = initiator->write_message();
  if (!msg1) return fail(true, "noise write_message (msg1) failed: " + msg1.error());
  const Source source = held.source;
  Actions out;
  // The frame is built before session_id is moved into the new state.
  out.emplace_back(Action::SendFrame{source, control::build_noise_handshake(held.session_id, *msg1)});
  state_ = Handshaking{source, std::move(held.session_id), std::move(*initiator)};
  return out;
}

Actions ConnectionDriver::on_noise(Source source, ByteView body) {
  // hs refers into state_, which fail and the final assignment replace, so it must not be used
  // after either; session_id is moved out first.
  auto& hs = std::get<Handshaking>(state_);
  const auto items = device_list::parse_array(body);
  if (!items || items->size() < 2 || !device_list::s((*items)[0])) {
    return fail(true, std::string(MALFORMED_NOISE_MSG2));
  }
  const Value& message = (*items)[1];
  std::optional<ByteView> msg2;
  if (message.kind() == Kind::Bin || message.kind() == Kind::Str) msg2 = message.as_bytes();
  if (!msg2) return fail(true, std::string(MALFORMED_NOISE_MSG2));

  if (auto r = hs.initiator.read_message(*msg2); !r) {
    return fail(true, "noise read_message (msg2) failed: " + r.error());
  }
  auto msg3 = hs.initiator.write_message();
  if (!msg3) return fail(true, "noise write_message (msg3) failed: " + msg3.error());
  auto session = hs.initiator.into_transport();
  if (!session) return fail(true, "noise into_transport failed: " + session.error());
  // The pin is checked before msg3 is returned for sending, so a host with the wrong key gets
  // neither msg3 nor the client information.
  if (!corvane_core::crypto::verify_remote_key(*session, config_.pinned_host_key)) {
    return fail(false, std::string(PIN_MISMATCH));  // the session is dropped here
  }

  std::string session_id = std::move(hs.session_id);
  Actions out;
  // Order matters: msg3 completes the handshake, the client information follows, and Established
  // comes last.
  out.emplace_back(Action::SendFrame{source, control::build_noise_handshake(session_id, *msg3)});
  out.emplace_back(Action::SendFrame{source, client_info_bytes(session_id)});
  out.emplace_back(Action::Established{session_id});
  state_ = EstablishedState{std::move(*session)};
  return out;
}

// Hands the session over once; a second call finds Taken and returns none.
std::optional<corvane_core::crypto::NoiseSession> ConnectionDriver::take_session() {
  auto* established = std::get_if<EstablishedState>(&state_);
  if (!established) return std::nullopt;
  auto session = std::move(established->session);
  state_ = TakenState{};
  return session;
}

Bytes ConnectionDriver::client_info_bytes(std::string_view session_id) const {
  control::ClientInfoFields fields;
  fields.session_id = std::string(session_id);
  fields.view_only = config_.view_only;
  fields.codecs = config_.codecs;
  fields.link = config_.link;
  Bytes frame;
  if (config_.use_direct_paths_form) {
    frame = control::build_client_info_with_direct_paths(fields, config_.caps_byte, true);
  } else if (config_.caps_byte != 0) {
    frame = control::build_client_info_with_blob(fields, config_.caps_byte);
  } else {
    frame = control::build_client_info(fields);
  }

  // The frame just built is parsed back so that one more element can be appended, whichever form
  // was chosen above.
  const auto parsed = parse_wire(frame);
  if (!parsed) stop("local CLIENT_INFO");
  auto items = device_list::parse_array(parsed->body);
  if (!items) stop("local CLIENT_INFO");
  // The final flag must land at index 13, so shorter arrays are padded: 11 items get 0 and false,
  // 12 items get false, and the true below then becomes the fourteenth.
  if (items->size() == 11) {
    items->push_back(Value::uint(0));
    items->push_back(Value::boolean(false));
  } else if (items->size() == 12) {
    items->push_back(Value::boolean(false));
  }
  items->push_back(Value::boolean(true));  // wants_virtual_display_status
  // The values borrow from `frame`, which lives until the new frame is built.
  return device_list::wire(mt::CLIENT_INFO, Value::array(std::move(*items)));
}

std::pair<bool, std::vector<std::uint32_t>> ConnectionDriver::virtual_display_removal_state() const {
  return {removal_supported_, vd_slots_};
}

}  // namespace corvane_viewer_core::driver
