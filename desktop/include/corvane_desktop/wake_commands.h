// Whether this machine can be woken over the network, also while hosting is
// off: one process-wide cache of the last collection of the wake facts
// (collecting runs system tools and blocks), refreshed at most once per
// floor, read by the host status. A refresh that really collected tells a
// running host runtime to send its own wake information again.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_host_core/wake.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::wake_commands {

using corvane_host_runtime::host_runtime::WakeReadiness;

namespace cache {

struct Cached {
  std::optional<WakeReadiness> readiness;
  std::optional<std::string> network_profile_note;
  std::optional<std::chrono::steady_clock::time_point> last_collection;
};

struct CacheCell {
  std::mutex mu;
  Cached value;
};

// The last collection; empty until the first.
inline CacheCell CACHE;
// Held for a whole refresh, the collection included, so collections never
// overlap. Taken before CACHE, never after.
inline std::mutex COLLECTING;

// The floors, from the end of the previous collection, compared in whole
// seconds.
inline constexpr std::chrono::seconds EXPLICIT_FLOOR{2};
inline constexpr std::chrono::seconds FLOOR{10};

using Collector = std::function<corvane_host_core::wake::WakeInfo()>;
// What refreshes collect with and measure time by: the host platform's wake
// readers and the steady clock unless replaced (nullptr restores them).
void set_collector(Collector collector);
void set_clock(corvane_core::clock::ClockPtr clock);

// The readiness part of the facts.
WakeReadiness readiness_of(const corvane_host_core::wake::WakeInfo& info);

// Collects unless the last collection is younger than the floor (2 s for an
// explicit request, else 10 s); whether it collected. Blocks for the whole
// collection, and behind a refresh that runs already. The cache's lock is
// not held while collecting.
bool refresh_wake_readiness_for(bool explicit_request);

// Copies of the cached values, under the cache's lock. The note is never
// set, so it is always empty.
std::optional<WakeReadiness> cached_wake_readiness();
std::optional<std::string> cached_network_profile_note();

}  // namespace cache

// The refresh on the shared runtime's blocking pool; after a real
// collection, RefreshWakeInfo to a running host (its refusal ignored).
// Nothing, or the blocking job's failure.
boost::asio::awaitable<std::expected<void, std::string>> collect_then_report(bool explicit_request);

// The two commands: a refresh within the 10 s floor, and one the user asked
// for (2 s).
boost::asio::awaitable<std::expected<void, std::string>> refresh_wake_readiness();
boost::asio::awaitable<std::expected<void, std::string>> refresh_wake_readiness_now();

}  // namespace corvane_desktop::wake_commands
