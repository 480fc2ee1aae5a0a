/*
 * Keeps, for each paired host, a short list of URLs that worked, stored together with the host key
 * they were authenticated under. remember_authenticated adds a URL and load hands the list back,
 * and both first look up the host's current key with active_key, so a cache made under another key
 * is not used. Writes and removals take g_writer; load does not.
 */
#include "corvane_core/trusted_direct.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "corvane_core/base64.h"
#include "corvane_core/hash.h"
#include "corvane_core/rosters.h"
#include "corvane_core/text.h"

namespace corvane_core::trusted_direct {
namespace {

// Held by every write and delete of a cache for its whole run.
std::mutex g_writer;

constexpr std::string_view kFields[] = {"host_id", "host_key", "urls"};

// The stored cache; any failure reads as an empty one.
Cache read_cache(std::string_view host_id) {
  auto text = storage::read_state(storage_key(host_id));
  if (!text) return {};
  auto doc = json::parse(*text, json::DuplicateKeys::Keep);
  Cache cache;
  // A document that fails to parse or lacks a required field is treated like a missing one, so the
  // next successful remember_authenticated replaces it.
  if (!doc || !read_into(*doc, cache)) return {};
  return cache;
}

bool same_key(const std::vector<std::uint8_t>& stored, std::span<const std::uint8_t> key) {
  return std::ranges::equal(stored, key);
}

}  // namespace

// Newest first and without duplicates: remembering b in the list a, b gives b, a. The oldest
// entries fall off the end beyond MAX_URLS.
void Cache::remember(std::string url) {
  std::erase(urls, url);
  urls.insert(urls.begin(), std::move(url));
  if (urls.size() > MAX_URLS) urls.resize(MAX_URLS);
}

std::vector<std::string> Cache::candidates() const {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    if (out.size() == MAX_URLS) break;
    // Stored URLs are checked again on the way out, since read_into does not apply usable to them.
    if (usable(url)) out.push_back(url);
  }
  return out;
}

json::Json cache_to_json(const Cache& cache) {
  json::Json j = json::Json::object();
  j["host_id"] = cache.host_id;
  j["host_key"] = cache.host_key;
  j["urls"] = cache.urls;
  return j;
}

// Fills a local Cache first, so out stays untouched when a field is missing or invalid.
json::Expected<void> read_into(const json::Json& value, Cache& out) {
  Cache c;
  json::RecordReader reader(value, "trusted direct cache", kFields);
  reader.required("host_id", c.host_id);
  reader.required("host_key", c.host_key);
  reader.required("urls", c.urls);
  if (!reader.ok()) return std::unexpected(*reader.error());
  out = std::move(c);
  return {};
}

std::string storage_key(std::string_view host_id) {
  const auto digest = hash::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(host_id.data()), host_id.size()));
  // Hashing gives a name of fixed length, 15 characters plus 64 hex digits, with no character of
  // host_id in it that could upset a path.
  return "trusted-direct-" + text::to_hex(digest);
}

std::optional<std::array<std::uint8_t, 32>> active_key(std::string_view host_id) {
  const auto hosts = storage::load_paired_hosts();
  auto it = std::ranges::find_if(hosts, [&](const storage::PairedClient& r) {
    return r.user_id == host_id && r.status == "active" && !r.blocked;
  });
  if (it == hosts.end()) return std::nullopt;
  // Only the first matching record counts: if its key does not decode to exactly 32 bytes, the
  // host has no active key.
  auto bytes = base64::decode(it->public_key);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::ranges::copy(*bytes, key.begin());
  return key;
}

bool usable(std::string_view url) {
  // The schemes are matched in lower case only, and @ is refused anywhere, which rules out URLs
  // carrying user names or passwords.
  return url.size() >= 5 && url.size() <= MAX_URL_LEN && (url.starts_with("ws://") || url.starts_with("wss://")) &&
         !text::contains_unicode_whitespace(url) && url.find('@') == std::string_view::npos;
}

storage::Result<bool> remember_authenticated(std::string_view host_id, std::span<const std::uint8_t> host_key,
                                             std::string_view url) {
  // The lock spans the read, the change and the write; otherwise two callers could start from the
  // same list and one would lose its URL.
  std::lock_guard lock(g_writer);
  auto active = active_key(host_id);
  if (!active || !std::ranges::equal(*active, host_key)) return false;
  Cache cache = read_cache(host_id);
  if (host_id.empty() || !usable(url)) return false;
  if (cache.host_id != host_id || !same_key(cache.host_key, *active)) {
    // A new or changed key starts an empty list, so URLs learned under the old key are dropped.
    cache = Cache{std::string(host_id), std::vector<std::uint8_t>(active->begin(), active->end()), {}};
  }
  cache.remember(std::string(url));
  auto text = json::dump_compact(cache_to_json(cache));
  if (!text) return std::unexpected(IoError::invalid_data(text.error()));
  if (auto w = storage::write_state(storage_key(host_id), *text); !w) return std::unexpected(w.error());
  return true;
}

std::vector<std::string> load(std::string_view host_id) {
  auto active = active_key(host_id);
  if (!active) return {};
  Cache cache = read_cache(host_id);
  if (cache.host_id != host_id || !same_key(cache.host_key, *active)) return {};
  return cache.candidates();
}

storage::Result<void> remove(std::string_view host_id) {
  std::lock_guard lock(g_writer);
  auto dir = storage::state_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto path = *dir / storage_key(host_id);
  // A file that is already gone counts as removed, so calling this twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "remove " + path.string()));
  }
  return {};
}

}  // namespace corvane_core::trusted_direct
