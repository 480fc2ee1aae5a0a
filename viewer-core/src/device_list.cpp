/*
 * Builds device-list and wake request frames and decodes the replies into plain structs. Reply
 * bodies are read as one msgpack array, whose elements are then checked by position and kind
 * before use. A body without the required leading elements yields no result, while later elements
 * are optional. The array reader and the string helper also serve the connection driver, which
 * reads its own messages with them.
 */
#include "corvane_viewer_core/device_list.h"

#include <cstdio>
#include <cstdlib>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"

namespace corvane_viewer_core::device_list {

namespace mt = corvane_proto::msg_type;
using corvane_proto::msgpack::Kind;

namespace {

// An unsigned integer element; a negative one is of the wrong kind.
std::optional<std::uint64_t> unsigned_of(const Value& v) noexcept { return v.as_u64(); }

// The first seven elements must all have the right kind or the entry is refused. Elements 7 to 11
// are read only when the array is long enough, and a wrong kind at 7, 8 or 10 leaves that field
// unset without losing the entry.
std::optional<DevInfo> parse_entry(const Value& entry) {
  const auto* items = entry.as_array();
  if (!items || items->size() < 7) return std::nullopt;
  const auto& e = *items;
  auto device_id = s(e[0]);
  auto name = s(e[1]);
  auto platform = s(e[2]);
  const auto online = e[3].as_bool();
  const auto x4 = unsigned_of(e[4]);
  const auto x5 = unsigned_of(e[5]);
  const auto x6 = unsigned_of(e[6]);
  if (!device_id || !name || !platform || !online || !x4 || !x5 || !x6) return std::nullopt;

  DevInfo d;
  d.device_id = std::move(*device_id);
  d.name = std::move(*name);
  d.platform = std::move(*platform);
  d.online = *online;
  d.extra_4 = *x4;
  d.extra_5 = static_cast<std::uint32_t>(*x5);
  d.extra_6 = static_cast<std::uint32_t>(*x6);
  if (e.size() > 7) d.wakeable = e[7].as_bool();
  if (e.size() > 8) {
    auto power = s(e[8]);
    // An empty string is stored as no value, so readers see one form of absence.
    if (power && !power->empty()) d.power_state = std::move(power);
  }
  if (e.size() > 9) d.readiness = corvane_proto::readiness::decode_checks(e[9]);
  if (e.size() > 10) {
    auto version = s(e[10]);
    if (version && !version->empty()) d.host_version = std::move(version);
  }
  if (e.size() > 11) d.inventory = decode_inventory(e[11]);
  return d;
}

}  // namespace

std::string_view WolStatus::status_word() const noexcept {
  switch (status) {
    case WolStatusKind::Proxied: return "proxied";
    case WolStatusKind::AlreadyOnline: return "already_online";
    case WolStatusKind::NotWakeable: return "not_wakeable";
    case WolStatusKind::NoProxy: return "no_proxy";
    case WolStatusKind::RateLimited: return "rate_limited";
    case WolStatusKind::Unknown: break;
  }
  return "unknown";
}

std::optional<std::vector<Value>> parse_array(ByteView body) { return corvane_proto::read_body(body); }

std::optional<std::string> s(const Value& value) { return corvane_proto::v_string(value); }

Bytes build_device_list_request() { return wire(mt::MSG_DEVICE_LIST, Value::array({})); }

Bytes build_wol_request(std::string_view target_device_id) {
  return wire(mt::WOL_REQUEST, Value::array({Value::str(target_device_id)}));
}

std::optional<std::vector<DevInfo>> parse_device_list(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->empty()) return std::nullopt;
  const auto* entries = (*items)[0].as_array();
  if (!entries) return std::nullopt;
  std::vector<DevInfo> out;
  for (const Value& entry : *entries) {
    // A refused entry is skipped, so one bad device among three still gives a list of two.
    if (auto d = parse_entry(entry)) out.push_back(std::move(*d));
  }
  return out;
}

std::optional<WolStatus> parse_wol_status(ByteView body) {
  const auto items = parse_array(body);
  if (!items || items->size() < 3) return std::nullopt;
  auto target = s((*items)[0]);
  const auto status = unsigned_of((*items)[1]);
  const auto proxies = unsigned_of((*items)[2]);
  if (!target || !status || !proxies) return std::nullopt;
  WolStatus w;
  w.target = std::move(*target);
  w.code = static_cast<std::uint8_t>(*status & 0xff);
  // Codes 0 to 4 are cast straight to the enum, so its numeric values must stay equal to the wire
  // codes. Higher codes become Unknown, while w.code keeps the byte.
  w.status = w.code <= 4 ? static_cast<WolStatusKind>(w.code) : WolStatusKind::Unknown;
  w.proxies = static_cast<std::uint32_t>(*proxies);
  if (items->size() > 3) w.detail = s((*items)[3]).value_or(std::string());
  return w;
}

std::optional<corvane_proto::HostInventory> decode_inventory(const Value& value) {
  if (value.kind() != Kind::Array) return std::nullopt;
  corvane_proto::msgpack::Writer writer;
  // HostInventory::decode reads bytes, so the parsed element is encoded again first. An inventory
  // equal to a default one counts as none.
  writer.value(value);
  auto inventory = corvane_proto::HostInventory::decode(writer.bytes());
  if (!inventory || *inventory == corvane_proto::HostInventory{}) return std::nullopt;
  return inventory;
}

}  // namespace corvane_viewer_core::device_list
