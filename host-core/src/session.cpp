/*
 * Opens sealed frames from the client and turns each into an input injection or an InboundEvent
 * for the caller. A frame passes through parsing, the flag check and decryption before its type is
 * looked at, so no body is interpreted unless it decrypted. Key and mouse input go directly to the
 * injector passed in; other types only come back as events. NullInjector can stand in that place
 * to count input instead of applying it, and injection errors carry their reason as a cause that
 * can be read back later.
 */
#include "corvane_host_core/session.h"

#include <fmt/format.h>

#include "corvane_core/counting.h"
#include "corvane_host_core/control.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/input_event.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"

namespace corvane_host_core::session {

namespace mt = corvane_proto::msg_type;
using corvane_core::counting::saturating_add_one;

// ---------------------------------------------------------------- injection refusals

std::string_view reason_word(InjectReject reason) noexcept {
  switch (reason) {
    case InjectReject::AxNotTrusted: return "ax_not_trusted";
    case InjectReject::EventCreateFailed: return "event_create_failed";
    case InjectReject::SourceCreateFailed: return "source_create_failed";
    case InjectReject::OutsideDisplay: return "outside_display";
    case InjectReject::NonFiniteCoords: return "non_finite_coords";
    case InjectReject::SendInputBlocked: return "send_input_blocked";
    case InjectReject::Unknown: return "unknown";
  }
  return "unknown";
}

// Gives the enumerator spelling used by debug_string, where reason_word gives the snake_case form.
std::string_view debug_name(InjectReject reason) noexcept {
  switch (reason) {
    case InjectReject::AxNotTrusted: return "AxNotTrusted";
    case InjectReject::EventCreateFailed: return "EventCreateFailed";
    case InjectReject::SourceCreateFailed: return "SourceCreateFailed";
    case InjectReject::OutsideDisplay: return "OutsideDisplay";
    case InjectReject::NonFiniteCoords: return "NonFiniteCoords";
    case InjectReject::SendInputBlocked: return "SendInputBlocked";
    case InjectReject::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string InjectError::debug_string() const { return fmt::format("InjectError({})", debug_name(reason)); }

// The InjectError travels as the cause beside its text, so classify_inject_error can recover the
// reason without parsing a message.
Error inject_reject_err(InjectReject reason) {
  InjectError e{reason};
  return Error::with_cause(e, e.to_string());
}

InjectReject classify_inject_error(const Error& error) {
  if (const auto* e = error.cause<InjectError>()) return e->reason;
  // An error that was not built from an InjectError has no such cause and is classed as Unknown.
  return InjectReject::Unknown;
}

// ---------------------------------------------------------------- the view-only gate

std::uint64_t GateCounts::total() const noexcept {
  std::uint64_t sum = 0;
  for (const std::uint64_t c : {keys, pointer, scroll, other}) {
    // Tests for the remaining room before adding, so the sum stays at the maximum instead of
    // wrapping to a small number.
    sum = c > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + c;
  }
  return sum;
}

std::expected<void, Error> NullInjector::inject_key(const corvane_proto::KeyEvent&) {
  // The key is counted and success is returned, so handle_inbound_event reports it as Injected
  // although nothing was typed.
  saturating_add_one(counts_.keys);
  return {};
}

std::expected<void, Error> NullInjector::inject_mouse(const corvane_proto::MouseEvent& pointer) {
  if (pointer.event_type == corvane_proto::MouseEventType::Scroll) {
    saturating_add_one(counts_.scroll);
  } else {
    // Every mouse event type other than Scroll counts as pointer input.
    saturating_add_one(counts_.pointer);
  }
  return {};
}

// Nothing was ever pressed through this injector, so there is nothing to release.
std::expected<void, Error> NullInjector::release_held_input() { return {}; }

std::optional<traits::InputReleaseEvidence> NullInjector::input_release_evidence() {
  // The optional holds a default-built value, which is different from returning no evidence at
  // all.
  return traits::InputReleaseEvidence{};
}

std::expected<void, Error> NullInjector::wake_display() {
  return std::unexpected(Error("display wake is not implemented by this injector"));
}

// ---------------------------------------------------------------- the session

namespace {

// AUDIO_MUTE: an array of booleans (its first one), else one boolean.
std::optional<bool> read_mute(ByteView plaintext) {
  const auto read = corvane_proto::msgpack::read_value(plaintext);
  if (!read) return std::nullopt;
  if (const auto* items = read->value.as_array()) {
    if (items->empty()) return std::nullopt;
    // The whole array has to be boolean even though just the first item is used: [false, true]
    // reads as false, while [true, 1] is malformed.
    for (const auto& item : *items) {
      if (!item.as_bool()) return std::nullopt;
    }
    return (*items)[0].as_bool();
  }
  return read->value.as_bool();
}

std::optional<bool> read_bool(ByteView plaintext) {
  const auto read = corvane_proto::msgpack::read_value(plaintext);
  if (!read) return std::nullopt;
  // as_bool gives nullopt for other value kinds, so the number 1 is not accepted as true.
  return read->value.as_bool();
}

}  // namespace

std::expected<InboundEvent, Error> HostSession::handle_inbound_event(ByteView frame, traits::InputInjector& injector,
                                                                    std::optional<corvane_core::clock::Instant> now) {
  const auto parsed = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  if (!parsed) return std::unexpected(Error("malformed inbound frame"));
  const std::uint8_t type = parsed->header.msg_type;
  const std::uint8_t flags = parsed->header.flags;
  // Every bit of FLAGS_SEALED has to be set; a frame with only some of them is refused before
  // decryption is tried.
  if ((flags & corvane_proto::FLAGS_SEALED) != corvane_proto::FLAGS_SEALED) {
    return std::unexpected(Error("inbound frame not encrypted-v2"));
  }
  // Every event below copies out what it keeps, so the plaintext can stay
  // in the session's buffer.
  auto opened = noise_.decrypt_v2_into(parsed->body, open_buffer_, now);
  // A frame that fails to open is an error for the caller, not a Malformed event, because its
  // contents are unknown.
  if (!opened) return std::unexpected(Error(std::move(opened.error())));
  const ByteView pt = *opened;

  using E = InboundEvent;
  // Used for a frame that decrypted but whose body does not fit its type. It is returned as a
  // normal event with the type number, so the caller can choose to carry on.
  const auto malformed = [type] { return E{E::Malformed{type}}; };

  switch (type) {
    case mt::AUDIO_MUTE: {
      const auto muted = read_mute(pt);
      return muted ? E{E::AudioMute{*muted}} : malformed();
    }
    case mt::KEY_INPUT: {
      auto key = corvane_proto::KeyEvent::decode(pt);
      // Unlike most types, a key body that does not decode is returned as an error, and so is a
      // refusal by the injector. Mouse input below behaves the same way.
      if (!key) return std::unexpected(Error(std::move(key.error().message)));
      if (auto r = injector.inject_key(*key); !r) return std::unexpected(std::move(r.error()));
      return E{E::Injected{}};
    }
    case mt::MOUSE_INPUT: {
      auto pointer = corvane_proto::MouseEvent::decode(pt);
      if (!pointer) return std::unexpected(Error(std::move(pointer.error().message)));
      if (auto r = injector.inject_mouse(*pointer); !r) return std::unexpected(std::move(r.error()));
      return E{E::Injected{}};
    }
    case mt::CONTROL_STATE: {
      const auto view_only = read_bool(pt);
      return view_only ? E{E::ControlState{*view_only}} : malformed();
    }
    case mt::REQUEST_SAS:
      // The body is not looked at here, nor for a keyframe request; the type alone is the message.
      return E{E::RequestSas{}};
    case mt::REQUEST_KEYFRAME:
      return E{E::RequestKeyframe{}};
    case mt::CLIPBOARD: {
      auto clip = corvane_proto::clipboard::decode_marked(pt);
      if (!clip) return malformed();
      return E{E::Clipboard{std::move(clip->text), clip->sensitive}};
    }
    case mt::MSG_CONGESTION:
      // This message has no payload, so any byte in the body makes it malformed.
      return pt.empty() ? E{E::Congestion{}} : malformed();
    case mt::SELECT_DISPLAY: {
      const auto index = control::parse_select_display(pt);
      return index ? E{E::SelectDisplay{*index}} : malformed();
    }
    case mt::ADD_VIRTUAL_DISPLAY: {
      const auto req = control::parse_add_virtual_display(pt);
      return req ? E{E::AddVirtualDisplay{req->width, req->height, req->refresh_hz}} : malformed();
    }
    case mt::REMOVE_VIRTUAL_DISPLAY: {
      const auto id = control::parse_remove_virtual_display(pt);
      return id ? E{E::RemoveVirtualDisplay{*id}} : malformed();
    }
    case mt::RECEIVER_REPORT:
      // The decode result is passed on as it is, without a malformed branch here.
      return E{E::ReceiverReport{corvane_proto::ReceiverReport::decode(pt)}};
    case mt::E2E_PING:
      // Copied because pt refers to the session's own buffer, while the event outlives this call.
      return E{E::E2ePing{Bytes(pt.begin(), pt.end())}};
    default:
      break;
  }
  // Relies on the blob type numbers being contiguous; a type placed between BLOB_OFFER and
  // BLOB_ABORT would be sent to the blob decoder.
  if (type >= mt::BLOB_OFFER && type <= mt::BLOB_ABORT) {
    auto blob = blob_frame::decode(type, pt);
    return blob ? E{E::Blob{std::move(*blob)}} : malformed();
  }
  // The two delete types are named separately because the FS_ROOTS_REQ to FS_CREATE_RESP range is
  // not relied on to include them.
  if ((type >= mt::FS_ROOTS_REQ && type <= mt::FS_CREATE_RESP) || type == mt::MSG_FS_DELETE_REQ ||
      type == mt::FS_DELETE_RESP) {
    auto fs = fs_frame::decode(type, pt);
    return fs ? E{E::Fs{std::move(*fs)}} : malformed();
  }
  // An unknown type ends here as Malformed, after its frame has been decrypted.
  return malformed();
}

std::expected<void, Error> HostSession::authorize(std::string_view client_id, roster_store::RosterStore& roster) {
  // The check comes before the assignment, so a refused client leaves authorized_ as it was. The
  // roster is asked at the time of this call, and a later change there does not update authorized_
  // by itself.
  if (!roster.is_paired_active(client_id)) {
    return std::unexpected(
        Error(fmt::format("device {} is not an active paired client — refusing session", client_id)));
  }
  authorized_ = std::string(client_id);
  return {};
}

}  // namespace corvane_host_core::session
