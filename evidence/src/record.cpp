/*
 * Turns the values, field maps and events of a record into JSON and back, and derives the name of
 * a record's file. Writing nests from value to map to event. Reading goes the same way but refuses
 * the whole event as soon as one field has an unsupported type, so a half-read event never comes
 * back. The rounding helpers clamp to the 32-bit limits instead of wrapping. Nothing here keeps
 * state between calls.
 */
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

// Rounds half up to units of 1000 bytes: 499 gives 0, 500 gives 1, 1499 gives 1 and 1500 gives 2.
// Results past 32 bits stick at UINT32_MAX.
std::uint32_t bytes_to_kb(std::uint64_t bytes) noexcept {
  // (bytes + 500) cannot wrap into a small number: above the cap either way.
  if (bytes > UINT64_MAX - 500) return UINT32_MAX;
  return sat_u32((bytes + 500) / 1000);
}

// Halves round away from zero, so 2.5 gives 3 and -1.5 gives -2. NaN and the infinities give none.
std::optional<std::int32_t> i32_round(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  const double r = std::round(value);
  // Both limits are tested before the cast, because casting a double that is out of range for the
  // integer type is undefined behaviour.
  if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

std::optional<std::uint32_t> u32_round(double value) noexcept {
  // The sign is tested before rounding: -0.1 gives none although it would round to zero, while
  // -0.0 is not below zero and gives 0.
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
  // The unsigned test comes first because is_number_integer is also true for unsigned numbers, and
  // those need the range check below.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // A larger number would turn negative in the cast to a signed value, so it is refused.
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
  // Filled on the side and moved out at the end, so `out` keeps its old content when any element
  // is refused.
  EvMap map;
  for (const auto& [key, element] : value.items()) {
    auto v = evval_from_json(element);
    if (!v) return false;
    map.insert_or_assign(key, std::move(*v));
  }
  out = std::move(map);
  return true;
}

corvane_core::json::Expected<void> read_evmap(const RecordJson& value, EvMap& out) {
  if (!evmap_from_json(value, out)) {
    return std::unexpected(std::string("expected an object of integers, booleans and strings"));
  }
  return {};
}

std::optional<EventRec> event_from_json(const RecordJson& value) {
  RecordReader m(value, "event", RepeatedKeys::RefuseRead);
  EventRec e;
  m.required("unix_ms", e.unix_ms);
  m.required("type", e.type);
  m.field("fields", false, [&e](const RecordJson& v) { return read_evmap(v, e.fields); });
  if (!m.ok()) return std::nullopt;
  return e;
}

std::optional<RecordJson> parse_record_document(std::string_view bytes) {
  // A leading UTF-8 byte order mark is refused here, before the parser sees the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = corvane_core::json::parse(bytes, corvane_core::json::DuplicateKeys::Keep);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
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
    // A character past the 64th counts as left out even when it is allowed, so two long ids with
    // the same first 64 characters still get different names through the digest.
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
  // Sixteen digest bytes give 32 hex digits: an id such as "a/b" becomes "session-ab_", those
  // digits, then ".json".
  return fmt::format("session-{}_{}.json", kept, corvane_core::text::to_hex(std::span(digest).first(16)));
}

}  // namespace corvane_evidence
