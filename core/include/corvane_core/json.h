// The one JSON reader and writer of the libraries, and the mechanics of the
// stored JSON lists (rosters, session history, device profiles).
//
// Reading: `parse` takes one document (only white space may follow it) and
// either refuses a key repeated in any object, or keeps repeated keys so that
// the record readers can refuse them record by record while map readers let
// the last value win. Records are read field by field with `RecordReader`:
// unknown keys are skipped, missing ones keep the record's defaults, and a
// repeated key refuses the record (any repeated key, or only one that is read:
// `RepeatedKeys`).
//
// Writing: records are built as `Json` objects in their declared key order
// and written compactly with `dump_compact`.
//
// Stored lists: `StoredList<T>` names a state key, its log target and its
// "starting fresh" warning. `load` reads a list (one bad record makes the
// whole list read as empty, with the warning); `save` writes it whole;
// `update` is a load-change-save under the key's process-wide lock. Before
// a save replaces a file that does not read as a valid list, the file is
// moved aside as "<key>.corrupt-<unix seconds>" (mode 0600), so a damaged
// roster is never silently erased.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_core/storage.h"

namespace corvane_core::json {

// Objects keep their keys in insertion order, so a record is written in the
// order its fields are set.
using Json = nlohmann::ordered_json;

template <class T>
using Expected = std::expected<T, std::string>;

enum class DuplicateKeys {
  Refuse,  // a key repeated in any object fails the parse
  Keep,    // repeated keys stay in their object in reading order; `find` sees the first
};

// Parses one JSON document. Never throws; the error is the parser's message.
// A document parsed with Keep may hold repeated keys: read it with the
// readers below and never write it back as it is.
Expected<Json> parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse);

// Whether an object holds some key more than once (false for non-objects).
bool has_repeated_keys(const Json& value);

// Compact text (no white space between tokens, non-ASCII written as UTF-8).
// Fails with the writer's message when a string is not valid UTF-8.
Expected<std::string> dump_compact(const Json& value);

// A 32-bit float as the JSON number of its shortest decimal form (29.97f is
// written 29.97, not 29.969999313354492). Non-finite values are written as 0:
// JSON has no form for them, and a null would make the record unreadable.
Json f32_value(float value);

// An optional text as a string or null.
Json optional_text(const std::optional<std::string>& value);

// --- Value readers. Each reads one JSON value into `out` or fails with a
// short reason; integers must be integral JSON numbers within range.
Expected<void> read_into(const Json& v, std::string& out);
Expected<void> read_into(const Json& v, bool& out);
Expected<void> read_into(const Json& v, std::int64_t& out);
Expected<void> read_into(const Json& v, std::uint64_t& out);
Expected<void> read_into(const Json& v, std::uint32_t& out);
Expected<void> read_into(const Json& v, std::int32_t& out);
Expected<void> read_into(const Json& v, std::uint8_t& out);
Expected<void> read_into(const Json& v, float& out);
// null reads as absent.
Expected<void> read_into(const Json& v, std::optional<std::string>& out);

// An array whose every element reads as T.
template <class T>
Expected<void> read_into(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(std::string("expected an array"));
  std::vector<T> items;
  items.reserve(v.size());
  std::size_t index = 0;
  for (const auto& element : v) {
    T item{};
    if (auto r = read_into(element, item); !r) {
      return std::unexpected("at index " + std::to_string(index) + ": " + r.error());
    }
    items.push_back(std::move(item));
    ++index;
  }
  out = std::move(items);
  return {};
}

// An object used as a map: for a key given twice the last value wins.
template <class T>
Expected<void> read_into(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return std::unexpected(std::string("expected an object"));
  std::map<std::string, T> entries;
  for (const auto& [key, element] : v.items()) {
    T item{};
    if (auto r = read_into(element, item); !r) return std::unexpected("at key \"" + key + "\": " + r.error());
    entries.insert_or_assign(key, std::move(item));
  }
  out = std::move(entries);
  return {};
}

// Any other optional value: null reads as absent, anything else as T.
template <class T>
Expected<void> read_into(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_into(v, value); !r) return r;
  out = std::move(value);
  return {};
}

// What a record reader does with a key its object holds more than once.
enum class RepeatedKeys {
  // Refuses the record whichever key it is, read or not, before any field
  // is read: "<what>: duplicate field `<key>`" for the first repeat.
  RefuseAny,
  // Refuses the record when a repeated key is read as a field (the same
  // text, at that field); repeated keys that are never read are skipped
  // like any other unknown key.
  RefuseRead,
};

// Reads one record: a JSON object whose keys may come in any order (unknown
// ones skipped, repeated ones refused as `repeated` says), or, when
// `positional` names the fields, also an array of at most that many values
// in that order. The first failure is kept and later calls do nothing.
//
//   RecordReader r(value, "paired record");
//   r.required("user_id", rec.user_id);
//   r.optional("name", rec.name);      // missing: rec.name keeps its default
//   if (!r.ok()) return std::unexpected(*r.error());
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view what, std::span<const std::string_view> positional = {},
               RepeatedKeys repeated = RepeatedKeys::RefuseAny);
  RecordReader(const Json& value, std::string_view what, RepeatedKeys repeated)
      : RecordReader(value, what, {}, repeated) {}

  template <class T>
  void required(std::string_view key, T& out) {
    field(key, true, [&](const Json& v) { return read_into(v, out); });
  }
  template <class T>
  void optional(std::string_view key, T& out) {
    field(key, false, [&](const Json& v) { return read_into(v, out); });
  }
  // `read(const Json&) -> Expected<void>` for fields with rules of their own.
  void field(std::string_view key, bool required, const std::function<Expected<void>(const Json&)>& read);

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The field's value, or nullptr when absent; sets the error for a
  // repeated key read under RefuseRead.
  const Json* find(std::string_view key);
  std::string duplicate_field(std::string_view key) const;

  const Json& value_;
  std::string what_;
  std::span<const std::string_view> positional_;
  bool repeated_ = false;  // the object holds some key twice (RefuseRead only)
  std::size_t next_ = 0;   // where the next key is looked for first: fields are mostly read in order
  std::optional<std::string> error_;
};

// --- Stored JSON lists.

template <class T>
struct StoredList {
  std::string_view key;            // state key, e.g. "paired-hosts"
  std::string_view log_target;     // e.g. "corvane_core::storage"
  std::string_view fresh_warning;  // e.g. "Failed to deserialize paired hosts, starting fresh"
  Expected<void> (*decode)(const Json& value, T& out);
  Json (*encode)(const T& item);
};

// The process-wide lock of one state key. Every read-modify-write of a
// stored list holds it from the load to the save; locks of different keys
// are independent.
std::unique_lock<std::mutex> lock_key(std::string_view key);

namespace detail {
void warn_fresh(std::string_view target, std::string_view message, const std::string& error);
// Writes `text` under `key`, first moving a present file aside when
// `unreadable`. Caller holds the key's lock.
storage::Result<void> write_over(std::string_view key, std::string_view target, std::string_view text,
                                 bool unreadable);
// The same for a caller that has not looked at the file: a present file for
// which `readable` is false, or that cannot be read at all, is moved aside.
storage::Result<void> replace_stored(std::string_view key, std::string_view target, std::string_view text,
                                     const std::function<bool(std::string_view)>& readable);
}  // namespace detail

// A whole list from its text: one JSON array of records, only white space after it.
template <class T>
Expected<std::vector<T>> parse_list(const StoredList<T>& list, std::string_view text) {
  auto doc = parse(text, DuplicateKeys::Keep);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return std::unexpected(std::string("expected an array of records"));
  std::vector<T> items;
  items.reserve(doc->size());
  std::size_t index = 0;
  for (const auto& element : *doc) {
    T item{};
    if (auto r = list.decode(element, item); !r) {
      return std::unexpected("record " + std::to_string(index) + ": " + r.error());
    }
    items.push_back(std::move(item));
    ++index;
  }
  return items;
}

template <class T>
Expected<std::string> list_to_text(const StoredList<T>& list, std::span<const T> items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(list.encode(item));
  return dump_compact(array);
}

namespace detail {
// What a load found: the records, and whether a file is there that does not
// read as a list (which a save must keep aside first).
template <class T>
struct Loaded {
  std::vector<T> items;
  bool unreadable = false;
};

template <class T>
Loaded<T> load_checked(const StoredList<T>& list) {
  auto text = storage::read_state(list.key);
  if (!text) return {{}, !text.error().not_found()};
  auto items = parse_list(list, *text);
  if (!items) {
    warn_fresh(list.log_target, list.fresh_warning, items.error());
    return {{}, true};
  }
  return {std::move(*items), false};
}

// Writes the list. Unless the caller loaded the file under the same lock
// and says what it found, the present file is checked first.
template <class T>
storage::Result<void> save_locked(const StoredList<T>& list, std::span<const T> items,
                                  std::optional<bool> known_unreadable = std::nullopt) {
  auto text = list_to_text(list, items);
  if (!text) return std::unexpected(IoError::invalid_data(text.error()));
  if (known_unreadable) return write_over(list.key, list.log_target, *text, *known_unreadable);
  return replace_stored(list.key, list.log_target, *text,
                        [&list](std::string_view current) { return parse_list(list, current).has_value(); });
}
}  // namespace detail

// Never fails: a missing or unreadable file gives an empty list silently, a
// file that does not parse gives an empty list and the warning.
template <class T>
std::vector<T> load(const StoredList<T>& list) {
  return detail::load_checked(list).items;
}

// Writes the whole list, replacing what the file holds.
template <class T>
storage::Result<void> save(const StoredList<T>& list, std::span<const T> items) {
  auto lock = lock_key(list.key);
  return detail::save_locked(list, items);
}

// Load, change, save under the key's lock. `change(std::vector<T>&)` returns
// whether the list is to be saved; it must not itself load or save the same
// key (the lock is not re-entrant). Gives whether it was saved, or the error.
template <class T, class Change>
storage::Result<bool> update(const StoredList<T>& list, Change&& change) {
  auto lock = lock_key(list.key);
  auto loaded = detail::load_checked(list);
  if (!change(loaded.items)) return false;
  if (auto r = detail::save_locked(list, std::span<const T>(loaded.items), loaded.unreadable); !r) {
    return std::unexpected(r.error());
  }
  return true;
}

}  // namespace corvane_core::json
