/*
 * Builds and reads the bodies of control messages, which are positional arrays: an element's index
 * is its only name. Builders collect values in wire order and pass them to wire with the message
 * type. Readers open the body, pick elements by index and return nothing when a required one is
 * missing or has the wrong type, while optional ones fall back to a default. The end of the code
 * gives access to two process-wide values, each read under its own mutex.
 */
#include "corvane_host_core/control.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"

namespace corvane_host_core::control {

namespace mt = corvane_proto::msg_type;
using corvane_proto::element;
using corvane_proto::read_body;
using corvane_proto::v_bool;
using corvane_proto::v_int;
using corvane_proto::v_string;

namespace {

Value text(std::string_view t) { return Value::str(t); }

// The array elements of a body, or nothing.
std::optional<std::vector<Value>> items_of(ByteView body) { return read_body(body); }

// An absent element and one that is not text both read as nothing, so callers cannot tell them
// apart.
std::optional<std::string> text_at(const std::vector<Value>& items, std::size_t i) {
  const Value* v = element(items, i);
  return v ? s(*v) : std::nullopt;
}

// Absent or non-boolean reads as false, so a shorter array still parses with the flag off.
bool bool_at(const std::vector<Value>& items, std::size_t i) {
  const Value* v = element(items, i);
  return v ? v_bool(*v).value_or(false) : false;
}

// Unlike bool_at, keeps "not given" distinct from an explicit false.
std::optional<bool> opt_bool_at(const std::vector<Value>& items, std::size_t i) {
  const Value* v = element(items, i);
  return v ? v_bool(*v) : std::nullopt;
}

// An array whose element 0 is a text: that text.
std::optional<std::string> leading_text(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  return text_at(*items, 0);
}

std::optional<std::uint32_t> u32_of(const Value& v) { return v_int<std::uint32_t>(v); }

}  // namespace

std::optional<std::string> s(const Value& value) { return v_string(value); }

std::optional<Bytes> as_bytes(const Value& value) { return corvane_proto::v_bytes_lenient(value); }

// ---------------------------------------------------------------- builders

Bytes build_auth_response(bool ok, std::optional<std::string_view> t) {
  // Without a text the second element is still written, as nil, so the array has two elements
  // either way.
  return wire(mt::AUTH_RESPONSE, Value::array({Value::boolean(ok), t ? text(*t) : Value::nil()}));
}

Bytes build_session_ready(std::string_view session_id, std::string_view target) {
  return wire(mt::SESSION_READY, Value::array({text(session_id), text(target)}));
}

Bytes build_session_end(std::string_view session_id, bool retryable) {
  std::vector<Value> items{text(session_id)};
  // Written only when true: a non-retryable end is a one-element array, and its reader has to take
  // absence as false.
  if (retryable) items.push_back(Value::boolean(true));
  return wire(mt::SESSION_END, Value::array(std::move(items)));
}

Bytes build_display_info(std::uint32_t width, std::uint32_t height, std::string_view name, double hint_x,
                         double hint_y) {
  // A single display goes through the multi-display builder as the main and selected one, so both
  // share one layout. The span points at this local, which outlives the call.
  const DisplayEntry one{std::string(name), true};
  return build_display_info_multi(width, height, std::span<const DisplayEntry>(&one, 1), 0, hint_x, hint_y);
}

Bytes build_display_info_multi(std::uint32_t width, std::uint32_t height, std::span<const DisplayEntry> displays,
                               std::uint64_t selected, double hint_x, double hint_y) {
  // Declared outside the branch because the span may refer to it until the loop below has run. An
  // empty list is sent as one unnamed main display, so the count is at least 1.
  const DisplayEntry fallback{"", true};
  if (displays.empty()) {
    displays = std::span<const DisplayEntry>(&fallback, 1);
    selected = 0;
  }
  const std::uint64_t n = displays.size();
  std::vector<Value> items;
  // Two elements per display plus width, height, count, selected index and two hints: 2 displays
  // make 10 elements.
  items.reserve(2 * displays.size() + 6);
  items.push_back(Value::uint(width));
  items.push_back(Value::uint(height));
  items.push_back(Value::uint(n));
  for (const auto& d : displays) {
    items.push_back(text(d.name));
    items.push_back(Value::boolean(d.main));
  }
  // Clamps the selection to the last display: 5 out of 2 displays becomes 1. The fallback above
  // keeps n at 1 or more, so n - 1 cannot wrap.
  items.push_back(Value::uint(std::min(n - 1, selected)));
  items.push_back(Value::f64(hint_x));
  items.push_back(Value::f64(hint_y));
  return wire(mt::DISPLAY_INFO, Value::array(std::move(items)));
}

// The first seven elements of the capabilities array. Only indexes 0, 2 and 6 vary; the others are
// constants that hold their positions.
std::vector<Value> caps_fields(bool first, std::string_view codec, bool last) {
  return {Value::boolean(first), Value::boolean(false), text(codec),         Value::boolean(true),
          Value::boolean(false), Value::boolean(true),  Value::boolean(last)};
}

// Appends six elements to the seven of caps_fields, 13 in all: feature bits at index 7, virtual
// displays at 8, the version at 9, then three constants. Inserting anything in between would shift
// the meaning of all that follows.
Bytes build_capabilities_with_virtual_removal(bool first, std::string_view codec, bool last,
                                              std::uint8_t feature_bits, bool virtual_displays,
                                              std::string_view host_version) {
  std::vector<Value> items = caps_fields(first, codec, last);
  items.push_back(Value::uint(feature_bits));
  items.push_back(Value::boolean(virtual_displays));
  items.push_back(text(host_version));
  items.push_back(Value::boolean(true));
  items.push_back(Value::boolean(false));
  items.push_back(Value::array({}));
  return wire(mt::MSG_CAPABILITIES, Value::array(std::move(items)));
}

// Shares its message type and first four elements with the reply form below; the code as a fifth
// element is what sets it apart.
Bytes build_pairing_init_relay(std::string_view device_id, std::string_view host_name, std::string_view platform,
                               ByteView public_key, std::string_view code) {
  return wire(mt::MSG_PAIRING_INIT, Value::array({text(device_id), text(host_name), text(platform),
                                                  Value::bin(public_key), text(code)}));
}

Bytes build_pairing_init_reply(std::string_view device_id, std::string_view host_name, std::string_view platform,
                               ByteView public_key) {
  return wire(mt::MSG_PAIRING_INIT,
              Value::array({text(device_id), text(host_name), text(platform), Value::bin(public_key)}));
}

Bytes build_agent_register(std::string_view device_id, std::string_view host_name, std::string_view platform,
                           std::string_view host_version, std::optional<std::string_view> token,
                           std::span<const std::string> paired_ids) {
  std::vector<Value> items{text(device_id), text(host_name), text(platform), text(host_version)};
  // An empty token counts as none. The array then stops at four elements and paired_ids are not
  // sent at all; with a token it has six, the last being the id list, which may be empty.
  if (token && !token->empty()) {
    items.push_back(text(*token));
    std::vector<Value> ids;
    ids.reserve(paired_ids.size());
    for (const auto& id : paired_ids) ids.push_back(text(id));
    items.push_back(Value::array(std::move(ids)));
  }
  return wire(mt::AGENT_REGISTER, Value::array(std::move(items)));
}

Bytes build_wake_info(std::string_view mac, std::string_view broadcast, std::string_view site_id, bool wake_capable,
                      std::span<const corvane_proto::readiness::ReadinessCheck> checks) {
  return wire(mt::MSG_WAKE_INFO, Value::array({text(mac), text(broadcast), text(site_id), Value::boolean(wake_capable),
                                               Value::uint(1), corvane_proto::readiness::encode_checks(checks)}));
}

Bytes build_unpair(std::string_view client_id) { return wire(mt::UNPAIR, Value::array({text(client_id)})); }

Bytes build_unpair_ack(std::string_view peer_id) { return wire(mt::UNPAIR_ACK, Value::array({text(peer_id)})); }

Bytes build_agent_sleep() { return wire(mt::MSG_AGENT_SLEEP, Value::array({})); }

Bytes build_paired_client_upload(std::string_view host_device_id, std::string_view client_id,
                                 ByteView client_public_key, std::string_view client_name) {
  return wire(mt::PAIRED_CLIENT_UPLOAD, Value::array({text(host_device_id), text(client_id),
                                                      Value::bin(client_public_key), text(client_name)}));
}

// ---------------------------------------------------------------- readers

std::optional<std::string> parse_auth_request(ByteView body) { return leading_text(body); }

std::optional<std::string> parse_unpair_ack(ByteView body) { return leading_text(body); }

// Only the target is required; a one-element array gives a request with its flag false.
std::optional<SessionRequest> parse_session_request(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  auto target = text_at(*items, 0);
  if (!target) return std::nullopt;
  return SessionRequest{std::move(*target), bool_at(*items, 1)};
}

// Both the id and the bytes must be present and readable, otherwise the whole message is refused.
std::optional<NoiseHandshake> parse_noise_handshake(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  auto id = text_at(*items, 0);
  if (!id) return std::nullopt;
  const Value* m = element(*items, 1);
  if (!m) return std::nullopt;
  auto bytes = as_bytes(*m);
  if (!bytes) return std::nullopt;
  return NoiseHandshake{std::move(*id), std::move(*bytes)};
}

// Only the session id is required. Everything after it is optional, so a short array from a viewer
// still yields a usable ClientInfo.
std::optional<ClientInfo> parse_client_info(ByteView body) {
  const auto items = items_of(body);
  if (!items || items->empty()) return std::nullopt;
  auto id = text_at(*items, 0);
  if (!id) return std::nullopt;
  ClientInfo info;
  info.session_id = std::move(*id);
  info.view_only = bool_at(*items, 1);
  if (items->size() > 2) {
    // Keeps the names in the order sent and skips entries that are not text: "hevc", 7, "h264"
    // gives two names. A value that is not an array leaves the list empty.
    if (const auto* codecs = (*items)[2].as_array()) {
      for (const Value& c : *codecs) {
        if (auto name = s(c)) info.codecs.push_back(std::move(*name));
      }
    }
  }
  info.flag_3 = bool_at(*items, 3);
  info.accepts_fragments = opt_bool_at(*items, 4);
  info.media_timestamps = bool_at(*items, 5);
  info.accepts_clipboard = bool_at(*items, 6);
  info.platform = text_at(*items, 7);
  info.local_cursor = bool_at(*items, 8);
  // The match is exact and case-sensitive; any other text leaves the link at its initial value.
  if (const auto link = text_at(*items, 9)) {
    if (*link == "wifi") {
      info.link = LINK_WIFI;
    } else if (*link == "cellular") {
      info.link = LINK_CELLULAR;
    } else if (*link == "wired") {
      info.link = LINK_WIRED;
    }
  }
  // Element 10 is not read. From here a field is touched only if the array reaches it: 11 elements
  // leave caps_byte at its initial value, while a 12th that does not read as an 8-bit integer sets
  // it to 0.
  if (items->size() >= 12) info.caps_byte = v_int<std::uint8_t>((*items)[11]).value_or(0);
  if (items->size() >= 13) info.wants_direct_paths = bool_at(*items, 12);
  if (items->size() >= 14) info.wants_virtual_display_status = bool_at(*items, 13);
  return info;
}

std::optional<std::uint64_t> parse_select_display(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  const Value* v = element(*items, 0);
  // Returned as sent; comparing it with the number of displays is left to the caller.
  return v ? v->as_u64() : std::nullopt;
}

std::optional<VirtualDisplayRequest> parse_add_virtual_display(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  const Value* w = element(*items, 0);
  const Value* h = element(*items, 1);
  if (!w || !h) return std::nullopt;
  const auto width = u32_of(*w);
  const auto height = u32_of(*h);
  if (!width || !height) return std::nullopt;
  // Stands when the third element is absent or not an unsigned integer.
  std::uint32_t refresh = 60;
  if (const Value* r = element(*items, 2)) {
    if (const auto u = r->as_u64()) {
      // Refuses the request rather than narrowing: 4294967296 would otherwise be cast to 0.
      if (*u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      refresh = static_cast<std::uint32_t>(*u);
    }
  }
  return VirtualDisplayRequest{*width, *height, refresh};
}

std::optional<std::uint32_t> parse_remove_virtual_display(ByteView body) {
  const auto read = corvane_proto::msgpack::read_value(body);
  // Stricter than the other readers, which ignore extra elements: the value must fill the whole
  // body and the array must hold exactly one element.
  if (!read || read->consumed != body.size()) return std::nullopt;
  const auto* items = read->value.as_array();
  if (!items || items->size() != 1) return std::nullopt;
  return u32_of((*items)[0]);
}

std::optional<WolForward> parse_wol_forward(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  auto target = text_at(*items, 0);
  auto mac = text_at(*items, 1);
  // Both texts are required; the hardware address is passed on without a check of its format.
  if (!target || !mac) return std::nullopt;
  return WolForward{std::move(*target), std::move(*mac)};
}

std::optional<AgentStatus> parse_agent_status(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  const Value* ok = element(*items, 0);
  if (!ok) return std::nullopt;
  // No default here, unlike bool_at: a status that is not a boolean makes the message unreadable
  // instead of counting as false.
  const auto b = v_bool(*ok);
  if (!b) return std::nullopt;
  return AgentStatus{*b, text_at(*items, 1)};
}

std::optional<AgentSessionReady> parse_agent_session_ready(ByteView body) {
  const auto items = items_of(body);
  if (!items) return std::nullopt;
  auto id = text_at(*items, 0);
  auto client = text_at(*items, 1);
  // The two ids are required; the third text may be absent and is then passed on as nothing.
  if (!id || !client) return std::nullopt;
  return AgentSessionReady{std::move(*id), std::move(*client), text_at(*items, 2)};
}

// ---------------------------------------------------------------- process-wide values

namespace {
struct AdvertisedVersion {
  std::mutex mu;
  std::optional<std::string> value;
};
// A function-local static is built on first use, and thread-safely, so callers do not depend on
// initialization order across source files.
AdvertisedVersion& advertised() {
  static AdvertisedVersion v;
  return v;
}
}  // namespace

void set_advertised_host_version(std::string_view version) {
  auto& a = advertised();
  std::lock_guard lock(a.mu);
  // The first call wins and later ones are ignored: after "1.0", setting "1.1" still leaves "1.0".
  if (!a.value) a.value = std::string(version);
}

std::string advertised_host_version() {
  auto& a = advertised();
  std::lock_guard lock(a.mu);
  // Hands out a copy made under the lock; before any version is set it is an empty string.
  return a.value.value_or(std::string());
}

// Returns a copy, so the caller can walk the slots without holding the mutex. It is a snapshot and
// does not follow later changes.
std::vector<std::uint32_t> viewer_added_slots() {
  std::lock_guard lock(VIEWER_ADDED_SLOTS.mu);
  return VIEWER_ADDED_SLOTS.slots;
}

}  // namespace corvane_host_core::control
