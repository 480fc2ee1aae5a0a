// Session evidence: the per-session diagnostics record both roles keep on
// disk, and the size-capped, privacy-checked evidence sections built from it.
//
// Generic part (used by the viewer here and by the host runtime over its own
// row type):
// - `SessionRecord<R>`: one session's rows, events and facts, with caps of
//   2400 rows and 1000 events (the oldest are evicted and counted);
// - `SessionStore<R>`: the live record, the ended records that could not be
//   written, and the role's directory of `session-<id>.json` files, pruned to
//   the 10 newest sessions plus those of the last 24 hours, at most 32;
// - `build_section`, `fit_byte_caps`, `validate_section`: the evidence
//   section of one role ("cv-bundle/3"), its byte caps and its privacy gate.
//
// Viewer part: `ViewerRow` (one receive-statistics tick), the process-wide
// `ViewerEvidence` recorder, the connection-path attempts and the viewer's
// section and summary.
//
// Files and folders: folders are created 0700, record files 0600 through a
// temporary file created exclusively without following links, then renamed
// over the record's file. Nothing here logs; a failed write leaves the record
// in memory.
//
// Locking: the store has no lock of its own. Its plain operations (`begin`,
// `end`, `all_records`, `count_row`) do their file work at once, on the
// caller's thread, under the caller's lock. The `plan_*` operations change
// the state only and hand back the file work, which `perform` then does
// outside the caller's state lock (taking it only briefly); callers that use
// them serialise `perform` and `merge_with_files` with a lock of their own.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_core/error.h"
#include "corvane_core/json.h"
#include "corvane_viewer_core/endpoint_plan.h"

namespace corvane_viewer_core::evidence {

// Records and rows keep their declared key order; sections are written with
// every object's keys in ascending byte order.
using RecordJson = corvane_core::json::Json;
using SectionJson = nlohmann::json;

inline constexpr std::size_t MAX_ROWS = 2400;
inline constexpr std::size_t MAX_EVENTS = 1000;
inline constexpr std::uint32_t ROWS_PER_REWRITE = 60;
inline constexpr std::size_t KEEP_NEWEST_SESSIONS = 10;
inline constexpr std::size_t KEEP_AT_MOST_SESSIONS = 32;
inline constexpr std::uint64_t KEEP_RECENT_MS = 86'400'000;
inline constexpr std::string_view SCHEMA = "cv-bundle/3";
inline constexpr std::size_t SECTION_JSON_CAP = 1'048'576;
inline constexpr std::size_t SECTION_GZIP_CAP = 262'144;

// ------------------------------------------------------------------ clock and root

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_now_ms();

// The process-wide evidence root, set once: the first call wins.
void configure_evidence_root(std::filesystem::path path);
std::optional<std::filesystem::path> evidence_root();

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
// Three non-empty runs of digits joined by '.', optionally followed by '+'
// and 7 to 40 characters of 0-9 and a-f.
bool is_build_class(std::string_view text) noexcept;
// The text as a string when it is a build class, else null.
SectionJson build_or_null(const std::optional<std::string>& text);
// Nearest-rank percentile: index ceil(n * min(p, 100) / 100) - 1 (at least 0)
// of a sorted copy. None for no samples.
std::optional<std::int64_t> percentile(std::span<const std::int64_t> samples, std::uint32_t p);
// The transport word of facts and summaries ("lan", "tailscale",
// "relay-ws", "relay-quic", "p2p-udp" or "unknown"), compared exactly.
std::string_view transport_enum(std::string_view text) noexcept;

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

// The members of an object type by name. `collect` puts the value of each
// named member in its slot (nullptr when absent) and refuses a named member
// given twice; other keys are skipped whatever they hold.
class MemberTable {
 public:
  explicit MemberTable(std::span<const std::string_view> names);
  bool collect(const RecordJson& object, std::span<const RecordJson*> slots) const;
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::string_view> names_;
  std::vector<std::pair<std::string_view, std::size_t>> sorted_;
};

// Value readers by the stored-record rules: integers within range only (no
// fraction, no exponent, never clamped), booleans and strings of their own
// kind only. The `required_` forms refuse absent and null; the optional forms
// read both as none.
bool required_u64(const RecordJson* v, std::uint64_t& out);
bool required_u32(const RecordJson* v, std::uint32_t& out);
bool required_bool(const RecordJson* v, bool& out);
bool required_text(const RecordJson* v, std::string& out);
bool optional_u64(const RecordJson* v, std::optional<std::uint64_t>& out);
bool optional_u32(const RecordJson* v, std::optional<std::uint32_t>& out);
bool optional_i32(const RecordJson* v, std::optional<std::int32_t>& out);
bool optional_bool(const RecordJson* v, std::optional<bool>& out);
bool optional_text(const RecordJson* v, std::optional<std::string>& out);

RecordJson optional_json(const std::optional<std::uint64_t>& v);
RecordJson optional_json(const std::optional<std::uint32_t>& v);
RecordJson optional_json(const std::optional<std::int32_t>& v);
RecordJson optional_json(const std::optional<bool>& v);
RecordJson optional_json(const std::optional<std::string>& v);

extern const MemberTable RECORD_MEMBERS;  // the 13 keys of a record, in file order

// --- files

// Creates the folder and its missing parents (0700), then writes the bytes
// to "<file_name>.tmp" (removed first when left over; created exclusively,
// 0600, links not followed) and renames it over <file_name>.
corvane_core::storage::Result<void> write_file_replacing(const std::filesystem::path& dir,
                                                         const std::string& file_name, std::string_view bytes);
// Names of the folder's entries that are valid UTF-8, begin with "session-"
// and end with ".json", in listing order; empty when it cannot be listed.
std::vector<std::string> list_record_file_names(const std::filesystem::path& dir);
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// Deletes every entry whose (valid UTF-8) name is among `names`; errors ignored.
void delete_entries_named(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace detail

// "session-{}.json" from the first 64 characters of the id that are ASCII
// letters, digits or '-' (others are skipped).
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
    std::array<const RecordJson*, 13> m{};
    if (!detail::RECORD_MEMBERS.collect(j, m)) return std::nullopt;
    SessionRecord r;
    if (!detail::required_text(m[0], r.session_id) || !detail::optional_text(m[1], r.peer_device_id) ||
        !detail::required_u64(m[2], r.started_unix_ms) || !detail::optional_u64(m[3], r.ended_unix_ms) ||
        !detail::optional_text(m[4], r.end_reason) || !detail::required_bool(m[5], r.superseded) ||
        !detail::required_u64(m[6], r.mono_origin_us) || m[7] == nullptr || !m[7]->is_array() ||
        !detail::required_u32(m[8], r.evicted_rows) || !detail::optional_u64(m[9], r.newest_evicted_unix_ms) ||
        m[10] == nullptr || !m[10]->is_array() || !detail::required_u32(m[11], r.evicted_events)) {
      return std::nullopt;
    }
    for (const auto& element : *m[7]) {
      auto row = R::from_json(element);
      if (!row) return std::nullopt;
      r.rows.push_back(std::move(*row));
    }
    for (const auto& element : *m[10]) {
      auto event = detail::event_from_json(element);
      if (!event) return std::nullopt;
      r.events.push_back(std::move(*event));
    }
    if (m[12] != nullptr && !detail::evmap_from_json(*m[12], r.facts)) return std::nullopt;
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

// Writes the record's file; the error of the folder creation, the write or the rename.
template <SeriesRow R>
corvane_core::storage::Result<void> write_record(const std::filesystem::path& dir, const SessionRecord<R>& record) {
  auto text = corvane_core::json::dump_compact(record.to_json());
  if (!text) return std::unexpected(corvane_core::IoError::invalid_data(text.error()));
  return detail::write_file_replacing(dir, record_file_name(record.session_id), *text);
}

// Every readable record file of the folder, in listing order.
template <SeriesRow R>
std::vector<SessionRecord<R>> load_records(const std::filesystem::path& dir) {
  std::vector<SessionRecord<R>> out;
  for (const auto& name : detail::list_record_file_names(dir)) {
    auto bytes = detail::read_whole_file(dir / name);
    if (!bytes) continue;
    if (auto record = SessionRecord<R>::from_file_bytes(*bytes)) out.push_back(std::move(*record));
  }
  return out;
}

// ------------------------------------------------------------------ the store

template <SeriesRow R>
class SessionStore {
 public:
  using Record = SessionRecord<R>;

  // File work handed back by the plan_* operations.
  struct WriteStep {
    Record record;
    std::string file_name;
    std::uint64_t generation = 0;
    std::uint64_t ring_token = 0;  // non-zero: an ended record waiting in the ring
  };
  struct PruneStep {
    std::uint64_t now = 0;
  };
  struct FileWork {
    std::optional<std::filesystem::path> dir;
    std::vector<std::variant<WriteStep, PruneStep>> steps;
    bool empty() const { return steps.empty(); }
  };
  // The in-memory half of `all_records`.
  struct MemoryRecords {
    std::optional<std::filesystem::path> dir;
    std::vector<Record> records;  // live first, then the ring, one per id
  };

  explicit SessionStore(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}

  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  Record* live() { return live_ ? &*live_ : nullptr; }
  const Record* live() const { return live_ ? &*live_ : nullptr; }
  std::uint32_t rows_since_write() const { return rows_since_write_; }
  std::size_t ring_size() const { return ring_.size(); }

  // --- operations with their file work done at once

  // Makes the record live (see plan_begin) and writes it when a folder is set.
  void begin(Record record, std::uint64_t now) { perform_here(plan_begin(std::move(record), now)); }

  // Ends the live record when there is one and `id`, if given, is its id.
  void end(std::optional<std::string_view> id, std::string_view end_reason, bool superseded, std::uint64_t now) {
    perform_here(plan_end(id, end_reason, superseded, now));
  }

  // Counts a row appended to the live record; every 60th rewrites its file.
  void count_row() { perform_here(plan_count_row()); }

  // Every record known, one per session id, newest first.
  std::vector<Record> all_records() const { return merge_with_files(memory_records()); }

  // --- the same, in two halves

  FileWork plan_begin(Record record, std::uint64_t now) {
    FileWork work{dir_, {}};
    if (live_ && live_->session_id == record.session_id) return work;
    if (live_) append_end(work, std::nullopt, "unknown", false, now);
    live_ = std::move(record);
    rows_since_write_ = 0;
    if (dir_) work.steps.push_back(plan_write(*live_, 0));
    return work;
  }

  FileWork plan_end(std::optional<std::string_view> id, std::string_view end_reason, bool superseded,
                    std::uint64_t now) {
    FileWork work{dir_, {}};
    append_end(work, id, end_reason, superseded, now);
    return work;
  }

  FileWork plan_count_row() {
    FileWork work{dir_, {}};
    if (rows_since_write_ != UINT32_MAX) ++rows_since_write_;
    if (rows_since_write_ >= ROWS_PER_REWRITE) {
      rows_since_write_ = 0;
      if (dir_ && live_) work.steps.push_back(plan_write(*live_, 0));
    }
    return work;
  }

  MemoryRecords memory_records() const {
    MemoryRecords out{dir_, {}};
    std::unordered_set<std::string> seen;
    if (live_) {
      seen.insert(live_->session_id);
      out.records.push_back(*live_);
    }
    for (const auto& entry : ring_) {
      if (seen.insert(entry.record.session_id).second) out.records.push_back(entry.record);
    }
    return out;
  }

  static std::vector<Record> merge_with_files(MemoryRecords memory) {
    std::vector<Record> out = std::move(memory.records);
    if (memory.dir) {
      std::unordered_set<std::string> seen;
      for (const auto& r : out) seen.insert(r.session_id);
      for (auto& r : load_records<R>(*memory.dir)) {
        if (seen.insert(r.session_id).second) out.push_back(std::move(r));
      }
    }
    newest_first(out);
    return out;
  }

  // Does the file work. `with_store(fn)` must call fn(SessionStore&) with the
  // store's state lock held; it is called only briefly, never around file I/O.
  template <class WithStore>
  static void perform(FileWork& work, WithStore&& with_store) {
    for (auto& step : work.steps) {
      if (auto* write = std::get_if<WriteStep>(&step)) {
        perform_write(*work.dir, *write, with_store);
      } else {
        perform_prune(work.dir, std::get<PruneStep>(step).now, with_store);
      }
    }
  }

 private:
  struct RingEntry {
    Record record;
    std::uint64_t token = 0;  // non-zero while its file write is pending
  };

  void perform_here(FileWork work) {
    perform(work, [this](auto&& fn) { fn(*this); });
  }

  WriteStep plan_write(const Record& record, std::uint64_t ring_token) {
    std::string name = record_file_name(record.session_id);
    const std::uint64_t generation = ++next_generation_;
    planned_generation_.insert_or_assign(name, generation);
    return WriteStep{record, std::move(name), generation, ring_token};
  }

  void append_end(FileWork& work, std::optional<std::string_view> id, std::string_view end_reason, bool superseded,
                  std::uint64_t now) {
    if (!live_ || (id && *id != live_->session_id)) return;
    Record record = std::move(*live_);
    live_.reset();
    record.ended_unix_ms = std::max(now, record.started_unix_ms);
    record.end_reason = std::string(end_reason);
    record.superseded = superseded;
    if (dir_) {
      // Kept in the ring until its file is written, so readers never miss it.
      const std::uint64_t token = ++next_token_;
      work.steps.push_back(plan_write(record, token));
      ring_.push_back(RingEntry{std::move(record), token});
    } else {
      ring_.push_back(RingEntry{std::move(record), 0});
    }
    work.steps.push_back(PruneStep{now});
  }

  template <class WithStore>
  static void perform_write(const std::filesystem::path& dir, WriteStep& step, WithStore& with_store) {
    bool current = false;
    with_store([&](SessionStore& s) {
      auto it = s.planned_generation_.find(step.file_name);
      current = it != s.planned_generation_.end() && it->second == step.generation;
    });
    // A newer write of the same file is planned: this content would only be
    // replaced by it, so it counts as written.
    bool written = !current;
    if (current) written = write_record(dir, step.record).has_value();
    with_store([&](SessionStore& s) {
      auto it = s.planned_generation_.find(step.file_name);
      if (it != s.planned_generation_.end() && it->second == step.generation) s.planned_generation_.erase(it);
      if (step.ring_token == 0) return;
      for (auto entry = s.ring_.begin(); entry != s.ring_.end(); ++entry) {
        if (entry->token != step.ring_token) continue;
        if (written) {
          s.ring_.erase(entry);
        } else {
          entry->token = 0;
        }
        break;
      }
    });
  }

  struct Triple {
    std::uint64_t started;
    std::uint64_t mono;
    std::string id;
    std::size_t order = 0;
  };

  template <class WithStore>
  static void perform_prune(const std::optional<std::filesystem::path>& dir, std::uint64_t now,
                            WithStore& with_store) {
    std::vector<Triple> triples;
    std::unordered_set<std::string> seen;
    with_store([&](SessionStore& s) {
      // A session live by now (begun after this end was planned) is not a
      // candidate, as at the end itself no session is live.
      if (s.live_) seen.insert(s.live_->session_id);
      for (const auto& entry : s.ring_) {
        if (seen.insert(entry.record.session_id).second) {
          triples.push_back({entry.record.started_unix_ms, entry.record.mono_origin_us, entry.record.session_id, 0});
        }
      }
    });
    if (dir) {
      for (auto& r : load_records<R>(*dir)) {
        if (seen.insert(r.session_id).second) triples.push_back({r.started_unix_ms, r.mono_origin_us, r.session_id, 0});
      }
    }
    for (std::size_t i = 0; i < triples.size(); ++i) triples[i].order = i;
    std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
      if (a.started != b.started) return a.started > b.started;
      if (a.mono != b.mono) return a.mono > b.mono;
      return a.order < b.order;
    });
    const std::uint64_t cutoff = now > KEEP_RECENT_MS ? now - KEEP_RECENT_MS : 0;
    std::unordered_set<std::string> victims;
    for (std::size_t i = 0; i < triples.size(); ++i) {
      if (i >= KEEP_AT_MOST_SESSIONS || (i >= KEEP_NEWEST_SESSIONS && triples[i].started < cutoff)) {
        victims.insert(triples[i].id);
      }
    }
    if (victims.empty()) return;
    with_store([&](SessionStore& s) {
      std::erase_if(s.ring_, [&](const RingEntry& e) { return victims.contains(e.record.session_id); });
    });
    if (dir) {
      std::vector<std::string> names;
      for (const auto& id : victims) names.push_back(record_file_name(id));
      detail::delete_entries_named(*dir, names);
    }
  }

  std::optional<Record> live_;
  std::deque<RingEntry> ring_;
  std::optional<std::filesystem::path> dir_;
  std::uint32_t rows_since_write_ = 0;
  std::uint64_t next_token_ = 0;
  std::uint64_t next_generation_ = 0;
  std::map<std::string, std::uint64_t> planned_generation_;  // file name -> newest planned write
};

// ------------------------------------------------------------------ sections

enum class Reason : std::uint8_t {
  PendingPeerFetch,
  PeerOfflineExpired,
  PeerDeclinedConsent,
  PeerBuildUnsupported,
  RetentionExpired,
  RelayRestarted,
  RelayNotInPath,
  NotMeasuredOnPlatform,
  NotMeasuredOnPath,
  NotReported,
  NotCollected,
  NoSession,
  ReporterNotInSession,
  CollectionFailed,
  OverCapTruncated,
  RejectedByValidation,
  Unknown,
  WithheldPrivacyScope,
};

// "pending_peer_fetch", ..., "withheld_privacy_scope".
std::string_view reason_text(Reason reason) noexcept;

// One explanation of absent or shortened data.
struct Missing {
  std::string path;
  Reason reason = Reason::Unknown;
  std::optional<std::uint64_t> since_unix_ms;
  std::optional<std::uint32_t> dropped_windows;

  // {path, reason, since_unix_ms (or null), dropped_windows (only when set)}
  SectionJson to_json() const;
  friend bool operator==(const Missing&, const Missing&) = default;
};

enum class WindowBasis : std::uint8_t { SessionStartToReport, Last30Min, SessionWhole, NoSession };
std::string_view basis_text(WindowBasis basis) noexcept;

struct ReportWindow {
  std::uint64_t t0_unix_ms = 0;
  std::uint64_t t1_unix_ms = 0;
  WindowBasis basis = WindowBasis::NoSession;

  SectionJson to_json() const;  // {basis, t0_unix_ms, t1_unix_ms}
  friend bool operator==(const ReportWindow&, const ReportWindow&) = default;
};

// The report window for an optional session, given by its start and optional end.
struct SessionTimes {
  std::uint64_t started_unix_ms = 0;
  std::optional<std::uint64_t> ended_unix_ms;
};
ReportWindow report_window(std::uint64_t now, std::optional<SessionTimes> session);

template <SeriesRow R>
struct SectionSpec {
  std::string section;
  std::string producer;
  std::string producer_version;
  std::optional<std::string> producer_build;
  std::string report_id;
  std::optional<std::string> device_id;
  std::uint64_t now = 0;
  std::optional<std::string> wanted_session;
  std::span<const SessionRecord<R>> records;  // newest first
  SectionJson snapshot = SectionJson::object();
  std::vector<Missing> notes;
  std::vector<Missing> column_notes;
  std::vector<std::string> withheld_columns;
  bool full_scope = false;
  std::function<Reason(std::string_view column, const SessionRecord<R>& record)> missing_reason;
  std::function<SectionJson(const SessionRecord<R>& record)> summary;
};

struct BuiltSection {
  std::optional<std::string> session_id;
  ReportWindow window;
  SectionJson section;
  std::uint32_t recent_sessions = 0;
};

// The session a section is about: with a non-empty wanted id the first
// record with it; otherwise the first live record, else the first whose last
// activity is in the future or at most 30 minutes old. Also says why none
// was found (no_session or reporter_not_in_session).
struct Selection {
  std::optional<std::size_t> index;
  Reason reason = Reason::NoSession;
};

template <SeriesRow R>
std::uint64_t last_activity(const SessionRecord<R>& r) {
  if (r.ended_unix_ms) return std::max(r.started_unix_ms, *r.ended_unix_ms);
  if (!r.rows.empty()) return std::max<std::uint64_t>(r.started_unix_ms, r.rows.back().unix_ms);
  return r.started_unix_ms;
}

template <SeriesRow R>
Selection select_session(std::span<const SessionRecord<R>> records, const std::optional<std::string>& wanted,
                         std::uint64_t now) {
  if (wanted && !wanted->empty()) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].session_id == *wanted) return {i, Reason::NoSession};
    }
    return {std::nullopt, Reason::ReporterNotInSession};
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].ended_unix_ms) return {i, Reason::NoSession};
  }
  constexpr std::uint64_t RECENT_MS = 1'800'000;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t last = last_activity(records[i]);
    if (last > now || now - last <= RECENT_MS) return {i, Reason::NoSession};
  }
  return {std::nullopt, Reason::NoSession};
}

namespace detail {

// {"i", "dt_ms", "type"} plus the event's fields, placed against the series'
// window_ms running sums.
SectionJson event_json(const EventRec& event, const SectionJson& series, std::uint64_t series_base);

// The series of the kept rows, column by column; dict entries for text
// columns; notes for withheld and all-null columns.
struct Columns {
  SectionJson series = SectionJson::object();
  SectionJson dict = SectionJson::object();
  std::vector<Missing> notes;
};

template <SeriesRow R>
Columns columnise(const std::vector<const R*>& rows, const SectionSpec<R>& params, const SessionRecord<R>& record) {
  Columns out;
  const auto columns = R::columns();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string column(columns[c]);
    const std::string path = "series." + column;
    if (!params.full_scope &&
        std::find(params.withheld_columns.begin(), params.withheld_columns.end(), column) != params.withheld_columns.end()) {
      out.notes.push_back(Missing{path, Reason::WithheldPrivacyScope, std::nullopt, std::nullopt});
      continue;
    }
    SectionJson cells = SectionJson::array();
    std::vector<std::string_view> dictionary;
    bool all_null = true;
    for (const R* row : rows) {
      const Cell cell = row->cell(c);
      if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
        cells.push_back(*i);
        all_null = false;
      } else if (const auto* b = std::get_if<bool>(&cell.value)) {
        cells.push_back(*b);
        all_null = false;
      } else if (const auto* s = std::get_if<std::string_view>(&cell.value)) {
        auto it = std::find(dictionary.begin(), dictionary.end(), *s);
        if (it == dictionary.end()) {
          dictionary.push_back(*s);
          it = dictionary.end() - 1;
        }
        cells.push_back(static_cast<std::uint64_t>(it - dictionary.begin()));
        all_null = false;
      } else {
        cells.push_back(nullptr);
      }
    }
    if (all_null) {
      const bool explained = std::any_of(params.column_notes.begin(), params.column_notes.end(),
                                         [&](const Missing& m) { return m.path == path; });
      if (!explained) {
        const Reason reason = params.missing_reason ? params.missing_reason(column, record) : Reason::NotCollected;
        out.notes.push_back(Missing{path, reason, std::nullopt, std::nullopt});
      }
    }
    if (!dictionary.empty()) {
      SectionJson words = SectionJson::array();
      for (auto w : dictionary) words.push_back(std::string(w));
      out.dict[column] = std::move(words);
    }
    out.series[column] = std::move(cells);
  }
  return out;
}

// Assembles the section object from the parts every builder computes.
struct SectionParts {
  std::string section;
  std::string producer;
  std::string producer_version;
  std::optional<std::string> producer_build;
  std::string report_id;
  std::optional<std::string> device_id;
  std::uint64_t now = 0;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> mono_origin_us;
  std::uint64_t series_base = 0;
  SectionJson dict = SectionJson::object();
  std::optional<SectionJson> series;
  SectionJson snapshot = SectionJson::object();
  SectionJson events = SectionJson::array();
  SectionJson recent_sessions = SectionJson::array();
  std::vector<Missing> missing;  // caller's notes first, then the builder's
  bool selected = false;
};
SectionJson assemble_section(SectionParts parts);

}  // namespace detail

template <SeriesRow R>
BuiltSection build_section(const SectionSpec<R>& params) {
  constexpr std::uint64_t PAD_MS = 60'000;
  constexpr std::size_t MAX_SECTION_ROWS = 1800;
  constexpr std::size_t MAX_SECTION_EVENTS = 500;

  const Selection selection = select_session(params.records, params.wanted_session, params.now);
  const SessionRecord<R>* chosen = selection.index ? &params.records[*selection.index] : nullptr;
  const ReportWindow window =
      report_window(params.now, chosen ? std::optional<SessionTimes>(SessionTimes{chosen->started_unix_ms,
                                                                                chosen->ended_unix_ms})
                                     : std::nullopt);
  const std::uint64_t lo = window.t0_unix_ms > PAD_MS ? window.t0_unix_ms - PAD_MS : 0;
  const std::uint64_t hi = window.t1_unix_ms > UINT64_MAX - PAD_MS ? UINT64_MAX : window.t1_unix_ms + PAD_MS;

  detail::SectionParts parts;
  parts.section = params.section;
  parts.producer = params.producer;
  parts.producer_version = params.producer_version;
  parts.producer_build = params.producer_build;
  parts.report_id = params.report_id;
  parts.device_id = params.device_id;
  parts.now = params.now;
  parts.snapshot = params.snapshot;
  parts.series_base = window.t0_unix_ms;
  parts.selected = chosen != nullptr;
  std::vector<Missing> notes;

  if (chosen) {
    parts.session_id = chosen->session_id;
    parts.mono_origin_us = chosen->mono_origin_us;

    std::vector<const R*> rows;
    for (const auto& row : chosen->rows) {
      if (row.unix_ms >= lo && row.unix_ms <= hi) rows.push_back(&row);
    }
    std::uint32_t dropped = 0;
    if (rows.size() > MAX_SECTION_ROWS) {
      dropped = sat_u32(rows.size() - MAX_SECTION_ROWS);
      rows.erase(rows.begin(), rows.end() - MAX_SECTION_ROWS);
    }
    if (chosen->newest_evicted_unix_ms && *chosen->newest_evicted_unix_ms >= lo) {
      dropped = sat_u32(std::uint64_t{dropped} + chosen->evicted_rows);
    }
    if (dropped > 0) notes.push_back(Missing{"series", Reason::OverCapTruncated, std::nullopt, dropped});

    if (rows.empty()) {
      notes.push_back(Missing{"series", Reason::NotCollected, std::nullopt, std::nullopt});
    } else {
      const std::uint64_t first = rows.front()->unix_ms;
      const Cell first_window = rows.front()->cell(0);
      std::uint64_t window_ms = 0;
      if (const auto* v = std::get_if<std::int64_t>(&first_window.value); v && *v >= 0) {
        window_ms = static_cast<std::uint64_t>(*v);
      }
      parts.series_base = first > window_ms ? first - window_ms : 0;
      auto columns = detail::columnise(rows, params, *chosen);
      parts.series = std::move(columns.series);
      parts.dict = std::move(columns.dict);
      for (auto& n : columns.notes) notes.push_back(std::move(n));
    }

    std::vector<const EventRec*> events;
    for (const auto& event : chosen->events) {
      if (event.unix_ms >= lo && event.unix_ms <= hi) events.push_back(&event);
    }
    std::uint32_t dropped_events = 0;
    if (events.size() > MAX_SECTION_EVENTS) {
      dropped_events = sat_u32(events.size() - MAX_SECTION_EVENTS);
      events.erase(events.begin(), events.end() - MAX_SECTION_EVENTS);
    }
    if (dropped_events > 0 || chosen->evicted_events > 0) {
      notes.push_back(Missing{"events", Reason::OverCapTruncated, std::nullopt,
                              sat_u32(std::uint64_t{dropped_events} + chosen->evicted_events)});
    }
    const SectionJson empty_series = SectionJson::object();
    for (const EventRec* event : events) {
      parts.events.push_back(detail::event_json(*event, parts.series ? *parts.series : empty_series,
                                                parts.series_base));
    }
    for (const auto& note : params.column_notes) notes.push_back(note);
  } else {
    notes.push_back(Missing{"series", selection.reason, std::nullopt, std::nullopt});
    notes.push_back(Missing{"events", selection.reason, std::nullopt, std::nullopt});
  }

  std::uint32_t recent = 0;
  if (params.full_scope) {
    for (const auto& r : params.records) {
      if (recent >= 2) break;
      if (chosen && (r.session_id == chosen->session_id || r.started_unix_ms > chosen->started_unix_ms)) continue;
      std::uint64_t ended = r.started_unix_ms;
      if (r.ended_unix_ms) {
        ended = *r.ended_unix_ms;
      } else if (!r.rows.empty() && r.rows.back().unix_ms > r.started_unix_ms) {
        ended = r.rows.back().unix_ms;
      }
      SectionJson s = SectionJson::object();
      s["session_id"] = r.session_id;
      s["peer_device_id"] = r.peer_device_id ? SectionJson(*r.peer_device_id) : SectionJson(nullptr);
      s["started_unix_ms"] = r.started_unix_ms;
      s["ended_unix_ms"] = ended;
      s["end_reason"] = r.end_reason ? *r.end_reason : std::string("unknown");
      s["superseded"] = r.superseded;
      s["windows"] = sat_u32(r.rows.size());
      s["summary"] = params.summary ? params.summary(r) : SectionJson(nullptr);
      parts.recent_sessions.push_back(std::move(s));
      ++recent;
    }
  } else {
    notes.push_back(Missing{"recent_sessions", Reason::WithheldPrivacyScope, std::nullopt, std::nullopt});
  }

  parts.missing = params.notes;
  for (auto& n : notes) parts.missing.push_back(std::move(n));

  BuiltSection built;
  built.session_id = parts.session_id;
  built.window = window;
  built.recent_sessions = recent;
  built.section = detail::assemble_section(std::move(parts));
  return built;
}

// Adds `dropped` to the over_cap_truncated note of `path` ("events" or
// "series"), or appends one (a "present" status becomes "partial"). Nothing
// happens without a `missing` array.
void push_truncation(SectionJson& section, std::string_view path, std::uint32_t dropped);

// Shrinks the section until its compact JSON is at most 1 MiB and
// gzip_len of it at most 256 KiB: first the events go, then a tenth of the
// oldest series rows per round. Returns the last compact JSON, which is over
// a cap only when nothing is left to drop.
std::string fit_byte_caps(SectionJson& section, const std::function<std::size_t(std::string_view)>& gzip_len);

// The compact text of a section.
std::string section_text(const SectionJson& section);

// The privacy gate: nothing when the section may leave the process, else the
// first violation.
std::optional<std::string> validate_section(const SectionJson& section);
std::optional<std::string> walk(const SectionJson& value, const std::string& path);

// ------------------------------------------------------------------ the viewer row

// One receive-statistics tick as the viewer session's loop hands it over.
struct ViewerTick {
  struct Owd {
    double min_ms = 0;
    double slope = 0;
    std::uint32_t samples = 0;
  };
  std::optional<Owd> owd;
  std::optional<std::uint32_t> rtt_ms;
  std::optional<std::uint32_t> relay_leg_rtt_ms;
  std::uint64_t unix_ms = 0;
  double window_ms = 0;
  double received_fps = 0;
  double throughput_bps = 0;  // bytes per second
  std::uint64_t skips = 0;
  double jitter_ms = 0;
  double decode_fps = 0;
  double max_gap_ms = 0;
  std::uint64_t bytes_rx = 0;
  std::uint32_t depth = 0;
};

struct ViewerRow {
  std::uint64_t unix_ms = 0;
  std::optional<std::uint32_t> window_ms;
  std::optional<std::uint32_t> received_fps10;
  std::optional<std::uint32_t> throughput_kbps;
  std::optional<std::uint32_t> skips;
  std::optional<std::uint32_t> jitter_ms10;
  std::optional<std::uint32_t> depth;
  std::optional<std::uint32_t> decode_fps10;
  std::optional<std::uint32_t> max_gap_ms;
  std::optional<std::uint32_t> owd_min_ms10;
  std::optional<std::int32_t> owd_slope_x100;
  std::optional<std::uint32_t> owd_samples;
  std::optional<std::int32_t> rtt_ms;
  std::optional<std::int32_t> relay_leg_rtt_ms;
  std::optional<std::uint32_t> bytes_rx_kb;

  static ViewerRow from_tick(const ViewerTick& tick);

  // 38 columns: the 14 members after unix_ms, then 24 this build never fills.
  static std::span<const std::string_view> columns();
  Cell cell(std::size_t index) const;
  RecordJson to_json() const;
  static std::optional<ViewerRow> from_json(const RecordJson& json);

  friend bool operator==(const ViewerRow&, const ViewerRow&) = default;
};

// ------------------------------------------------------------------ connection paths

struct PathAttempt {
  enum class Kind : std::uint8_t { Lan, Relay, Tailscale };
  enum class Outcome : std::uint8_t { Succeeded, Skipped };
  enum class SkipReason : std::uint8_t { NoDirectCandidate, PathPolicyNoTailscale, NoTailnetAddress };

  Kind kind = Kind::Lan;
  Outcome outcome = Outcome::Succeeded;
  std::optional<SkipReason> reason;

  static PathAttempt succeeded(Kind kind) { return {kind, Outcome::Succeeded, std::nullopt}; }
  static PathAttempt skipped(Kind kind, SkipReason reason) { return {kind, Outcome::Skipped, reason}; }

  // "{kind}:{outcome}:{reason}", the reason "none" when absent.
  std::string to_fact() const;
  friend bool operator==(const PathAttempt&, const PathAttempt&) = default;
};

using PathPolicy = corvane_viewer_core::endpoint_plan::PathPolicy;
using EndpointCandidate = corvane_viewer_core::endpoint_plan::EndpointCandidate;

// Attempts for the paths the connection plan skipped.
std::vector<PathAttempt> planned_skip_attempts(PathPolicy policy, bool tailscale_direct_enabled,
                                               std::span<const EndpointCandidate> candidates);
// The session's final attempt list: the staged ones with the used path's
// kind replaced by its success; `policy_attempts` when nothing was staged.
std::vector<PathAttempt> session_path_attempts(std::span<const PathAttempt> staged, PathPolicy policy,
                                               std::string_view transport);
std::vector<PathAttempt> policy_attempts(PathPolicy policy, std::string_view transport);

// The attempts of the connection now being set up (process-wide, own lock).
void stage_path_attempts(std::vector<PathAttempt> attempts);
std::vector<PathAttempt> take_staged_path_attempts();

// ------------------------------------------------------------------ the viewer recorder

class ViewerEvidence {
 public:
  explicit ViewerEvidence(std::optional<std::filesystem::path> dir) : store_(std::move(dir)) {}

  void begin_session(std::string session_id, std::string_view transport, std::uint64_t now_ms,
                     std::uint64_t mono_origin_us);
  void note_tick(const ViewerTick& tick);
  void note_path_attempts(std::optional<std::string_view> session_id, std::span<const PathAttempt> attempts);
  void end_session(std::optional<std::string_view> session_id, std::string_view end_reason, std::uint64_t now_ms);

  // The viewer's evidence section (not yet fitted to the byte caps).
  BuiltSection section(std::string_view version, const std::optional<std::string>& build, std::string_view producer,
                       std::string_view report_id, const std::optional<std::string>& device_id,
                       const std::optional<std::string>& wanted_session, std::uint64_t now, bool full_scope) const;

  SessionStore<ViewerRow>& store() { return store_; }
  const SessionStore<ViewerRow>& store() const { return store_; }

 private:
  SessionStore<ViewerRow> store_;
};

// The one process-wide viewer recorder, built on first use with the folder
// "viewer" under the evidence root when the root is set by then.
class GlobalViewer {
 public:
  class Guard {
   public:
    Guard(std::mutex& mu, ViewerEvidence& evidence) : lock_(mu), evidence_(&evidence) {}
    ViewerEvidence* operator->() const { return evidence_; }
    ViewerEvidence& operator*() const { return *evidence_; }

   private:
    std::unique_lock<std::mutex> lock_;
    ViewerEvidence* evidence_;
  };

  explicit GlobalViewer(std::optional<std::filesystem::path> dir) : evidence_(std::move(dir)) {}
  Guard lock() { return Guard(mu_, evidence_); }

 private:
  std::mutex mu_;
  ViewerEvidence evidence_;
};
GlobalViewer& global_viewer();

// The per-session summary of a viewer record, as recent sessions carry it.
SectionJson viewer_summary(const SessionRecord<ViewerRow>& record);

// The build's processor architecture ("x86_64" on x86-64).
std::string_view build_arch() noexcept;

}  // namespace corvane_viewer_core::evidence
