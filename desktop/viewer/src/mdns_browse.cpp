/*
 * Keeps a table of LAN URLs by device id, fed by an mDNS browse on a background thread. start()
 * opens the browse and spawns the thread; browse_loop passes each event to handle_event, which
 * updates the thread's own BrowseState and then the shared Discovered table. Other threads read
 * that table through discovered_lan_url_for, under the table's mutex. BrowseState remembers which
 * service names stand for which device, so a device announced under two names survives the loss of
 * one.
 */
#include "corvane_desktop/mdns_browse.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "corvane_core/clock.h"
#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread.h"
#include "corvane_platform_linux/mdns.h"

namespace corvane_desktop::mdns_browse {

namespace logging = corvane_core::logging;
namespace pm = corvane_core::platform::mdns;

namespace {

std::mutex g_discovered_mu;
std::shared_ptr<Discovered> g_discovered;

// BROWSE_HANDLE: the daemon the browse runs on, held for the life of the process.
struct BrowseHandle {
  std::shared_ptr<pm::MdnsDaemon> daemon;
};
std::mutex g_browse_handle_mu;
std::optional<BrowseHandle> g_browse_handle;

// Announcements come from the network at any rate, so the warning about a full table is rate
// limited to keep them from flooding the log.
logging::RateLimitedLog g_table_full_log;

// The browse thread and its stop: stopped and joined when this object goes
// at exit, before the objects the browse writes (made before it) are
// destroyed.
struct BrowseThread {
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~BrowseThread() {
    // The flag must be set before the join, otherwise the join would wait for a loop that has no
    // reason to end.
    stopping.store(true);
    if (thread.joinable()) thread.join();
  }
};
BrowseThread& browse_thread() {
  // Built on first use, which start() makes after the file's globals exist. Statics are destroyed
  // in reverse order, so the thread is joined while those globals are still alive.
  static BrowseThread browse;
  return browse;
}

// How long the browse waits for an event before it looks at its stop.
constexpr auto STOP_POLL = std::chrono::milliseconds(100);

void browse_loop(pm::BrowseEvents events, std::shared_ptr<Discovered> table, const std::atomic<bool>& stopping) {
  BrowseState state;
  for (;;) {
    auto event = events.recv_timeout(STOP_POLL);
    // A timeout only means that no event came, so the loop goes on unless it was told to stop. Any
    // other error means the event channel is finished and ends the loop.
    if (!event && event.error() == corvane_core::channel::RecvError::Timeout) {
      if (stopping.load()) return;  // the process is ending
      continue;
    }
    if (!event) break;
    handle_event(state, *table, *event);
  }
  logging::info(LOG_TARGET, "[CV-VIEW] mDNS browse thread exited (daemon shut down)");
}

}  // namespace

std::shared_ptr<Discovered> discovered() {
  std::lock_guard lock(g_discovered_mu);
  // Created on first request and then shared, so the browse thread and the readers hold the same
  // table whichever of them asks first.
  if (!g_discovered) g_discovered = std::make_shared<Discovered>();
  return g_discovered;
}

std::optional<std::string> discovered_lan_url_for(std::string_view device_id) {
  auto table = discovered();
  std::lock_guard lock(table->mu);
  auto it = table->urls.find(device_id);
  if (it == table->urls.end()) return std::nullopt;
  // The URL is returned as a copy, because the browse thread may replace or erase the entry as
  // soon as the lock is released.
  return it->second;
}

bool BrowseState::resolved(const std::string& fullname, const std::string& device_id, const std::string& url) {
  auto name = names_.find(fullname);
  // Both limits are tested before anything changes, so a refused announcement leaves the state as
  // it was. A known name or device still passes its own test when the maps are full, which lets a
  // host that is already listed update its URL.
  if (name == names_.end() && names_.size() >= MAX_ENTRIES) return false;
  if (!urls_.contains(device_id) && urls_.size() >= MAX_ENTRIES) return false;
  if (name != names_.end() && name->second.device_id != device_id) {
    // The name now stands for another device: the old one loses it.
    const std::string old = name->second.device_id;
    // The old device id was copied first because this erase destroys the entry it came from. The
    // old device's URL is then dropped only if no other name still stands for it.
    names_.erase(name);
    bool still_named = false;
    for (const auto& [n, v] : names_) still_named = still_named || v.device_id == old;
    if (!still_named) urls_.erase(old);
  }
  names_.insert_or_assign(fullname, Name{device_id, url});
  urls_.insert_or_assign(device_id, url);
  return true;
}

std::optional<BrowseState::Removal> BrowseState::removed(const std::string& fullname) {
  auto name = names_.find(fullname);
  if (name == names_.end()) return std::nullopt;
  const std::string device = name->second.device_id;
  names_.erase(name);
  // Another name for the same device takes over and its URL becomes the device's. With names A and
  // B for one device, removing A returns B's URL; removing B afterwards returns no URL and the
  // device is gone.
  for (const auto& [n, v] : names_) {
    if (v.device_id == device) {
      urls_.insert_or_assign(device, v.url);
      return Removal{device, v.url};
    }
  }
  urls_.erase(device);
  return Removal{device, std::nullopt};
}

std::optional<std::string> BrowseState::url_of(std::string_view device_id) const {
  auto it = urls_.find(device_id);
  if (it == urls_.end()) return std::nullopt;
  return it->second;
}

void handle_event(BrowseState& state, Discovered& table, const pm::BrowseEvent& event) {
  if (const auto* r = std::get_if<pm::ServiceResolved>(&event)) {
    const auto device = r->txt_value("d");
    // Without a device id there is no key to store the URL under, so the announcement is ignored.
    if (!device || device->empty()) return;
    const corvane_core::ip::Address* v4 = nullptr;
    for (const auto& a : r->addresses) {
      if (a.is_v4()) {
        v4 = &a;
        break;
      }
    }
    // The URL is built from the first IPv4 address in the list; a host that announces only IPv6 is
    // not recorded.
    if (v4 == nullptr) return;
    const std::string url = "ws://" + v4->to_string() + ":" + std::to_string(r->port) + "/ws";
    if (!state.resolved(r->fullname, *device, url)) {
      g_table_full_log.log(corvane_core::clock::steady()->now(), logging::Level::Warn, LOG_TARGET,
                           "[CV-VIEW] mDNS table full \u2014 announcement dropped",
                           {{"fullname", r->fullname}, {"limit", MAX_ENTRIES}});
      return;
    }
    logging::info(LOG_TARGET, "[CV-VIEW] mDNS host resolved", {{"fullname", r->fullname}, {"device", *device}, {"url", url}});
    // Only the shared table needs the lock, so it is taken just for the write and readers do not
    // wait for the logging above.
    std::lock_guard lock(table.mu);
    table.urls.insert_or_assign(*device, url);
    return;
  }
  if (const auto* gone = std::get_if<pm::ServiceRemoved>(&event)) {
    auto removal = state.removed(gone->fullname);
    // A removal without a remaining URL means the last name of the device went, so its entry goes
    // too. Otherwise the entry is kept, and below it is set to the URL of a name that still
    // stands.
    if (removal && !removal->remaining_url) {
      std::lock_guard lock(table.mu);
      table.urls.erase(removal->device_id);
      return;
    }
    logging::info(LOG_TARGET,
                  "[CV-VIEW] mDNS name removed; device kept (another name still maps to it, or never resolved)",
                  {{"fullname", gone->fullname}});
    if (removal) {
      std::lock_guard lock(table.mu);
      table.urls.insert_or_assign(removal->device_id, *removal->remaining_url);
    }
  }
}

void start() {
  if (corvane_core::env::text(DISABLE_ENV)) {
    logging::warn(LOG_TARGET,
                  "[CV-VIEW] mDNS viewer browse DISABLED via CORVANE_TEST_DISABLE_MDNS_BROWSE (test seam)");
    return;
  }
  // Held for the whole start, so two calls at once cannot both find the handle empty and start two
  // browses.
  std::lock_guard lock(g_browse_handle_mu);
  if (g_browse_handle) return;
  auto fail = [](const std::string& error) {
    logging::warn(LOG_TARGET,
                  "[CV-VIEW] mDNS viewer browse failed to start \u2014 LAN auto-discovery off (stored lan_url / relay "
                  "unaffected)",
                  {{"error", error}});
  };
  auto daemon = corvane_platform_linux::mdns::shared_daemon();
  if (!daemon) return fail(daemon.error());
  auto events = (*daemon)->browse(SERVICE_TYPE);
  if (!events) return fail(events.error());
  auto& browse = browse_thread();
  // The thread owns the event receiver and a share of the table. It borrows the stop flag by
  // reference, which is valid because the flag's owner joins the thread before it is destroyed.
  auto thread = corvane_core::thread::spawn(std::string(THREAD_NAME),
                                            [events = std::move(*events), cache = discovered(), &browse]() mutable {
                                              browse_loop(std::move(events), cache, browse.stopping);
                                            });
  if (!thread) return fail("spawn browse thread: " + thread.error());
  browse.thread = std::move(*thread);
  logging::info(LOG_TARGET, "[CV-VIEW] mDNS viewer browse started", {{"service", SERVICE_TYPE}});
  // Stored last, after every step that can fail, so a failed start leaves the handle empty and a
  // later call tries again.
  g_browse_handle = BrowseHandle{std::move(*daemon)};
}

}  // namespace corvane_desktop::mdns_browse
