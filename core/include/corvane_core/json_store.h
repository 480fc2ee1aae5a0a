// Stored JSON lists (rosters, session history, device profiles), on the
// values and codecs of json.h.
//
// `StoredList<T>` names a state key, its log target and its
// "starting fresh" warning. `load` reads a list (one bad record makes the
// whole list read as empty, with the warning); `save` writes it whole;
// `update` is a load-change-save under the key's process-wide lock. Before
// a save replaces a file that does not read as a valid list, the file is
// moved aside as "<key>.corrupt-<unix seconds>" (mode 0600), so a damaged
// roster is never silently erased.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_core/storage.h"

namespace corvane_core::json {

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
