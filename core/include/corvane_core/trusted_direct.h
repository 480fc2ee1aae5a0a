// The trusted direct-path cache: per paired host, the last few direct
// WebSocket URLs over which that host proved its pinned key. Bound to the
// key: URLs are recorded only with the roster's active key for the host and
// yield nothing once the roster holds another key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_core/storage.h"

namespace corvane_core::trusted_direct {

inline constexpr std::size_t MAX_URLS = 4;
inline constexpr std::size_t MAX_URL_LEN = 2048;

// One host's cache, stored compactly as {"host_id","host_key","urls"}.
struct Cache {
  std::string host_id;
  std::vector<std::uint8_t> host_key;  // the static key that authenticated the URLs
  std::vector<std::string> urls;       // most recent first, at most 4, no two equal

  // Puts the URL first, drops its older copies and keeps the first four.
  void remember(std::string url);
  // The first four usable URLs in stored order.
  std::vector<std::string> candidates() const;

  friend bool operator==(const Cache&, const Cache&) = default;
};

json::Json cache_to_json(const Cache& cache);
// An object with all three keys (others ignored) or a three-element array.
json::Expected<void> read_into(const json::Json& value, Cache& out);

// "trusted-direct-" + SHA-256 of the host id as 64 lower-case hex digits.
std::string storage_key(std::string_view host_id);

// The decoded key of the first roster entry of the host that is exactly
// "active" and not blocked; none when that key is not 32 bytes of Base64.
std::optional<std::array<std::uint8_t, 32>> active_key(std::string_view host_id);

// 5 to 2048 bytes, "ws://" or "wss://", no white space, no "@".
bool usable(std::string_view url);

// Records `url` first in the host's cache when `host_key` is the host's
// active key. False (nothing written) for no active paired host, another
// key, an empty host id or an unusable URL. A cache of another host or key
// starts over. Serialised with `remove` by one process-wide lock.
storage::Result<bool> remember_authenticated(std::string_view host_id, std::span<const std::uint8_t> host_key,
                                             std::string_view url);

// The host's usable URLs, most recent first; empty when the host has no
// active key or the cache was recorded under another one. Never fails.
std::vector<std::string> load(std::string_view host_id);

// Deletes the host's cache; a missing one is success.
storage::Result<void> remove(std::string_view host_id);

}  // namespace corvane_core::trusted_direct
