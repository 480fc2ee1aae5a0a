// The one JSON reader and writer of the libraries.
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
// The stored JSON lists built on these are in json_store.h.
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
// The same, refusing a document whose arrays and objects nest deeper than
// `max_depth` ("nesting deeper than <max_depth>"): what a reader, a copy or
// a writer of the value does by recursion then stays within the stack.
Expected<Json> parse(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth);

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

}  // namespace corvane_core::json
