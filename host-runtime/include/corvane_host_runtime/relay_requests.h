// The relay's side requests as the running host answers them: its wake
// information and host inventory (sent again only when they changed, where
// asked), Wake-on-LAN forwards for another machine, update pushes, evidence
// requests for a problem report, and the connection summary after a relayed
// session. Part of the host_runtime module (relay_requests.cpp). The uploads
// and the sends run as short detached jobs; nothing here answers the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_host_core/host_platform.h"
#include "corvane_host_core/io/relay.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_proto/host_info.h"

namespace corvane_host_runtime::host_runtime {

// ---------------------------------------------------------------- wake information and inventory

// The encoded frame last reported, for the process's life.
struct LastReport {
  std::mutex mu;
  std::optional<std::vector<std::uint8_t>> frame;
};
inline LastReport LAST_WAKE_INFO;
inline LastReport LAST_HOST_INVENTORY;

// Under the report's lock: Unchanged without sending when `dedupe` and the
// stored frame equals `frame`; otherwise sends it with `send` and, when the
// send queued it, stores it as the last report (a frame the relay client
// did not take is no report).
enum class ReportOutcome : std::uint8_t { Sent, Unchanged, NotQueued };
ReportOutcome record_report_frame(LastReport& last, const std::vector<std::uint8_t>& frame, bool dedupe,
                                  const std::function<bool(std::vector<std::uint8_t>)>& send);

// Collects the wake facts and the inventory on the blocking pool, puts the
// wake readiness into the status and sends WAKE_INFO and HOST_INVENTORY to
// the relay (each skipped when `dedupe` and unchanged).
boost::asio::awaitable<void> send_wake_info_inner(corvane_host_core::transport::relay::RelayClient relay, bool dedupe,
                                                  std::shared_ptr<corvane_host_core::host_platform::HostPlatform> platform);
// Starts send_wake_info_inner detached on `executor`.
void spawn_wake_info(const boost::asio::any_io_executor& executor,
                     corvane_host_core::transport::relay::RelayClient relay, bool dedupe,
                     std::shared_ptr<corvane_host_core::host_platform::HostPlatform> platform);

// ---------------------------------------------------------------- Wake-on-LAN forwarding

// The last four characters of the MAC without its separators (all of it
// when shorter).
std::string mac_suffix(std::string_view mac);

// Forwards allowed: one per MAC per 10 s, six per minute in all. A relay
// could otherwise make this host broadcast without end.
class WolForwardLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // True (and counted) when a forward for `mac` may go at `now`.
  bool admit(std::string_view mac, Instant now);

 private:
  std::map<std::string, Instant, std::less<>> last_by_mac_;
  std::deque<Instant> recent_;
};

// The send of one forward: three rounds of (the own subnet's broadcast when
// known, failures ignored; 255.255.255.255, a failure ends it), port 9, with
// `pause` (100 ms) after the first two. Logs the outcome. Blocks.
void run_wol_forward(corvane_host_core::traits::WolSender& sender, std::optional<std::uint32_t> subnet_broadcast,
                     std::span<const std::uint8_t> packet, std::string_view target, std::string_view suffix,
                     const std::function<void()>& pause);

// ---------------------------------------------------------------- update pushes

// The push's version and countdown, at the loop turn's `now`.
using UpdatePushHandler =
    std::function<void(std::string version, std::uint32_t countdown_s, std::chrono::steady_clock::time_point now)>;

// The process's updater, installed once by the desktop; a second handler
// is dropped with a warning.
void set_update_push_handler(UpdatePushHandler handler);
bool update_push_handler_installed();
// Calls the installed handler (nothing without one).
void call_update_push_handler(std::string version, std::uint32_t countdown_s,
                              std::chrono::steady_clock::time_point now);

struct UpdateRoute {
  struct Route {
    std::uint32_t countdown_s = 0;
    friend bool operator==(const Route&, const Route&) = default;
  };
  struct Ignore {
    std::string reason;
    friend bool operator==(const Ignore&, const Ignore&) = default;
  };
  struct Park {
    friend bool operator==(const Park&, const Park&) = default;
  };
  std::variant<Route, Ignore, Park> value;
  friend bool operator==(const UpdateRoute&, const UpdateRoute&) = default;
};

UpdateRoute route_update_push(const corvane_proto::UpdateAvailable& push, std::string_view running,
                              bool handler_installed);
// HostStatus.pending_update_push := the push, received at `now_unix`.
void park_update_push(const corvane_proto::UpdateAvailable& push, std::uint64_t now_unix);

// ---------------------------------------------------------------- evidence and summaries

// The provenance of this host's evidence section: the formatted host
// version, producer "desktop" (or "host-service"), label "desktop-linux".
evidence::HostSectionInput evidence_provenance(const corvane_proto::EvidenceRequest& request, bool service_host,
                                               std::optional<std::string> device_id, std::uint64_t now_ms);

// Builds this host's section for the request (the declined one without
// consent) on the blocking pool and posts it to the relay's origin, once.
boost::asio::awaitable<void> on_relay_evidence_request(corvane_proto::EvidenceRequest request, bool service_host,
                                                       std::string relay_url);
// Posts the summary of a relayed session to `relay_url`'s origin with the
// stored agent token, once.
boost::asio::awaitable<void> post_session_summary(std::string relay_url, evidence::SessionSummaryUpload plan);

}  // namespace corvane_host_runtime::host_runtime
