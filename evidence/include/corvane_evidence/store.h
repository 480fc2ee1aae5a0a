// The evidence store of one role: the live record, the ended records that
// could not be written yet, and the role's folder of `session-<id>.json`
// files, pruned to the 10 newest sessions plus those of the last 24 hours,
// at most 32. Also the process-wide evidence root the roles' folders are in.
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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/error.h"
#include "corvane_core/files.h"
#include "corvane_core/json.h"
#include "corvane_evidence/record.h"

namespace corvane_evidence {

// The outcome of a file write: nothing, or the error of the step that failed.
using WriteResult = std::expected<void, corvane_core::IoError>;

inline constexpr std::uint32_t ROWS_PER_REWRITE = 60;
inline constexpr std::size_t KEEP_NEWEST_SESSIONS = 10;
inline constexpr std::size_t KEEP_AT_MOST_SESSIONS = 32;
inline constexpr std::uint64_t KEEP_RECENT_MS = 86'400'000;

// ------------------------------------------------------------------ the evidence root

// The process-wide evidence root, set once: the first call wins.
void configure_evidence_root(std::filesystem::path path);
std::optional<std::filesystem::path> evidence_root();

// ------------------------------------------------------------------ files

namespace detail {

// Creates the folder and its missing parents (0700), then replaces
// <file_name> through "<file_name>.tmp" (files::replace_file).
WriteResult write_file_replacing(const std::filesystem::path& dir, const std::string& file_name,
                                 std::string_view bytes);
// Names of the folder's entries that are valid UTF-8, begin with "session-"
// and end with ".json", in listing order; empty when it cannot be listed.
std::vector<std::string> list_record_file_names(const std::filesystem::path& dir);
// Deletes every entry whose (valid UTF-8) name is among `names`; errors ignored.
void delete_entries_named(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace detail

// Writes the record's file; the error of the folder creation, the write or the rename.
template <SeriesRow R>
WriteResult write_record(const std::filesystem::path& dir, const SessionRecord<R>& record) {
  auto text = corvane_core::json::dump_compact(record.to_json());
  if (!text) return std::unexpected(corvane_core::IoError::invalid_data(text.error()));
  return detail::write_file_replacing(dir, record_file_name(record.session_id), *text);
}

// Every readable record file of the folder with the file's name, in listing order.
template <SeriesRow R>
std::vector<std::pair<std::string, SessionRecord<R>>> load_named_records(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, SessionRecord<R>>> out;
  for (auto& name : detail::list_record_file_names(dir)) {
    auto bytes = corvane_core::files::read_whole_file(dir / name);
    if (!bytes) continue;
    if (auto record = SessionRecord<R>::from_file_bytes(*bytes)) out.emplace_back(std::move(name), std::move(*record));
  }
  return out;
}

// Every readable record file of the folder, in listing order.
template <SeriesRow R>
std::vector<SessionRecord<R>> load_records(const std::filesystem::path& dir) {
  std::vector<SessionRecord<R>> out;
  for (auto& [name, record] : load_named_records<R>(dir)) out.push_back(std::move(record));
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
    // The files the records were read from: an id's file normally has the
    // record_file_name of the id, but one written under an older naming
    // rule may not, and it goes with its record too.
    std::map<std::string, std::vector<std::string>> files_of;
    if (dir) {
      for (auto& [name, r] : load_named_records<R>(*dir)) {
        if (seen.insert(r.session_id).second) triples.push_back({r.started_unix_ms, r.mono_origin_us, r.session_id, 0});
        files_of[r.session_id].push_back(std::move(name));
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
      for (const auto& id : victims) {
        names.push_back(record_file_name(id));
        if (auto it = files_of.find(id); it != files_of.end()) names.insert(names.end(), it->second.begin(), it->second.end());
      }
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

}  // namespace corvane_evidence
