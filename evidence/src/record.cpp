#include "corvane_evidence/record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvane_core/hash.h"
#include "corvane_core/text.h"

namespace corvane_evidence {

// ------------------------------------------------------------------ value helpers

std::uint32_t sat_u32(std::uint64_t value) noexcept {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

std::uint32_t bytes_to_kb(std::uint64_t bytes) noexcept {
  // (bytes + 500) cannot wrap into a small number: above the cap either way.
  if (bytes > UINT64_MAX - 500) return UINT32_MAX;
  return sat_u32((bytes + 500) / 1000);
}

std::optional<std::int32_t> i32_round(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  const double r = std::round(value);
  if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

std::optional<std::uint32_t> u32_round(double value) noexcept {
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  const double r = std::round(value);
  if (r >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(r);
}

// ------------------------------------------------------------------ reading helpers

namespace detail {

RecordJson evval_to_json(const EvVal& value) {
  return std::visit([](const auto& v) { return RecordJson(v); }, value);
}

RecordJson evmap_to_json(const EvMap& map) {
  RecordJson j = RecordJson::object();
  for (const auto& [key, value] : map) j[key] = evval_to_json(value);
  return j;
}

RecordJson event_to_json(const EventRec& event) {
  RecordJson j = RecordJson::object();
  j["unix_ms"] = event.unix_ms;
  j["type"] = event.type;
  j["fields"] = evmap_to_json(event.fields);
  return j;
}

std::optional<EvVal> evval_from_json(const RecordJson& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return EvVal(static_cast<std::int64_t>(u));
  }
  if (value.is_number_integer()) return EvVal(value.get<std::int64_t>());
  if (value.is_boolean()) return EvVal(value.get<bool>());
  if (value.is_string()) return EvVal(value.get<std::string>());
  return std::nullopt;
}

bool evmap_from_json(const RecordJson& value, EvMap& out) {
  if (!value.is_object()) return false;
  EvMap map;
  for (const auto& [key, element] : value.items()) {
    auto v = evval_from_json(element);
    if (!v) return false;
    map.insert_or_assign(key, std::move(*v));
  }
  out = std::move(map);
  return true;
}

namespace {
constexpr std::string_view EVENT_KEYS[] = {"unix_ms", "type", "fields"};
const MemberTable EVENT_MEMBERS{EVENT_KEYS};
constexpr std::string_view RECORD_KEYS[] = {
    "session_id", "peer_device_id", "started_unix_ms", "ended_unix_ms", "end_reason",
    "superseded", "mono_origin_us", "rows",           "evicted_rows",  "newest_evicted_unix_ms",
    "events",     "evicted_events", "facts"};
}  // namespace

const MemberTable RECORD_MEMBERS{RECORD_KEYS};

std::optional<EventRec> event_from_json(const RecordJson& value) {
  std::array<const RecordJson*, 3> m{};
  if (!EVENT_MEMBERS.collect(value, m)) return std::nullopt;
  EventRec e;
  if (!required_u64(m[0], e.unix_ms) || !required_text(m[1], e.type)) return std::nullopt;
  if (m[2] != nullptr && !evmap_from_json(*m[2], e.fields)) return std::nullopt;
  return e;
}

std::optional<RecordJson> parse_record_document(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = corvane_core::json::parse(bytes, corvane_core::json::DuplicateKeys::Keep);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

MemberTable::MemberTable(std::span<const std::string_view> names) : names_(names.begin(), names.end()) {
  for (std::size_t i = 0; i < names_.size(); ++i) sorted_.emplace_back(names_[i], i);
  std::sort(sorted_.begin(), sorted_.end());
}

bool MemberTable::collect(const RecordJson& object, std::span<const RecordJson*> slots) const {
  std::fill(slots.begin(), slots.end(), nullptr);
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(key),
                               [](const auto& entry, std::string_view k) { return entry.first < k; });
    if (it == sorted_.end() || it->first != key) continue;
    const RecordJson*& slot = slots[it->second];
    if (slot != nullptr) return false;  // a member given twice
    slot = &value;
  }
  return true;
}

namespace {
template <class T>
bool read_int(const RecordJson& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    } else {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(s);
    return true;
  }
  return false;
}

template <class T>
bool read_optional_int(const RecordJson* v, std::optional<T>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  T value{};
  if (!read_int(*v, value)) return false;
  out = value;
  return true;
}
}  // namespace

bool required_u64(const RecordJson* v, std::uint64_t& out) { return v != nullptr && read_int(*v, out); }
bool required_u32(const RecordJson* v, std::uint32_t& out) { return v != nullptr && read_int(*v, out); }

bool required_bool(const RecordJson* v, bool& out) {
  if (v == nullptr || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool required_text(const RecordJson* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool optional_u64(const RecordJson* v, std::optional<std::uint64_t>& out) { return read_optional_int(v, out); }
bool optional_u32(const RecordJson* v, std::optional<std::uint32_t>& out) { return read_optional_int(v, out); }
bool optional_i32(const RecordJson* v, std::optional<std::int32_t>& out) { return read_optional_int(v, out); }

bool optional_bool(const RecordJson* v, std::optional<bool>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool optional_text(const RecordJson* v, std::optional<std::string>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

RecordJson optional_json(const std::optional<std::uint64_t>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<std::uint32_t>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<std::int32_t>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<bool>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<std::string>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }

}  // namespace detail

std::string record_file_name(std::string_view session_id) {
  std::string kept;
  bool left_out = false;
  for (char c : session_id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || kept.size() == 64) {
      left_out = true;
      continue;
    }
    kept.push_back(c);
  }
  if (!left_out) return fmt::format("session-{}.json", kept);
  // Other ids may filter to the same text: the digest of the whole id keeps
  // their files apart. '_' never survives the filter, so such a name never
  // equals the name of an id that was kept whole.
  const auto digest = corvane_core::hash::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(session_id.data()), session_id.size()));
  return fmt::format("session-{}_{}.json", kept, corvane_core::text::to_hex(std::span(digest).first(16)));
}

}  // namespace corvane_evidence
