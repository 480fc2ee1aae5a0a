// The session supervisor: one task per connect attempt that keeps the
// attempt alive once its first live session runs.
//
// It waits for the session's message loop to end and decides from how it
// ended whether to stop quietly, fail with a message for the user or
// reconnect (1, 2, 5 and 10 s apart, on the next candidate of the connect
// plan unless the dropped session had been established); every 10 s of a
// session over a worse path (the relay) it looks for the way back to a LAN
// or Tailscale path and moves the session there. It never runs two sessions
// at once: every rebuild follows the teardown of the previous session.
//
// What the supervisor reaches outside its own state (the build, the spawn,
// the teardown, the streaming clock, the mDNS table, the tailnet reading,
// the direct probe and its sleeps) goes through SupervisorOps; the product
// uses SupervisorOps::real, tests script them on a virtual clock. The viewer
// slot's statics (VIEWER_STARTED, VIEWER_GENERATION, VIEWER_STATUS) and the
// stored settings are read as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_desktop/app.h"
#include "corvane_desktop/connection_diagnostics.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_viewer_core/endpoint_plan.h"
#include "corvane_viewer_core/lan_repromotion.h"
#include "corvane_viewer_core/reconnect.h"

namespace corvane_desktop::viewer_commands {

// Any value but "0" (trimmed, not empty) switches the Tailscale trigger of
// the move back off, for test rigs.
inline constexpr std::string_view DISABLE_TAILNET_REPROMOTION_ENV = "CORVANE_TEST_DISABLE_TAILNET_REPROMOTION";

// The supervisor's constants. The product runs with the defaults; tests
// keep them too and run the waits on a virtual clock.
struct SupervisorTiming {
  // How often a live session is looked at for a move back.
  std::chrono::nanoseconds tick = std::chrono::seconds(10);
  // A drop after at least this much streaming gives the attempts back…
  std::chrono::seconds budget_refresh_streamed{120};
  // …at most this often per connect attempt.
  std::uint32_t max_budget_refreshes = 8;
  // Each trusted direct URL gets this long before a relay retry.
  std::chrono::nanoseconds trusted_probe = corvane_viewer_core::endpoint_plan::PER_URL_PROBE_TIMEOUT;

  // Kept by the pure policies the supervisor uses.
  static constexpr auto RECONNECT_DELAYS = corvane_viewer_core::reconnect::RECONNECT_DELAYS;  // 1, 2, 5, 10 s
  static constexpr std::uint32_t RECONNECT_LIMIT = corvane_viewer_core::reconnect::RECONNECT_TOTAL;  // 4
  static constexpr std::uint64_t MIN_DWELL_SECS = corvane_viewer_core::lan_repromotion::MIN_DWELL_SECS;  // 60
  static constexpr std::uint32_t MAX_MOVES = corvane_viewer_core::lan_repromotion::MAX_REPROMOTIONS;  // 2
  static constexpr std::size_t TRAIL_KEPT = connection_diagnostics::MAX_TRAIL;  // 8
};

// What the supervisor does to the world.
struct SupervisorOps {
  // Ends whatever session is live (teardown_viewer_session).
  std::function<void()> teardown;
  // Builds a session on `url` (none: the relay).
  std::function<std::expected<AssembledSession, std::string>(std::optional<std::string> url)> build;
  // Spawns and commits a built session: its message loop, or none when the
  // slot no longer wants it.
  std::function<boost::asio::awaitable<std::shared_ptr<ConsumerTask>>(AssembledSession session,
                                                                      std::uint64_t generation)>
      spawn;
  // How long the live session has been streaming, none when it is not.
  std::function<std::optional<std::chrono::nanoseconds>()> streaming_for;
  // The LAN URL mDNS discovery holds for a device id.
  std::function<std::optional<std::string>(std::string_view device_id)> lan_url_of;
  // This computer's tailnet (read_tailnet).
  std::function<boost::asio::awaitable<TailnetReading>()> read_tailnet;
  // Probes every candidate at once, each within the limit: the lowest
  // index that answered once every lower one failed, or none.
  std::function<boost::asio::awaitable<std::optional<DirectCandidate>>(std::vector<DirectCandidate> candidates,
                                                                       std::chrono::nanoseconds limit)>
      probe_direct;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;

  // The real functions, for sessions of `app` with the host `host_device_id`.
  static SupervisorOps real(std::shared_ptr<app::App> app, std::string host_device_id);
};

// Whether CORVANE_TEST_DISABLE_TAILNET_REPROMOTION switches the Tailscale
// trigger off: `value` trimmed; none or empty: no; one character: yes
// unless it is "0"; longer: yes.
bool tailnet_repromotion_disabled_by(std::optional<std::string_view> value) noexcept;
// The same for the variable as it is now.
bool tailnet_repromotion_disabled();

struct UpgradeFacts {
  std::optional<std::string> lan_url;
  std::optional<std::string> tailnet_url;
  friend bool operator==(const UpgradeFacts&, const UpgradeFacts&) = default;
};

// The better paths outside the plan for a session on `current`: none unless
// it is the relay and no transport pin is set. Then the LAN URL
// `lan_url_of` knows for the host, and its stored tailnet URL (IPv4 slot,
// else IPv6) when the stored policy allows Tailscale and tailscale-direct
// is on.
UpgradeFacts out_of_plan_upgrade_facts(std::string_view host_device_id, const std::optional<EndpointCandidate>& current,
                                       const std::function<std::optional<std::string>(std::string_view)>& lan_url_of);

// Supervises one connect attempt to its end with `ops` (see the top of this
// file): `plan` is the attempt's whole candidate plan, whose first entry the
// live session `consumer` runs on; `generation` the attempt's
// VIEWER_GENERATION. Ends on a user cancel, a terminal exit, an exhausted
// budget, a newer connect, a disconnect during the backoff or a rebuild the
// slot no longer wanted; never leaves a task behind.
boost::asio::awaitable<void> supervise(std::shared_ptr<app::App> app, SupervisorOps ops, SupervisorTiming timing,
                                       std::string host_device_id, endpoint_plan::Plan plan,
                                       std::shared_ptr<ConsumerTask> consumer, std::uint64_t generation);

// The product's supervisor: supervise() with the real operations and the
// default timing. The connect command spawns it detached.
boost::asio::awaitable<void> run_supervisor(std::shared_ptr<app::App> app, std::string host_device_id,
                                            endpoint_plan::Plan plan, std::shared_ptr<ConsumerTask> consumer,
                                            std::uint64_t generation);

}  // namespace corvane_desktop::viewer_commands
