// One session's evidence record and the rules for reading it back.
//
// - `SessionRecord<R>`: one session's rows, events and facts, with caps of
//   2400 rows and 1000 events (the oldest are evicted and counted);
// - `SeriesRow`: what a role's row type gives the record, the store and the
//   section builder (the viewer's row and the host's row are two of them);
// - the stored-record rules: which members a record, an event and a row
//   must carry, which inputs make a whole file unreadable, and how the
//   values are written so that they read back unchanged;
// - the rounding helpers a role uses to turn its measurements into cells.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_core/json.h"

namespace corvane_evidence {

// Records and rows keep their declared key order; sections are written with
// every object's keys in ascending byte order.
using RecordJson = corvane_core::json::Json;
using SectionJson = nlohmann::json;

inline constexpr std::size_t MAX_ROWS = 2400;
inline constexpr std::size_t MAX_EVENTS = 1000;

// ------------------------------------------------------------------ value helpers

// The value, or 4294967295 when larger.
std::uint32_t sat_u32(std::uint64_t value) noexcept;
// (bytes + 500) / 1000, at most 4294967295.
std::uint32_t bytes_to_kb(std::uint64_t bytes) noexcept;
// None when not finite; else rounded half away from zero and clamped to the i32 range.
std::optional<std::int32_t> i32_round(double value) noexcept;
// None when not finite or below zero (-0 counts as zero); else rounded half
// away from zero and capped at 4294967295.
std::optional<std::uint32_t> u32_round(double value) noexcept;

// ------------------------------------------------------------------ events and facts

// A fact or event field: written untagged as an integer, a bool or a string.
using EvVal = std::variant<std::int64_t, bool, std::string>;
using EvMap = std::map<std::string, EvVal>;  // ascending byte order

struct EventRec {
  std::uint64_t unix_ms = 0;
  std::string type;
  EvMap fields;

  friend bool operator==(const EventRec&, const EventRec&) = default;
};

// ------------------------------------------------------------------ rows

// One series cell. A text cell points at text that outlives the row's use
// (a vocabulary entry or the row's own member).
struct Cell {
  std::variant<std::monostate, std::int64_t, bool, std::string_view> value;

  static Cell null() { return {}; }
  static Cell integer(std::int64_t v) { return {v}; }
  static Cell boolean(bool v) { return {v}; }
  static Cell text(std::string_view v) { return {v}; }
  static Cell from(std::optional<std::uint32_t> v) { return v ? integer(*v) : null(); }
  static Cell from(std::optional<std::int32_t> v) { return v ? integer(*v) : null(); }
  static Cell from(std::optional<bool> v) { return v ? boolean(*v) : null(); }

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  friend bool operator==(const Cell&, const Cell&) = default;
};

// A row type of a store: its ordered column names, the cell of a column,
// its wall-clock time, and its JSON form (written in the row's key order;
// read by the stored-record rules, refusing what they refuse).
template <class R>
concept SeriesRow = requires(const R& row, std::size_t index, const RecordJson& json) {
  { R::columns() } -> std::same_as<std::span<const std::string_view>>;
  { row.cell(index) } -> std::same_as<Cell>;
  { row.unix_ms } -> std::convertible_to<std::uint64_t>;
  { row.to_json() } -> std::same_as<RecordJson>;
  { R::from_json(json) } -> std::same_as<std::optional<R>>;
};

// ------------------------------------------------------------------ reading helpers

namespace detail {

RecordJson evval_to_json(const EvVal& value);
RecordJson evmap_to_json(const EvMap& map);
RecordJson event_to_json(const EventRec& event);
// "data did not match any variant of untagged enum EvVal" for anything else.
std::optional<EvVal> evval_from_json(const RecordJson& value);
// An object of EvVal values; a key given twice keeps its last value.
bool evmap_from_json(const RecordJson& value, EvMap& out);
std::optional<EventRec> event_from_json(const RecordJson& value);

// One JSON object from a file's bytes: white space around it only, no
// byte-order mark, repeated keys kept for the member readers to judge.
std::optional<RecordJson> parse_record_document(std::string_view bytes);

// Records, events and rows are read with corvane_core::json::RecordReader
// under `RepeatedKeys::RefuseRead`: a member given twice refuses the object,
// other keys are skipped whatever they hold (repeated or not). Its value
// readers apply the stored-record rules: integers within range only (no
// fraction, no exponent, never clamped), booleans and strings of their own
// kind only; required members refuse absent and null, optional ones read
// both as none.
using corvane_core::json::RecordReader;
using corvane_core::json::RepeatedKeys;

// An array whose every element `read` gives (an optional); the first refused
// element refuses it.
template <class T, class Read>
corvane_core::json::Expected<void> read_each(const RecordJson& value, std::deque<T>& out, Read read) {
  if (!value.is_array()) return std::unexpected(std::string("expected an array"));
  for (const auto& element : value) {
    auto item = read(element);
    if (!item) return std::unexpected(std::string("an element is refused"));
    out.push_back(std::move(*item));
  }
  return {};
}

// `evmap_from_json` as a field reader.
corvane_core::json::Expected<void> read_evmap(const RecordJson& value, EvMap& out);

RecordJson optional_json(const std::optional<std::uint64_t>& v);
RecordJson optional_json(const std::optional<std::uint32_t>& v);
RecordJson optional_json(const std::optional<std::int32_t>& v);
RecordJson optional_json(const std::optional<bool>& v);
RecordJson optional_json(const std::optional<std::string>& v);
}  // namespace detail

// "session-{}.json" from the first 64 characters of the id that are ASCII
// letters, digits or '-' (others are skipped). When characters were skipped
// or cut off, "_" and the first 16 bytes of the id's SHA-256 in hex follow
// them, so two ids never share a file: "session-abcd_<32 hex>.json".
std::string record_file_name(std::string_view session_id);

// ------------------------------------------------------------------ the record

template <SeriesRow R>
struct SessionRecord {
  std::string session_id;
  std::optional<std::string> peer_device_id;
  std::uint64_t started_unix_ms = 0;
  std::optional<std::uint64_t> ended_unix_ms;
  std::optional<std::string> end_reason;
  bool superseded = false;
  std::uint64_t mono_origin_us = 0;
  std::deque<R> rows;
  std::uint32_t evicted_rows = 0;
  std::optional<std::uint64_t> newest_evicted_unix_ms;
  std::deque<EventRec> events;
  std::uint32_t evicted_events = 0;
  EvMap facts;

  SessionRecord() = default;
  // A record with nothing in it yet; an empty peer device id is stored as none.
  SessionRecord(std::string id, std::optional<std::string> peer, std::uint64_t started, std::uint64_t mono_origin)
      : session_id(std::move(id)),
        peer_device_id(peer && !peer->empty() ? std::move(peer) : std::nullopt),
        started_unix_ms(started),
        mono_origin_us(mono_origin) {}

  void push_row(R row) {
    rows.push_back(std::move(row));
    while (rows.size() > MAX_ROWS) {
      newest_evicted_unix_ms = static_cast<std::uint64_t>(rows.front().unix_ms);
      rows.pop_front();
      if (evicted_rows != UINT32_MAX) ++evicted_rows;
    }
  }

  void push_event(EventRec event) {
    events.push_back(std::move(event));
    while (events.size() > MAX_EVENTS) {
      events.pop_front();
      if (evicted_events != UINT32_MAX) ++evicted_events;
    }
  }

  void set_fact(std::string key, EvVal value) { facts.insert_or_assign(std::move(key), std::move(value)); }

  const EvVal* fact(std::string_view key) const {
    auto it = facts.find(std::string(key));
    return it == facts.end() ? nullptr : &it->second;
  }

  // The compact file form, keys in the order of the members above.
  RecordJson to_json() const {
    RecordJson j = RecordJson::object();
    j["session_id"] = session_id;
    j["peer_device_id"] = detail::optional_json(peer_device_id);
    j["started_unix_ms"] = started_unix_ms;
    j["ended_unix_ms"] = detail::optional_json(ended_unix_ms);
    j["end_reason"] = detail::optional_json(end_reason);
    j["superseded"] = superseded;
    j["mono_origin_us"] = mono_origin_us;
    RecordJson row_array = RecordJson::array();
    for (const auto& row : rows) row_array.push_back(row.to_json());
    j["rows"] = std::move(row_array);
    j["evicted_rows"] = evicted_rows;
    j["newest_evicted_unix_ms"] = detail::optional_json(newest_evicted_unix_ms);
    RecordJson event_array = RecordJson::array();
    for (const auto& event : events) event_array.push_back(detail::event_to_json(event));
    j["events"] = std::move(event_array);
    j["evicted_events"] = evicted_events;
    j["facts"] = detail::evmap_to_json(facts);
    return j;
  }

  // A record object by the stored-record rules; none when refused.
  static std::optional<SessionRecord> from_json(const RecordJson& j) {
    detail::RecordReader m(j, "session record", detail::RepeatedKeys::RefuseRead);
    SessionRecord r;
    m.required("session_id", r.session_id);
    m.optional("peer_device_id", r.peer_device_id);
    m.required("started_unix_ms", r.started_unix_ms);
    m.optional("ended_unix_ms", r.ended_unix_ms);
    m.optional("end_reason", r.end_reason);
    m.required("superseded", r.superseded);
    m.required("mono_origin_us", r.mono_origin_us);
    m.field("rows", true, [&r](const RecordJson& v) { return detail::read_each(v, r.rows, &R::from_json); });
    m.required("evicted_rows", r.evicted_rows);
    m.optional("newest_evicted_unix_ms", r.newest_evicted_unix_ms);
    m.field("events", true,
            [&r](const RecordJson& v) { return detail::read_each(v, r.events, &detail::event_from_json); });
    m.required("evicted_events", r.evicted_events);
    m.field("facts", false, [&r](const RecordJson& v) { return detail::read_evmap(v, r.facts); });
    if (!m.ok()) return std::nullopt;
    return r;
  }

  // A whole file's bytes; none when refused.
  static std::optional<SessionRecord> from_file_bytes(std::string_view bytes) {
    auto doc = detail::parse_record_document(bytes);
    if (!doc) return std::nullopt;
    return from_json(*doc);
  }

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Stable sort by (started_unix_ms, mono_origin_us), newest first. (Stable by
// an index tie-break: libstdc++ 12's std::stable_sort buffer is deprecated
// in C++23.)
template <SeriesRow R>
void newest_first(std::vector<SessionRecord<R>>& records) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = records[a];
    const auto& y = records[b];
    if (x.started_unix_ms != y.started_unix_ms) return x.started_unix_ms > y.started_unix_ms;
    if (x.mono_origin_us != y.mono_origin_us) return x.mono_origin_us > y.mono_origin_us;
    return a < b;
  });
  std::vector<SessionRecord<R>> sorted;
  sorted.reserve(records.size());
  for (std::size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}


}  // namespace corvane_evidence
