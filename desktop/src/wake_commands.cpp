// The wake-readiness cache and its commands.
#include "corvane_desktop/wake_commands.h"

#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"
#include "corvane_desktop/host_commands.h"

namespace corvane_desktop::wake_commands {

namespace net = boost::asio;
namespace hr = corvane_host_runtime::host_runtime;
namespace wake = corvane_host_core::wake;

namespace cache {

namespace {

// An empty collector means collect_here(). The clock is never null, because set_clock puts the
// steady clock in place of a null one, so now() can use it unchecked.
struct Seams {
  std::mutex mu;
  Collector collector;
  corvane_core::clock::ClockPtr clock = corvane_core::clock::steady();
};

Seams& seams() {
  static Seams s;
  return s;
}

wake::WakeInfo collect_here() {
  auto readers = hr::default_platform()->wake_readers();
  // Without readers the answer is a default WakeInfo, not an error.
  if (!readers) return {};
  return wake::collect(*readers);
}

wake::WakeInfo run_collector() {
  Collector collector;
  {
    std::lock_guard lock(seams().mu);
    // Copied out so that the collector runs with the lock released: a slow one does not hold up
    // now(), and one that calls set_collector does not deadlock.
    collector = seams().collector;
  }
  return collector ? collector() : collect_here();
}

corvane_core::clock::Instant now() {
  corvane_core::clock::ClockPtr clock;
  {
    std::lock_guard lock(seams().mu);
    clock = seams().clock;
  }
  return clock->now();
}

}  // namespace

void set_collector(Collector collector) {
  std::lock_guard lock(seams().mu);
  seams().collector = std::move(collector);
}

void set_clock(corvane_core::clock::ClockPtr clock) {
  std::lock_guard lock(seams().mu);
  seams().clock = clock ? std::move(clock) : corvane_core::clock::steady();
}

WakeReadiness readiness_of(const wake::WakeInfo& info) {
  WakeReadiness r;
  r.wake_capable = info.wake_capable;
  r.mac = info.mac;
  r.report = info.report;
  r.wired_link = info.wired_link;
  r.magic_packet = info.magic_packet;
  r.checklist = info.checks;
  return r;
}

bool refresh_wake_readiness_for(bool explicit_request) {
  // Held for the whole collection, so collections run one at a time. A second caller waits here,
  // then meets the new last_collection and is normally turned away by the floor. COLLECTING is
  // taken before CACHE.mu; keep that order.
  std::lock_guard collecting(COLLECTING);
  {
    std::lock_guard lock(CACHE.mu);
    if (CACHE.value.last_collection) {
      const auto floor = explicit_request ? EXPLICIT_FLOOR : FLOOR;
      // The cast drops fractions: with a floor of 10 s, 9.9 s counts as 9 and is refused. Before
      // the first collection there is no floor at all.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - *CACHE.value.last_collection);
      if (elapsed < floor) return false;
    }
  }
  // Runs without CACHE.mu, so readers get the previous values meanwhile. If it throws,
  // last_collection stays as it was and the next request may try at once.
  auto info = run_collector();
  auto readiness = readiness_of(info);
  // Read after the collection, so the floor counts from its end, however long it took.
  const auto at = now();
  {
    std::lock_guard lock(CACHE.mu);
    CACHE.value.readiness = std::move(readiness);
    CACHE.value.network_profile_note.reset();
    CACHE.value.last_collection = at;
  }
  return true;
}

std::optional<WakeReadiness> cached_wake_readiness() {
  std::lock_guard lock(CACHE.mu);
  return CACHE.value.readiness;
}

std::optional<std::string> cached_network_profile_note() {
  std::lock_guard lock(CACHE.mu);
  return CACHE.value.network_profile_note;
}

}  // namespace cache

net::awaitable<std::expected<void, std::string>> collect_then_report(bool explicit_request) {
  bool collected = false;
  try {
    // Made before it is awaited: g++ 12 destroys a lambda temporary of a
    // co_await expression twice.
    auto refresh =
        corvane_core::runtime::spawn_blocking([explicit_request] { return cache::refresh_wake_readiness_for(explicit_request); });
    // The collection blocks, so it runs through spawn_blocking, and what it throws surfaces at
    // this await and becomes the error text.
    collected = co_await std::move(refresh);
  } catch (...) {
    co_return std::unexpected(corvane_core::task::describe(std::current_exception()));
  }
  // The UI is told only when the cache changed. A request turned away by the floor still returns
  // success, without a message.
  if (collected) (void)host_commands::send_ui(hr::UiCmd::RefreshWakeInfo{});
  co_return std::expected<void, std::string>{};
}

net::awaitable<std::expected<void, std::string>> refresh_wake_readiness() { return collect_then_report(false); }

net::awaitable<std::expected<void, std::string>> refresh_wake_readiness_now() { return collect_then_report(true); }

}  // namespace corvane_desktop::wake_commands
