/*
 * Turns JSON text into ordered documents and back, reads typed fields out of them with readable
 * errors, and replaces stored JSON without losing what could not be read. Parsing feeds events to
 * a builder that can refuse repeated keys and limit depth. RecordReader then takes one object or
 * positional array, finds each field and hands it to a read function, keeping the first error. The
 * store helpers move an unreadable file aside before writing the new text. Failures come back as
 * values, not exceptions.
 */
#include "corvane_core/json.h"
#include "corvane_core/json_indented.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unordered_set>

#include "corvane_core/clock.h"
#include "corvane_core/json_store.h"
#include "corvane_core/logging.h"

namespace corvane_core::json {
namespace {

// Builds the document from the parser's events. Unlike nlohmann's own DOM
// builder it sees every key as it arrives, so it can refuse or keep a
// repeated one. The parser is iterative, so deep nesting costs heap, not stack.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(DuplicateKeys duplicates, std::size_t max_depth) : duplicates_(duplicates), max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& frame = frames_.back();
    // The set gets its own copy of the key before the key is moved into the frame. It belongs to
    // one frame, so the same name in two different objects is no repeat.
    if (duplicates_ == DuplicateKeys::Refuse && !frame.seen.insert(k).second) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    frame.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps an error set by an earlier callback, which names the cause better than the parser's
    // text.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container;
    std::string key;                     // pending key of an object
    std::unordered_set<std::string> seen;  // keys so far (Refuse only)
  };

  // Places a finished value where the innermost container expects it and
  // returns its address there.
  Json* place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    // Holds the pending key as well as the container, so for an object key() must have run just
    // before.
    Frame& frame = frames_.back();
    Json& c = *frame.container;
    if (c.is_array()) {
      c.push_back(std::move(v));
      return &c.back();
    }
    // Appended to the object's underlying vector so that a repeated key
    // stays a second entry instead of overwriting the first.
    auto& entries = static_cast<Json::object_t::Container&>(c.get_ref<Json::object_t&>());
    entries.emplace_back(std::move(frame.key), std::move(v));
    return &entries.back().second;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  // A container stays at its address while open: nothing is added to its
  // parent until it closes.
  bool open(Json&& empty) {
    // Counts the containers already open. With a limit of 2, [[1]] passes and the third bracket of
    // [[[1]]] is refused; with 0 only a bare scalar parses.
    if (frames_.size() >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_);
      return false;
    }
    // The new container is placed in its parent before its own frame is pushed. The other way
    // round it would be placed into itself.
    frames_.push_back(Frame{place(std::move(empty)), {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  DuplicateKeys duplicates_;
  std::size_t max_depth_;
  Json root_;
  std::vector<Frame> frames_;
  std::string error_;
};

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    default: return "an unexpected value";
  }
}

std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + type_name(v) + ", expected " + std::string(expected));
}

// Any integral JSON number as a signed/unsigned pair; floats are refused.
template <class T>
Expected<void> read_integer(const Json& v, T& out, std::string_view expected) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // signed 64-bit maximum would not survive the signed path. For a u8 target 255 is stored, while
  // 256 gives "invalid value: 256, expected u8".
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected("invalid value: " + std::to_string(u) + ", expected " + std::string(expected));
    }
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          s <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(s);
        return {};
      }
    } else {
      // The sign is tested before the cast, since -1 cast to unsigned would become a huge number.
      if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(s);
        return {};
      }
    }
    return std::unexpected("invalid value: " + std::to_string(s) + ", expected " + std::string(expected));
  }
  return wrong_type(v, expected);
}

}  // namespace

Expected<Json> parse(std::string_view text, DuplicateKeys duplicates) {
  // No depth limit: the largest size_t is never reached by the count of open containers.
  return parse(text, duplicates, std::numeric_limits<std::size_t>::max());
}

Expected<Json> parse(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth) {
  DomBuilder builder(duplicates, max_depth);
  bool ok = false;
  try {
    // The last argument makes the parser demand the end of input, so text after the first value is
    // an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {  // allocation failure and the like; the parser reports the rest
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

// Looks only at the object's own keys, not into nested values. Repeats can exist because the
// parser here appends entries instead of overwriting them.
bool has_repeated_keys(const Json& value) {
  if (!value.is_object()) return false;
  const auto& entries = static_cast<const Json::object_t::Container&>(value.get_ref<const Json::object_t&>());
  // At 32 entries this costs at most 496 comparisons, 32 times 31 halved.
  if (entries.size() <= 32) {  // records: a pairwise look costs less than a hash set
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (entries[i].first == entries[j].first) return true;
      }
    }
    return false;
  }
  // Large rows: one sorted copy of the keys instead of a node per key.
  std::vector<std::string_view> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.emplace_back(entry.first);
  // Sorting brings equal keys next to each other, so one pass over neighbours finds a repeat. The
  // views point into the object, which stays unchanged meanwhile.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// The strict handler throws on a string that is not valid UTF-8, and the catch turns that into an
// error instead of writing altered text.
Expected<std::string> dump_compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

Expected<std::string> dump_indented(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

Json f32_value(float value) {
  if (!std::isfinite(value)) return Json(0.0);
  char buf[64];
  auto written = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0.0;
  std::from_chars(buf, written.ptr, d);
  return Json(d);
}

Json optional_text(const std::optional<std::string>& value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

Expected<void> read_into(const Json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

Expected<void> read_into(const Json& v, bool& out) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Expected<void> read_into(const Json& v, std::int64_t& out) { return read_integer(v, out, "i64"); }
Expected<void> read_into(const Json& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Expected<void> read_into(const Json& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Expected<void> read_into(const Json& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Expected<void> read_into(const Json& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }

// Takes integers as well as floats, and rounds to the nearest float precision, so extra digits are
// lost.
Expected<void> read_into(const Json& v, float& out) {
  if (!v.is_number()) return wrong_type(v, "f32");
  out = static_cast<float>(v.get<double>());
  return {};
}

// An explicit null clears the value. A field that is absent does not get here through
// RecordReader, so its destination keeps what it held.
Expected<void> read_into(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return wrong_type(v, "a string or null");
  out = v.get_ref<const std::string&>();
  return {};
}

// Accepts an object, or an array when positional names are given, in which case the names supply
// the order. A wrong shape is recorded in error_ and makes the later field calls do nothing, so
// the constructor itself does not fail.
RecordReader::RecordReader(const Json& value, std::string_view what, std::span<const std::string_view> positional,
                           RepeatedKeys repeated)
    : value_(value), what_(what), positional_(positional) {
  if (value.is_object()) {
    // The cheap test comes first, so the hash set below is built only when a repeat is known to
    // exist and just its name is needed.
    if (has_repeated_keys(value)) {
      if (repeated == RepeatedKeys::RefuseRead) {
        // The repeat is left to find, which reports it only if that very key is asked for. A
        // repeated key that nobody reads is then tolerated.
        repeated_ = true;
      } else {
        std::unordered_set<std::string_view> seen;
        for (const auto& [key, element] : value.items()) {
          (void)element;
          if (!seen.insert(key).second) {
            error_ = duplicate_field(key);
            break;
          }
        }
      }
    }
  } else if (value.is_array() && !positional.empty()) {
    // Only extra values are an error. With two names, three values are refused, while a single
    // value leaves the second field missing.
    if (value.size() > positional.size()) {
      error_ = what_ + ": expected at most " + std::to_string(positional.size()) + " values, found " +
               std::to_string(value.size());
    }
  } else {
    error_ = what_ + ": " + wrong_type(value, positional.empty() ? "an object" : "an object or an array").error();
  }
}

std::string RecordReader::duplicate_field(std::string_view key) const {
  return what_ + ": duplicate field `" + std::string(key) + "`";
}

const Json* RecordReader::find(std::string_view key) {
  if (value_.is_object()) {
    const auto& entries = static_cast<const Json::object_t::Container&>(value_.get_ref<const Json::object_t&>());
    // Has to look through all entries, since a second match may come after the first.
    if (repeated_) {
      const Json* found = nullptr;
      for (const auto& entry : entries) {
        if (entry.first != key) continue;
        if (found != nullptr) {
          error_ = duplicate_field(key);
          return nullptr;
        }
        found = &entry.second;
      }
      return found;
    }
    // Keys are unique here: the first match from where the last field was
    // found is the only one.
    const std::size_t n = entries.size();
    for (std::size_t step = 0; step < n; ++step) {
      // Wraps round to the start: with 4 entries and next_ at 3, step 0 looks at entry 3 and step
      // 1 at 3 + 1 - 4, which is entry 0. Fields read in stored order need one comparison each.
      const std::size_t i = next_ + step < n ? next_ + step : next_ + step - n;
      if (entries[i].first == key) {
        next_ = i + 1;
        return &entries[i].second;
      }
    }
    return nullptr;
  }
  for (std::size_t i = 0; i < positional_.size(); ++i) {
    // The name's place in the list is the index in the array; a shorter array makes the field
    // absent, not wrong.
    if (positional_[i] == key) return i < value_.size() ? &value_[i] : nullptr;
  }
  return nullptr;
}

// The first error sticks: later calls return at once and leave their destinations untouched, so a
// caller can list its fields in a row and look at the error once at the end.
void RecordReader::field(std::string_view key, bool required,
                         const std::function<Expected<void>(const Json&)>& read) {
  if (error_) return;
  const Json* v = find(key);
  // Looked at again because find can record a repeated key, which would otherwise be reported as a
  // missing field.
  if (error_) return;
  if (v == nullptr) {
    if (required) error_ = what_ + ": missing field `" + std::string(key) + "`";
    return;
  }
  // Puts the record and field in front of the cause, as in "item: field `size`: invalid value:
  // 256, expected u8".
  if (auto r = read(*v); !r) error_ = what_ + ": field `" + std::string(key) + "`: " + r.error();
}

// Returns the held lock for one key, creating its mutex on first use. The mutex is not recursive,
// so a thread that already holds a key must not ask for it again.
std::unique_lock<std::mutex> lock_key(std::string_view key) {
  static std::mutex registry_mu;
  // Entries are not removed, and each mutex sits behind a unique_ptr, so its address stays valid
  // after registry_mu is released.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  std::mutex* mu;
  {
    std::lock_guard guard(registry_mu);
    auto it = registry.find(key);
    if (it == registry.end()) it = registry.emplace(std::string(key), std::make_unique<std::mutex>()).first;
    mu = it->second.get();
  }
  // Taken after the registry lock is gone, so waiting for a busy key does not hold up callers of
  // other keys.
  return std::unique_lock<std::mutex>(*mu);
}

namespace detail {

void warn_fresh(std::string_view target, std::string_view message, const std::string& error) {
  logging::warn(target, std::string(message), {{"error", error}});
}

namespace {

// Renames the key's file to "<key>.corrupt-<seconds>" without replacing an
// earlier one (a "-N" suffix is added while the name is taken).
storage::Result<std::filesystem::path> move_aside(const std::filesystem::path& dir, std::string_view key) {
  const auto seconds = clock::unix_now_secs();
  const std::filesystem::path from = dir / std::string(key);
  const std::string base = std::string(key) + ".corrupt-" + std::to_string(seconds);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path to = dir / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    // The kernel tests for the target and renames in one step, so a file that appears in between
    // is not overwritten. With the name "list.corrupt-50" taken, the next tries are
    // "list.corrupt-50-1" and so on up to "-99".
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      (void)::chmod(to.c_str(), 0600);
      return to;
    }
    // Only a taken name is worth another try. A missing source comes back as not found, which
    // write_over relies on.
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno, "move aside " + from.string()));
  }
  return std::unexpected(IoError::from_errno(EEXIST, "move aside " + from.string()));
}

}  // namespace

// Writes the text under the key, moving the present file aside first when the caller says it is
// unreadable. If that move fails, nothing is written and the old content stays where it is.
storage::Result<void> write_over(std::string_view key, std::string_view target, std::string_view text,
                                 bool unreadable) {
  // Comes before the move, because the key becomes part of a file path there.
  if (auto v = storage::validate_state_key(key); !v) return v;
  if (unreadable) {
    auto dir = storage::state_dir();
    if (!dir) return std::unexpected(dir.error());
    auto moved = move_aside(*dir, key);
    if (!moved) {
      // Gone in the meantime: nothing left to keep.
      if (!moved.error().not_found()) return std::unexpected(moved.error());
    } else {
      logging::warn(target, "Unreadable stored list moved aside before saving",
                    {{"key", key}, {"path", moved->string()}});
    }
  }
  return storage::write_state(key, text);
}

// Decides for write_over whether the present content must be kept: yes if it was read but readable
// rejects it, or if reading failed for a reason other than absence. A missing file is simply
// written.
storage::Result<void> replace_stored(std::string_view key, std::string_view target, std::string_view text,
                                     const std::function<bool(std::string_view)>& readable) {
  if (auto v = storage::validate_state_key(key); !v) return v;
  auto current = storage::read_state(key);
  return write_over(key, target, text, current ? !readable(*current) : !current.error().not_found());
}

}  // namespace detail
}  // namespace corvane_core::json
