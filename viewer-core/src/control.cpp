/*
 * Builds the control messages the viewer sends and reads the ones it receives, both as MessagePack
 * arrays whose elements are known by position alone. Most builders list their values in order and
 * hand them to wire with the message type. The parsers run parse_array on a body, return nullopt
 * when a required element is missing or of the wrong kind, and mostly give later elements a
 * default so that shorter arrays still parse. No state is kept between calls.
 */
#include "corvane_viewer_core/control.h"

#include <algorithm>
#include <limits>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_viewer_core/device_list.h"

namespace corvane_viewer_core::control {

namespace mt = corvane_proto::msg_type;
using corvane_proto::msgpack::Kind;
using device_list::parse_array;
using device_list::s;
using device_list::wire;

namespace {

Value text(std::string_view t) { return Value::str(t); }

// Null past the end, which is how the parsers treat a trailing element the sender left out. The
// pointer refers into the vector and is good only while that vector lives unchanged.
const Value* at(const std::vector<Value>& items, std::size_t i) noexcept {
  return i < items.size() ? &items[i] : nullptr;
}

// A missing element and one that is not a boolean both read as false, so neither makes a parser
// reject the message.
bool bool_or_false(const std::vector<Value>& items, std::size_t i) noexcept {
  const Value* v = at(items, i);
  return v ? v->as_bool().value_or(false) : false;
}

// An integer element read as an index: a negative one counts as 0; anything
// that is not an integer is absent.
std::optional<std::uint64_t> index_of(const Value* v) noexcept {
  if (!v) return std::nullopt;
  // Handled before as_u64 so that a negative index becomes a present 0 instead of an absent value.
  if (v->kind() == Kind::NegInt) return 0;
  return v->as_u64();
}

double number_or_zero(const Value* v) noexcept {
  if (!v) return 0;
  return corvane_proto::v_f64(*v).value_or(0);
}

// The optional values go after the 11 base fields: the caps byte becomes element 11 and the
// direct-path flag element 12. Since position is the only label, the flag must not be passed
// without the caps byte, or it would land in element 11; the three builders that call this keep to
// that.
Bytes client_info_frame(const ClientInfoFields& fields, std::optional<std::uint8_t> caps_byte,
                        std::optional<bool> wants_direct_paths) {
  std::vector<Value> items = client_info_fields(fields);
  if (caps_byte) items.push_back(Value::uint(*caps_byte));
  if (wants_direct_paths) items.push_back(Value::boolean(*wants_direct_paths));
  return wire(mt::CLIENT_INFO, Value::array(std::move(items)));
}

}  // namespace

std::string_view app_version() { return CORVANE_VERSION; }

std::string client_label() { return "Corvane-Desktop/" + std::string(app_version()); }

// ---------------------------------------------------------------- builders

Bytes build_auth_request(std::string_view client_device_id, std::string_view client_label_text) {
  return wire(mt::AUTH_REQUEST, Value::array({text(client_device_id), text(client_label_text)}));
}

Bytes build_session_request(std::string_view target_host_id, bool view_only) {
  return wire(mt::SESSION_REQUEST, Value::array({text(target_host_id), Value::boolean(view_only)}));
}

Bytes build_pairing_confirm(std::string_view client_id, ByteView public_key, std::string_view code,
                            std::string_view client_name) {
  return wire(mt::PAIRING_CONFIRM, Value::array({text(client_id), Value::bin(public_key), text(code), Value::nil(),
                                                 text(client_id), text(client_name)}));
}

// The first six elements keep the order of build_pairing_confirm. A nil and a map follow; the map
// is given as a flat list of alternating keys and values, "s" with the node and "l" with the
// login.
Bytes build_tailnet_pairing_confirm(std::string_view client_id, ByteView public_key, std::string_view client_name,
                                    std::string_view node, std::string_view login) {
  return wire(mt::PAIRING_CONFIRM,
              Value::array({text(client_id), Value::bin(public_key), text(""), Value::nil(), text(client_id),
                            text(client_name), Value::nil(),
                            Value::map({text("s"), text(node), text("l"), text(login)})}));
}

Bytes build_select_display(std::uint64_t index) {
  return wire(mt::SELECT_DISPLAY, Value::array({Value::uint(index)}));
}

Bytes build_request_keyframe(std::string_view session_id) {
  return wire(mt::REQUEST_KEYFRAME, Value::array({text(session_id)}));
}

Bytes build_add_virtual_display(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  return wire(mt::ADD_VIRTUAL_DISPLAY, Value::array({Value::uint(width), Value::uint(height), Value::uint(refresh)}));
}

Bytes build_remove_virtual_display(std::uint32_t slot) {
  return wire(mt::REMOVE_VIRTUAL_DISPLAY, Value::array({Value::uint(slot)}));
}

// The body is the report's own encoding, so it goes out through build_raw_message and not through
// wire as a MessagePack array.
Bytes build_receiver_report_v2(const corvane_proto::ReceiverReport& report) {
  return corvane_proto::build_raw_message(mt::RECEIVER_REPORT, 0, 0, report.encode());
}

Bytes build_host_desktop_state(std::uint8_t state, std::string_view detail) {
  return corvane_proto::build_host_desktop_state(state, detail);
}

// The order of the pushes is the message layout. A field added, removed or moved here also shifts
// the elements client_info_frame appends afterwards.
std::vector<Value> client_info_fields(const ClientInfoFields& f) {
  std::vector<Value> codecs;
  codecs.reserve(f.codecs.size());
  for (const auto& c : f.codecs) codecs.push_back(text(c));
  std::vector<Value> items;
  // Room for the 11 fields here and the two that client_info_frame may append, without a
  // reallocation.
  items.reserve(14);
  items.push_back(text(f.session_id));
  items.push_back(Value::boolean(f.view_only));
  items.push_back(Value::array(std::move(codecs)));
  items.push_back(Value::boolean(f.flag_3));
  items.push_back(Value::boolean(f.accepts_fragments));
  items.push_back(Value::boolean(f.media_timestamps));
  items.push_back(Value::boolean(f.accepts_sensitive_clipboard));
  items.push_back(text(f.platform));
  items.push_back(Value::boolean(f.local_cursor));
  items.push_back(text(f.link));
  items.push_back(Value::boolean(f.flag_10));
  return items;
}

Bytes build_client_info(const ClientInfoFields& fields) { return client_info_frame(fields, std::nullopt, std::nullopt); }

Bytes build_client_info_with_blob(const ClientInfoFields& fields, std::uint8_t caps_byte) {
  return client_info_frame(fields, caps_byte, std::nullopt);
}

Bytes build_client_info_with_direct_paths(const ClientInfoFields& fields, std::uint8_t caps_byte,
                                          bool wants_direct_paths) {
  return client_info_frame(fields, caps_byte, wants_direct_paths);
}

// Returns the bare 8 bytes, most significant first, with no message type or frame around them: 258
// gives six zero bytes, then 1 and 2.
Bytes e2e_ping_payload(std::uint64_t t) {
  Bytes out(8);
  corvane_proto::put_u64_be(out.data(), t);
  return out;
}

// ---------------------------------------------------------------- parsers

std::optional<Bytes> as_bytes(const Value& value) { return corvane_proto::v_bytes_lenient(value); }

std::optional<AuthResponse> parse_auth_response(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->empty()) return std::nullopt;
  const auto ok = (*items)[0].as_bool();
  if (!ok) return std::nullopt;
  AuthResponse r{*ok, std::nullopt};
  // The place of the reason depends on the array's length: element 1 when there are exactly two,
  // element 2 when there are three or more, where element 1 is passed over. A lone boolean leaves
  // the reason unset, and so does a reason that is not a string.
  if (items->size() == 2) {
    r.reason_text = s((*items)[1]);
  } else if (items->size() >= 3) {
    r.reason_text = s((*items)[2]);
  }
  return r;
}

std::optional<SessionReady> parse_session_ready(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->size() < 2) return std::nullopt;
  auto id = s((*items)[0]);
  auto echo = s((*items)[1]);
  if (!id || !echo) return std::nullopt;
  return SessionReady{std::move(*id), std::move(*echo)};
}

// Only the session id is required. A missing or non-boolean second element means not retryable,
// and a missing or non-string third leaves no reason.
std::optional<SessionEnd> parse_session_end_full(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->empty()) return std::nullopt;
  auto id = s((*items)[0]);
  if (!id) return std::nullopt;
  SessionEnd e;
  e.session_id = std::move(*id);
  e.retryable = bool_or_false(*items, 1);
  if (const Value* v = at(*items, 2)) e.reason = s(*v);
  return e;
}

// The layout is width, height, count, then a name and a main flag per display, then current index,
// hint x and hint y. The tail has no fixed place and is found from the number of displays read:
// with two displays the names are at 3 and 5, the index at 7 and the hints at 8 and 9.
std::optional<DisplayInfo> parse_display_info(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->size() < 2) return std::nullopt;
  const auto w = (*items)[0].as_u64();
  const auto h = (*items)[1].as_u64();
  if (!w || !h) return std::nullopt;

  DisplayInfo info;
  // Keeps the low 32 bits, so a larger size wraps instead of failing the parse: 4294967297 becomes
  // 1.
  info.width = static_cast<std::uint32_t>(*w & 0xffffffffu);
  info.height = static_cast<std::uint32_t>(*h & 0xffffffffu);
  const std::uint64_t declared = index_of(at(*items, 2)).value_or(0);

  // Entries are taken while they are present; nothing is reserved from the
  // declared count.
  std::size_t pos = 3;
  while (info.displays.size() < declared && pos < items->size()) {
    auto name = s((*items)[pos]);
    // An element that is not a string ends the list early without rejecting the message. The tail
    // is then looked for from this position, because k counts the entries actually read and not
    // the declared ones.
    if (!name) break;
    const bool main = bool_or_false(*items, pos + 1);
    info.displays.push_back(DisplayEntry{std::move(*name), main});
    pos += 2;
  }
  const std::size_t k = info.displays.size();
  const std::uint64_t index = index_of(at(*items, 2 * k + 3)).value_or(0);
  // Clamped so that current is a valid position whenever there are displays: index 5 with two
  // displays gives 1. The empty case is split off because k - 1 would wrap around at zero.
  info.current = k == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(index, k - 1));
  info.hint_x = number_or_zero(at(*items, 2 * k + 4));
  info.hint_y = number_or_zero(at(*items, 2 * k + 5));
  info.current_name = k == 0 ? std::string() : info.displays[info.current].name;
  return info;
}

// Accepts an array of any length, even an empty one, since each element has a fallback. Element 1
// is not read.
std::optional<Capabilities> parse_capabilities(ByteView body) {
  const auto items = parse_array(body);
  if (!items) return std::nullopt;
  const auto& e = *items;
  Capabilities c;
  c.flag_0 = bool_or_false(e, 0);
  if (const Value* v = at(e, 2)) c.host_codec = s(*v).value_or(std::string());
  c.flag_3 = bool_or_false(e, 3);
  c.flag_4 = bool_or_false(e, 4);
  c.flag_5 = bool_or_false(e, 5);
  c.flag_6 = bool_or_false(e, 6);
  if (const Value* v = at(e, 7)) {
    const auto u = v->as_u64();
    // A value that does not fit a byte counts as no capabilities instead of being cut down: 256
    // gives 0, as does a non-integer.
    c.file_caps = u && *u <= 255 ? static_cast<std::uint8_t>(*u) : 0;
  }
  c.virtual_display = bool_or_false(e, 8);
  if (const Value* v = at(e, 9)) {
    auto version = s(*v);
    // An empty version string is treated like a missing one, so a host_version taken from the
    // message is never empty.
    if (version && !version->empty()) c.host_version = std::move(version);
  }
  c.flag_10 = bool_or_false(e, 10);
  return c;
}

// Checks only that the four elements are present and of the right kind. An empty id or a key of
// another length passes here; the 32-byte and non-empty rules belong to read_pairing_answer.
std::optional<tailnet_pair::PairingInit> parse_pairing_init(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->size() < 4) return std::nullopt;
  auto id = s((*items)[0]);
  auto name = s((*items)[1]);
  auto platform = s((*items)[2]);
  auto key = as_bytes((*items)[3]);
  if (!id || !name || !platform || !key) return std::nullopt;
  return tailnet_pair::PairingInit{std::move(*id), std::move(*name), std::move(*platform), std::move(*key)};
}

// Both coordinates must be numbers. There is no fallback to 0 as for the display hints, because 0,
// 0 is a real cursor position, the top-left corner.
std::optional<std::pair<double, double>> parse_cursor_sync(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->size() < 2) return std::nullopt;
  const auto x = corvane_proto::v_f64((*items)[0]);
  const auto y = corvane_proto::v_f64((*items)[1]);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// Stricter than the other parsers: exactly three elements, with limits on the body, the slot count
// and the detail text, and one bad slot rejects the whole message. The body size is checked first,
// so an oversized one is never parsed.
std::optional<VirtualDisplayStatus> VirtualDisplayStatus::decode(ByteView body) {
  if (body.size() > MAX_VIRTUAL_DISPLAY_STATUS_BODY) return std::nullopt;
  const auto items = parse_array(body);
  if (!items || items->size() != 3) return std::nullopt;
  const auto removal = (*items)[0].as_bool();
  const auto* slots = (*items)[1].as_array();
  if (!removal || !slots || slots->size() > MAX_VIRTUAL_DISPLAY_SLOTS) return std::nullopt;
  VirtualDisplayStatus st;
  st.removal_supported = *removal;
  for (const Value& slot : *slots) {
    const auto u = slot.as_u64();
    // Tested before the narrowing cast, so a slot number above 32 bits is refused and cannot turn
    // into a different slot.
    if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    st.slots.push_back(static_cast<std::uint32_t>(*u));
  }
  const Value& detail = (*items)[2];
  // Nil is the accepted way to send no detail; any other value must be a string within the limit.
  if (!detail.is_nil()) {
    auto t = s(detail);
    if (!t || t->size() > MAX_VIRTUAL_DISPLAY_DETAIL) return std::nullopt;
    st.detail = std::move(t);
  }
  return st;
}

}  // namespace corvane_viewer_core::control
