// The viewer's connect road: from a connect request to a live viewer
// window.
//
// Here: what the road knows about the ways to reach a host (the path
// context, the stored direct slots, the direct candidates and the parallel
// direct probe that picks the one direct URL to try, the facts that explain
// a refusal), the candidate plan under the transport pin and the path
// policy with its refusal texts and tokens, the path receipt line, and what
// the viewer learns of a host's tailnet addresses. Everything lives in
// corvane_desktop::viewer_commands beside the viewer slot's statics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/ip_address.h"
#include "corvane_core/io/tailscale_whois.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_runtime.h"
#include "corvane_proto/host_info.h"
#include "corvane_viewer_core/endpoint_plan.h"
#include "corvane_viewer_core/io/pump.h"
#include "corvane_viewer_core/io/settings.h"
#include "corvane_viewer_core/transport_class.h"
#include "corvane_viewer_core/viewer_platform.h"
#include "corvane_viewer_linux/content_layer.h"
#include "corvane_viewer_linux/input.h"

namespace corvane_desktop::viewer_commands {

namespace endpoint_plan = corvane_viewer_core::endpoint_plan;
using endpoint_plan::CandidateKind;
using endpoint_plan::DirectCandidate;
using endpoint_plan::EndpointCandidate;
using endpoint_plan::LocalTailscale;
using endpoint_plan::PathPolicy;
using endpoint_plan::TransportPin;

// ---------------------------------------------------------------- connect-road statics

// The one-time relay allowance: the host id a relay-once connect armed.
extern Locked<std::optional<std::string>> RELAY_ONCE;
// When the current connect began.
extern Locked<std::optional<std::chrono::steady_clock::time_point>> VIEWER_CONNECT_T0;
// The first decoded frame of this connect has been reported.
extern std::atomic<bool> VIEWER_FIRST_FRAME_STAMPED;
// Unix seconds since which a session-history entry is open; 0: none.
extern std::atomic<std::uint64_t> VIEWER_HISTORY_OPEN_SINCE;

void arm_relay_once(std::string_view host_device_id);
void disarm_relay_once();
// Stores now in VIEWER_CONNECT_T0, clears VIEWER_FIRST_FRAME_STAMPED and
// answers now.
std::chrono::steady_clock::time_point begin_connect_instrument();
// Connecting to `host_device_id`, path not yet known.
void mark_connecting_early(std::string_view host_device_id);

// ---------------------------------------------------------------- path context

struct PathContext {
  std::string display_name;  // nickname, else name, else the device id (kept untrimmed)
  std::optional<std::string> tailnet_url;  // trimmed; only when Tailscale may be used
  // The refusal facts (gathered only when a refusal is coming).
  bool recently_up = false;
  LocalTailscale local_tailscale = LocalTailscale::Unknown;
  std::optional<bool> peer_online;
  std::optional<bool> relay_online;
  bool tailscale_direct = false;
  bool tailnet_url_known = false;
  bool relay_once = false;  // the relay allowance turned never_relay into automatic
  PathPolicy policy;
};

// The host's stored direct URLs: the trusted direct cache first, then its
// active, unblocked roster record.
struct StoredDirectSlots {
  std::optional<std::string> lan;
  std::optional<std::string> tailnet_v4;
  std::optional<std::string> tailnet_v6;
  friend bool operator==(const StoredDirectSlots&, const StoredDirectSlots&) = default;
};

// The viewer's settings in force: the environment's, read once per process
// (ViewerSettings::from_env), or those a ScopedViewerSettings handed in.
const corvane_viewer_core::settings::ViewerSettings& viewer_settings();

// Hands `settings` in as the viewer's settings in force for the guard's
// lifetime, in place of the environment's (tests: a transport pin per case,
// in-process). Guards nest: the settings before one come back when it goes.
class ScopedViewerSettings {
 public:
  explicit ScopedViewerSettings(corvane_viewer_core::settings::ViewerSettings settings);
  ~ScopedViewerSettings();
  ScopedViewerSettings(const ScopedViewerSettings&) = delete;
  ScopedViewerSettings& operator=(const ScopedViewerSettings&) = delete;

 private:
  corvane_viewer_core::settings::ViewerSettings settings_;
  const corvane_viewer_core::settings::ViewerSettings* previous_;
};

// The transport pin in force (CORVANE_TEST_FORCE_TRANSPORT): viewer_settings()'s.
TransportPin transport_pin();
// The stored path policy: the relay-fallback setting under the given
// tailscale-direct setting.
PathPolicy stored_path_policy(bool tailscale_direct);

// Builds the host's context; uses up RELAY_ONCE when it names this host.
PathContext path_context_for(std::string_view host_device_id, std::optional<std::string_view> endpoint);
StoredDirectSlots stored_direct_slots_for(std::string_view host_device_id);
// The probe's candidates from the five slots (mDNS URL, endpoint, stored
// LAN, stored tailnet v4, stored tailnet v6) under the stored policy.
std::vector<DirectCandidate> direct_first_inputs(std::string_view host_device_id,
                                                 std::optional<std::string_view> endpoint,
                                                 std::optional<std::string_view> mdns_lan_url);
// The one direct URL for the planner (by the transport pin: the probe's
// winner, the stored tailnet URL or the endpoint); stages the evidence's
// path attempts.
boost::asio::awaitable<std::optional<std::string>> resolve_direct_first_endpoint(std::string host_device_id,
                                                                                 std::optional<std::string> endpoint);
// Probes every candidate at once, each within `timeout`; the lowest-indexed
// one that answered wins. Logs "[CV-VIEW] direct probe".
boost::asio::awaitable<std::optional<std::string>> direct_first_endpoint(std::vector<DirectCandidate> candidates,
                                                                         std::chrono::nanoseconds timeout);
// mDNS browsing knows a LAN URL for the host now.
bool host_visible_on_lan(std::string_view host_device_id);

// This computer's tailnet: its same-user peers (IPv4 address, online flag)
// and the daemon's state.
struct TailnetReading {
  std::vector<std::pair<corvane_core::ip::Address, std::optional<bool>>> peers;
  LocalTailscale local = LocalTailscale::Unknown;
};
using TailnetStatusResult =
    std::expected<std::pair<corvane_core::tailscale_whois::SelfIdentity,
                            std::vector<corvane_core::tailscale_whois::TailnetDevice>>,
                  corvane_core::tailscale_whois::WhoisError>;
// The daemon not found: NotRunning; another error: Unknown; else Running
// with the peers that have an IPv4 address, in order.
TailnetReading tailnet_reading_from(const TailnetStatusResult& status);
// The daemon's status within 3 s (Unknown without an answer by then).
inline constexpr std::chrono::seconds TAILNET_READ_TIMEOUT{3};
boost::asio::awaitable<TailnetReading> read_tailnet();
// Gathers the four refusal facts into `context` and logs them.
boost::asio::awaitable<void> refusal_facts_for(std::string host_device_id, PathContext& context);

// ---------------------------------------------------------------- the candidate plan

// A plan and whether it holds a lan candidate.
struct PlannedCandidates {
  endpoint_plan::Plan plan;
  bool has_lan = false;
  friend bool operator==(const PlannedCandidates&, const PlannedCandidates&) = default;
};

inline constexpr std::uint8_t PIN_REFUSAL_CODE = 255;
inline constexpr std::string_view PIN_REFUSAL_HINT = "Unset it or use lan|relay";

struct PlanRefusal {
  std::string message;
  std::optional<std::string> hint;
  std::uint8_t code = PIN_REFUSAL_CODE;  // 0 to 6 for policy refusals
  friend bool operator==(const PlanRefusal&, const PlanRefusal&) = default;
};

// The reason token of a policy refusal (0 to 6): "local_tailscale_down" …
// "no_direct_answer"; "pin" for any other code.
std::string_view refusal_token(std::uint8_t code) noexcept;
// The refusal's sentence, codes 3 to 5 naming the host by `display_name`.
std::string refusal_message(std::uint8_t code, std::string_view display_name);

// The plan under a set pin, or the refusal sentence.
std::expected<PlannedCandidates, std::string> plan_candidates_for_pin(TransportPin pin,
                                                                      std::optional<std::string_view> url);
// The first candidate's URL of the pinned plan (none for the relay).
std::expected<std::optional<std::string>, std::string> pinned_probe_endpoint(TransportPin pin,
                                                                             std::optional<std::string_view> url);
// The connect road's plan: under the pin read now, else under the context's
// policy. Logs the plan line and the path receipt and writes path_policy,
// refusal_reason and tailnet_url_known into VIEWER_STATUS.
std::expected<PlannedCandidates, PlanRefusal> plan_candidates_with_pin(std::optional<std::string_view> direct_url,
                                                                       const PathContext& context);

// ---------------------------------------------------------------- learned paths and the receipt

// A plan, or a refusal with its code (none for a pin refusal).
using PlanOutcome = std::expected<endpoint_plan::Plan, std::optional<std::uint8_t>>;

// "[CV-VIEW] path policy=… plan=… outcome=…".
std::string path_receipt(bool pinned, bool relay_once, PathPolicy policy, const PlanOutcome& result);

// Stores the tailnet URLs a streaming host announces in its paired record:
// "no_host", "tailscale_not_allowed", "no_record", "unchanged", "updated" or
// "write_failed".
std::string learn_host_direct_paths(std::string_view host_device_id, const corvane_proto::HostDirectPaths& announced);

// ---------------------------------------------------------------- session build

using viewer_runtime::ConsumerExit;
using ConsumerTask = corvane_core::runtime::TaskHandle<ConsumerExit>;

// Everything one connection attempt needs before its window exists.
struct AssembledSession {
  AssembledSession();
  AssembledSession(AssembledSession&&) noexcept;
  AssembledSession& operator=(AssembledSession&&) noexcept;
  ~AssembledSession();

  viewer_runtime::ConsumerDeps deps;
  viewer_runtime::Source source = viewer_runtime::Source::Lan;
  std::shared_ptr<corvane_viewer_core::traits::VideoDisplaySink> display_sink;
  std::shared_ptr<std::atomic<bool>> view_only;  // VIEWER_VIEW_ONLY
  corvane_viewer_linux::window::SharedF64 window_width;
  corvane_viewer_linux::window::SharedF64 window_height;
  corvane_viewer_linux::input::SharedWindowNumber window_number;
  // The loop has reported the host's capture extent (deps.capture_width and
  // capture_height hold it): a window committed after the report is fitted
  // at its commit.
  std::shared_ptr<std::atomic<bool>> source_size_reported;
  std::string transport_label;  // "lan", "tailscale" or "relay"
  viewer_runtime::ViewerTransportClient transport_client;
  std::optional<corvane_viewer_core::pump::VideoDecodePump> decode_pump;
  bool relay = false;
  // The window stays off screen until the host answers with its picture (a
  // connect's first session: a host that refuses opens no window); a
  // reconnect's window shows at once.
  bool window_waits_for_host = false;
};

// The client software text the driver sends.
inline constexpr std::string_view CLIENT_SOFTWARE = "Corvane-Desktop/0.0.103";
// The viewer's capability bits at this moment: 0x01 clipboard auto-sync,
// 0x02 | 0x08 a local file provider (files above 4 GiB).
std::uint8_t viewer_capability_bits(bool clipboard_auto_sync, bool local_files) noexcept;
// The transport label ("lan", "tailscale", "relay") and class of a session
// over `first_url` (none: the relay).
struct SessionPath {
  std::string label;
  corvane_viewer_core::transport_class::TransportClass transport_class{};
  friend bool operator==(const SessionPath&, const SessionPath&) = default;
};
SessionPath session_path_of(const std::optional<std::string>& first_url);
// The relay URLs a relay session tries, in order.
std::vector<std::string> session_relay_candidates(std::string_view host_device_id);

// The platform the connect commands build sessions on: this machine's, made
// once, at the first call.
std::shared_ptr<corvane_viewer_core::viewer_platform::ViewerPlatform> default_viewer_platform();

// Assembles one connection attempt to the host: its driver, transport and
// the media stack `platform` gives it (decoder, display sink, audio output,
// clipboard).
std::expected<AssembledSession, std::string> build_viewer_session(
    const std::shared_ptr<app::App>& app, corvane_viewer_core::viewer_platform::ViewerPlatform& platform,
    std::string_view host_device_id, std::optional<std::string> first_url);

// ---------------------------------------------------------------- the live session

// The parts of a live session besides its window.
struct LiveParts {
  LiveParts();
  ~LiveParts();
  LiveParts(const LiveParts&) = delete;
  LiveParts& operator=(const LiveParts&) = delete;

  std::unique_ptr<corvane_viewer_linux::input::GdkInputSource> input;
  std::shared_ptr<ConsumerTask> consumer;  // aborted by teardown
  std::shared_ptr<corvane_viewer_core::traits::VideoDisplaySink> display_sink;
  std::shared_ptr<std::atomic<bool>> view_only;
  corvane_viewer_linux::window::SharedF64 window_width;
  corvane_viewer_linux::window::SharedF64 window_height;
  std::optional<corvane_viewer_core::pump::VideoDecodePump> decode_pump;
  std::optional<viewer_runtime::ViewerTransportClient> transport_client;
  // The first-frame and frame-rate watchers.
  std::vector<corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit>> watchers;
};

// How long a spawn waits for the main thread to build the window before it
// goes on with the stand-by window.
inline constexpr std::chrono::seconds WINDOW_SETUP_WAIT{10};
inline constexpr std::string_view VIEWER_WINDOW_TITLE = "Corvane Viewer";

// What the viewer window's report button does, installed by the program
// (the problem report belongs to the application above this library); a
// window made while none is installed has no report button.
void set_report_button_action(std::function<void(app::App&)> action);

// Starts the session's message loop, has the main thread build its window
// and commits the session while `generation` is current and the slot is
// still wanted: the loop's task, or none (the session is torn down).
boost::asio::awaitable<std::shared_ptr<ConsumerTask>> spawn_live_session(std::shared_ptr<app::App> app,
                                                                         AssembledSession session,
                                                                         std::uint64_t generation);

// ---------------------------------------------------------------- the connect commands

// "connecting", "already-started" or "cancelled"; else the user-facing
// sentence of the failure.
boost::asio::awaitable<std::expected<std::string, std::string>> start_viewer_session(
    std::shared_ptr<app::App> app, std::string host_device_id, std::optional<std::string> endpoint);
boost::asio::awaitable<std::expected<std::string, std::string>> start_viewer_session_relay_once(
    std::shared_ptr<app::App> app, std::string host_device_id);

// ---------------------------------------------------------------- ends of a session

// The user's disconnect (also the window's close).
void disconnect_viewer(const std::shared_ptr<app::App>& app);
// Ends whatever session is live, leaving status and history alone.
void teardown_viewer_session(const std::shared_ptr<app::App>& app);
void teardown_taken_viewer_session(const std::shared_ptr<app::App>& app, std::optional<ViewerSession> session);
// A session attempt failed for good.
void surface_terminal_failure(const std::shared_ptr<app::App>& app, std::string message, std::string hint);
// A quiet end after a cancel.
void reset_viewer_status_idle();
// Closes the open history entry, if any.
void finalize_viewer_history(std::string_view end_reason);
std::string describe_transport_close(const std::optional<corvane_viewer_core::transport::CloseCause>& cause);
void resolve_last_trail_failure(std::string_view detail);

}  // namespace corvane_desktop::viewer_commands
