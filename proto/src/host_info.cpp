/*
 * Encodes and decodes messages about a host and its stream as positional lists of values, where an
 * element's index alone says which field it is. Encoders pass their fields in order to write_body;
 * decoders call read_body and then pick elements by index through small helpers that settle what a
 * missing or ill-typed element means. Elements a message cannot do without fail the decode, while
 * the others fall back to an empty or zero value. The builders at the end wrap encoded bodies into
 * complete frames.
 */
#include "corvane_proto/host_info.h"

#include <limits>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_proto {

namespace {

using Items = std::span<const Value>;

// The text at `index`, or empty when missing or not a text.
std::string text_or_empty(Items items, std::size_t index) {
  // A missing element, one of another kind and a text that really is empty all give the same
  // result. Fields where that difference matters go through required_text instead.
  const Value* v = element(items, index);
  if (!v) return {};
  return v_string(*v).value_or(std::string());
}

// A required text that must not be empty.
std::optional<std::string> required_text(Items items, std::size_t index) {
  const Value* v = element(items, index);
  if (!v) return std::nullopt;
  auto s = v_string(*v);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// A non-negative integer at `index`, if one is there.
std::optional<std::uint64_t> unsigned_at(Items items, std::size_t index) {
  const Value* v = element(items, index);
  if (!v) return std::nullopt;
  return v->as_u64();
}

// A number at `index` (see v_f64).
std::optional<double> number_at(Items items, std::size_t index) {
  const Value* v = element(items, index);
  if (!v) return std::nullopt;
  return v_f64(*v);
}

// An integer read into [0, max]: negative reads as 0, above max as max, any
// other kind as `fallback`.
std::uint64_t clamped(Items items, std::size_t index, std::uint64_t max, std::uint64_t fallback) {
  const Value* v = element(items, index);
  if (!v) return fallback;
  // Negatives are handled before as_u64 so that they land on the lower bound and not on
  // `fallback`. With max 2 and fallback 0, as HostBusy uses for severity, 7 reads as 2, -1 as 0
  // and a text as 0.
  if (v->kind() == msgpack::Kind::NegInt) return 0;
  if (const auto u = v->as_u64()) return *u > max ? max : *u;
  return fallback;
}

// Every frame builder below goes through here, so they all pass zero for the two middle arguments
// of build_raw_message.
Bytes plain_frame(std::uint8_t type, const Bytes& body) { return build_raw_message(type, 0, 0, body); }

}  // namespace

// ---------------------------------------------------------------- HostInventory

Bytes HostInventory::encode() const {
  // The order here is the wire format: decode reads the same fields back at indexes 0 to 10. A new
  // field belongs at the end, since inserting one shifts the later fields for peers that use the
  // old order.
  return write_body({Value::str(os_name), Value::str(os_version), Value::str(hardware_model), Value::str(chip),
                     Value::str(app_version), Value::str(build_sha), Value::str(host_kind), Value::str(install_path),
                     Value::str(update_state), Value::str(update_seen_version), Value::uint(readiness_check_count)});
}

// Only an unreadable body fails. A shorter list still decodes, with the fields it lacks left
// empty, so a peer that sends fewer elements is accepted.
std::optional<HostInventory> HostInventory::decode(ByteView body) {
  const auto items = read_body(body);
  if (!items) return std::nullopt;
  HostInventory inv;
  inv.os_name = text_or_empty(*items, 0);
  inv.os_version = text_or_empty(*items, 1);
  inv.hardware_model = text_or_empty(*items, 2);
  inv.chip = text_or_empty(*items, 3);
  inv.app_version = text_or_empty(*items, 4);
  inv.build_sha = text_or_empty(*items, 5);
  inv.host_kind = text_or_empty(*items, 6);
  inv.install_path = text_or_empty(*items, 7);
  inv.update_state = text_or_empty(*items, 8);
  inv.update_seen_version = text_or_empty(*items, 9);
  // A count that does not fit 32 bits, or is no integer, becomes 0 and does not reject the
  // inventory.
  if (const Value* v = element(*items, 10)) inv.readiness_check_count = v_int<std::uint32_t>(*v).value_or(0);
  return inv;
}

// ---------------------------------------------------------------- HostClass

Bytes HostClass::encode() const {
  return write_body({Value::str(class_name), Value::str(reason), Value::uint(floor_bps), Value::uint(ceiling_bps)});
}

// ---------------------------------------------------------------- HostBusy

Bytes HostBusy::encode() const {
  return write_body({Value::uint(busy ? 1 : 0), Value::str(reason), Value::uint(severity), Value::uint(state_ms)});
}

// The flag is the one required element. Severity and duration are forced into range instead of
// being refused, so an odd value in either does not lose the busy state itself.
std::optional<HostBusy> HostBusy::decode(ByteView body) {
  const auto items = read_body(body);
  if (!items) return std::nullopt;
  const auto flag = unsigned_at(*items, 0);
  if (!flag) return std::nullopt;
  HostBusy b;
  // encode writes 1 or 0, but any non-zero number reads as busy.
  b.busy = *flag != 0;
  b.reason = text_or_empty(*items, 1);
  b.severity = static_cast<std::uint8_t>(clamped(*items, 2, 2, 0));
  // Clamping comes before the cast, so a duration beyond 32 bits stays at the maximum; a bare cast
  // would wrap 4294967296 to 0.
  b.state_ms = static_cast<std::uint32_t>(clamped(*items, 3, std::numeric_limits<std::uint32_t>::max(), 0));
  return b;
}

// ---------------------------------------------------------------- HostDesktopState

Bytes HostDesktopState::encode() const { return write_body({Value::uint(state), Value::str(detail)}); }

std::optional<HostDesktopState> HostDesktopState::decode(ByteView body) {
  const auto items = read_body(body);
  if (!items) return std::nullopt;
  const Value* v = element(*items, 0);
  if (!v) return std::nullopt;
  // Unlike the severity in HostBusy, a state outside 0 to 255 is refused, not clamped: 300 fails
  // the decode and does not turn into some other state.
  const auto state = v_int<std::uint8_t>(*v);
  if (!state) return std::nullopt;
  return HostDesktopState{*state, text_or_empty(*items, 1)};
}

// ---------------------------------------------------------------- HostDirectPaths

Bytes HostDirectPaths::encode() const {
  // An absent URL is written as an empty text, which keeps the v6 URL at index 1 even when there
  // is no v4 URL.
  return write_body({Value::str(tailnet_v4_url.value_or(std::string())),
                     Value::str(tailnet_v6_url.value_or(std::string()))});
}

std::expected<HostDirectPaths, HostDirectPaths::Error> HostDirectPaths::decode(ByteView body) {
  const auto items = read_body(body);
  if (!items) return std::unexpected(Error::NotAnArray);
  // Reverses the encoding of absent URLs: empty, missing and non-text elements all become nullopt.
  // A URL that was set but empty therefore comes back as absent.
  auto url = [&](std::size_t index) -> std::optional<std::string> {
    std::string s = text_or_empty(*items, index);
    if (s.empty()) return std::nullopt;
    return s;
  };
  return HostDirectPaths{url(0), url(1)};
}

// ---------------------------------------------------------------- UpdateAvailable

std::optional<UpdateAvailable> UpdateAvailable::decode(ByteView body) {
  const auto items = read_body(body);
  if (!items) return std::nullopt;
  // Without a non-empty version the whole message is dropped; the other fields have defaults.
  auto version = required_text(*items, 0);
  if (!version) return std::nullopt;
  UpdateAvailable u;
  u.version = std::move(*version);
  // Element 1 is a text this system has no use for.
  u.manifest_url = text_or_empty(*items, 2);
  if (const Value* v = element(*items, 3)) u.countdown_s = v_int<std::uint32_t>(*v).value_or(0);
  u.min_version_for_push = text_or_empty(*items, 4);
  return u;
}

// ---------------------------------------------------------------- EvidenceRequest

std::optional<EvidenceRequest> EvidenceRequest::decode(ByteView body) {
  const auto items = read_body(body);
  // The required token sits at index 4, so a list with fewer than five elements can be refused at
  // once.
  if (!items || items->size() < 5) return std::nullopt;
  auto report_id = required_text(*items, 0);
  if (!report_id) return std::nullopt;
  auto token = required_text(*items, 4);
  if (!token) return std::nullopt;
  EvidenceRequest r;
  r.report_id = std::move(*report_id);
  r.session_id = text_or_empty(*items, 1);
  // A time that is missing or not a non-negative integer reads as 0, so 0 may mean that the peer
  // gave no usable time.
  r.t0_unix_ms = unsigned_at(*items, 2).value_or(0);
  r.t1_unix_ms = unsigned_at(*items, 3).value_or(0);
  r.upload_token = std::move(*token);
  return r;
}

// ---------------------------------------------------------------- ReceiverReport

Bytes ReceiverReport::encode() const {
  // The list has four valid lengths, because each optional group has fixed indexes: 3 elements for
  // the base, 8 with frames, 11 with delay and 13 with window. Delay and window are written only
  // when frames is set, as their indexes count on the five frame elements before them.
  std::vector<Value> e;
  e.reserve(13);
  e.push_back(Value::str(session_id));
  e.push_back(Value::f64(received_fps));
  e.push_back(Value::f64(received_bytes_per_s));
  if (frames) {
    e.push_back(Value::uint(frames->skips));
    e.push_back(Value::f64(frames->jitter_ms));
    e.push_back(Value::uint(frames->depth));
    e.push_back(Value::f64(frames->decode_fps));
    e.push_back(Value::f64(frames->max_gap_ms));
    if (delay) {
      e.push_back(Value::f64(delay->owd_min_ms));
      e.push_back(Value::f64(delay->owd_slope));
      e.push_back(Value::uint(delay->owd_samples));
    }
    if (window) {
      // Three nils hold the places of the delay group, so the window still lands at indexes 11 and
      // 12, where decode looks for it: 3 + 5 + 3 + 2 = 13.
      if (!delay) e.insert(e.end(), 3, Value::nil());
      e.push_back(Value::uint(window->window_start_ms));
      e.push_back(Value::uint(window->window_end_ms));
    }
  }
  return write_body(e);
}

// The session id, as a text that may be empty, and the two rates are required. Each later group is
// taken whole or left out, and a bad one does not fail the report.
std::optional<ReceiverReport> ReceiverReport::decode(ByteView body) {
  const auto items = read_body(body);
  if (!items) return std::nullopt;
  const Items it = *items;

  const Value* sid = element(it, 0);
  if (!sid) return std::nullopt;
  auto session_id = v_string(*sid);
  const auto fps = number_at(it, 1);
  const auto bps = number_at(it, 2);
  if (!session_id || !fps || !bps) return std::nullopt;

  ReceiverReport r;
  r.session_id = std::move(*session_id);
  r.received_fps = *fps;
  r.received_bytes_per_s = *bps;

  if (it.size() >= 8) {
    const auto skips = unsigned_at(it, 3);
    const auto jitter = number_at(it, 4);
    const Value* depth_v = element(it, 5);
    const auto depth = depth_v ? v_int<std::uint32_t>(*depth_v) : std::nullopt;
    const auto decode_fps = number_at(it, 6);
    const auto max_gap = number_at(it, 7);
    // One unusable element discards all five, so a present `frames` never holds made-up values.
    if (skips && jitter && depth && decode_fps && max_gap) {
      r.frames = FrameStats{*skips, *jitter, *depth, *decode_fps, *max_gap};
    }
  }
  // Delay and window exist only alongside frames, the same nesting that encode keeps. A list of 13
  // elements with a bad frame group thus yields just the base fields.
  if (!r.frames) return r;

  if (it.size() >= 11) {
    const auto owd_min = number_at(it, 8);
    const auto slope = number_at(it, 9);
    const Value* samples_v = element(it, 10);
    const auto samples = samples_v ? v_int<std::uint32_t>(*samples_v) : std::nullopt;
    if (owd_min && slope && samples) r.delay = DelayStats{*owd_min, *slope, *samples};
  }
  // Checked apart from the delay group, so a window is still read when the delay elements are
  // unusable.
  if (it.size() >= 13) {
    const auto start = unsigned_at(it, 11);
    const auto end = unsigned_at(it, 12);
    // The order test must come first: these are unsigned, so start 5 and end 3 would wrap to a
    // huge difference. Equal ends pass as a window of length zero.
    if (start && end && *start <= *end && *end - *start <= MAX_WINDOW_MS) r.window = Window{*start, *end};
  }
  return r;
}

// ---------------------------------------------------------------- frames

Bytes build_host_inventory(const HostInventory& inventory) {
  return plain_frame(msg_type::HOST_INVENTORY, inventory.encode());
}

Bytes build_host_class(std::string_view class_name, std::string_view reason, std::uint64_t floor_bps,
                       std::uint64_t ceiling_bps) {
  return plain_frame(msg_type::HOST_CLASS,
                     HostClass{std::string(class_name), std::string(reason), floor_bps, ceiling_bps}.encode());
}

Bytes build_host_busy(bool busy, std::string_view reason, std::uint8_t severity, std::uint32_t state_ms) {
  return plain_frame(msg_type::HOST_BUSY, HostBusy{busy, std::string(reason), severity, state_ms}.encode());
}

Bytes build_host_desktop_state(std::uint8_t state, std::string_view detail) {
  return plain_frame(msg_type::HOST_DESKTOP_STATE, HostDesktopState{state, std::string(detail)}.encode());
}

}  // namespace corvane_proto
