// The viewer's desktop commands and the process-wide viewer state they
// share.
//
// Here so far: the viewer slot's status record with its setters and the
// snapshot the UI polls, the slot's process-wide statics (the live session,
// the one-shot requests the session's loop takes, the view-only and
// clipboard flags), the small session commands and the operations handed to
// the viewer window's title-bar controls, the reader of the file-plan tree
// argument, the relay URL of a control dial, the presence refresh, waking a host (a Wake-on-LAN
// broadcast beside a relay wake), and pairing by a typed code over the
// relay with the offer it leaves pending until the user confirms or
// cancels. Records answer their JSON form with the keys in a fixed order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/json.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/connection_diagnostics.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/readiness.h"
#include "corvane_viewer_core/device_list.h"
#include "corvane_viewer_core/session_commit.h"

namespace corvane_viewer_linux::window {
class ViewerWindow;
}  // namespace corvane_viewer_linux::window

namespace corvane_desktop::viewer_commands {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::viewer_commands";

using Json = corvane_core::json::Json;  // ordered

// The log target of the viewer's "[CV-VIEW]" and "[CV-UI]" lines.
inline constexpr std::string_view VIEWER_LOG_TARGET = "corvane_viewer";

// A value behind a process-wide mutex.
template <class T>
struct Locked {
  std::mutex mu;
  T value{};
};

// ---------------------------------------------------------------- viewer status
//
// One process-wide record describes the viewer's single connection slot;
// the UI polls it with get_viewer_status. Lock order: the mDNS table, then
// the relay presence store, then VIEWER_STATUS; VIEWER_STATUS before
// STREAMING_SINCE and VIEWER_PENDING_REMOVE_VDISPLAY; closures on the main
// thread take VIEWER_SESSION alone. No viewer lock is held across a
// suspension or a post to the main thread.

enum class ViewerConnectionState : std::uint8_t { Idle, Connecting, Streaming, Failed };

// "idle", "connecting", "streaming", "failed".
std::string_view state_name(ViewerConnectionState state) noexcept;

enum class ViewerErrorKind : std::uint8_t {
  Connect,  // belongs to one connect attempt; the next attempt clears it
  Runtime,  // outlives attempts
};

struct ViewerError {
  ViewerErrorKind kind = ViewerErrorKind::Connect;
  std::string message;  // a complete sentence for the user
  std::optional<std::string> hint;
  std::uint64_t at_unix = 0;
  // {kind ("connect"/"runtime"), message, hint, at_unix}.
  Json to_json() const;
  friend bool operator==(const ViewerError&, const ViewerError&) = default;
};

// Receive quality of the last statistics window.
struct ViewerWindowStats {
  std::uint64_t loss_skips = 0;
  double jitter_ms = 0;
  std::uint32_t buffer_depth = 0;
  double max_gap_ms = 0;
  // {loss_skips, jitter_ms, buffer_depth, max_gap_ms}.
  Json to_json() const;
  friend bool operator==(const ViewerWindowStats&, const ViewerWindowStats&) = default;
};

// One active paired host as the UI lists it.
struct ViewerHostView {
  std::string device_id;
  std::string name;  // the device id when the stored name is empty
  bool can_wake = false;
  std::optional<std::string> lan_url;  // the one mDNS found, else the stored one
  std::optional<std::string> nickname;
  std::int64_t paired_at = 0;
  std::optional<std::string> key_fingerprint;
  std::string origin;
  // From the relay presence entry while it is fresh; null otherwise.
  std::optional<bool> online;
  std::optional<std::string> power_state;
  std::optional<bool> wakeable;
  std::optional<std::string> platform;  // whatever the presence snapshot's age
  std::vector<corvane_proto::readiness::ReadinessCheck> readiness;
  std::optional<std::string> host_version;
  std::optional<corvane_proto::HostInventory> inventory;  // shown field for field

  Json to_json() const;
  friend bool operator==(const ViewerHostView&, const ViewerHostView&) = default;
};

// A paired host that removed this viewer's pairing, for the page to tell
// its user once: {device_id, name, at_unix}.
struct UnpairedNotice {
  std::string device_id;
  std::string name;  // its nickname, else its name, else the device id
  std::uint64_t at_unix = 0;
  Json to_json() const;
  friend bool operator==(const UnpairedNotice&, const UnpairedNotice&) = default;
};

// The polled viewer status. to_json() gives its 35 keys in order; the raw
// trail is never serialised (connection_trail is its view).
struct ViewerStatus {
  ViewerConnectionState connection_state = ViewerConnectionState::Idle;
  std::optional<std::string> host_name;  // the host's device id
  // None until the session's path is known, then "lan", "tailscale" or "relay".
  std::optional<std::string> transport;
  std::uint32_t recv_fps = 0;
  std::uint32_t throughput_kbps = 0;
  std::optional<std::uint32_t> last_e2e_rtt_ms;
  std::optional<std::uint32_t> last_relay_rtt_ms;
  std::optional<ViewerWindowStats> window;
  std::optional<std::uint64_t> streaming_since_unix;
  std::uint64_t keyframe_requests = 0;
  std::uint8_t desktop_state = 0;  // 0 active, 1 locked, 2 login screen, 3 secure prompt
  std::optional<std::string> host_platform;
  bool view_only = false;
  bool in_app_controls = false;
  std::vector<std::string> displays;
  bool add_virtual_display = false;
  bool remove_virtual_display = false;
  std::vector<std::uint32_t> viewer_added_slots;
  std::uint64_t display_selected = 0;
  bool fullscreen = false;
  bool lan_url_known = false;
  std::optional<std::string> path_policy;
  std::optional<std::string> refusal_reason;
  bool tailnet_url_known = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reconnect;  // attempt, limit
  std::string connection_reason;
  std::string diagnostics_text;
  std::optional<ViewerError> last_error;
  std::vector<ViewerHostView> paired_hosts;
  bool clipboard_auto_sync = true;
  std::optional<std::string> clipboard_image;
  std::optional<std::string> clipboard_unavailable_reason;  // nothing sets it here
  bool transfer_available = false;
  std::vector<connection_diagnostics::ConnectionAttemptView> connection_trail;
  // The hosts that unpaired this viewer while the program ran, oldest first
  // (at most MAX_UNPAIRED_NOTICES, one per host).
  std::vector<UnpairedNotice> unpaired_notices;

  // The raw connection trail, oldest first (at most 8: append with
  // connection_diagnostics::append_attempt).
  std::vector<connection_diagnostics::ConnectionAttempt> trail;

  // What one session attempt measured, gone: the transport, both rates,
  // both round-trip times, the window, the streaming start and the keyframe
  // requests.
  void clear_session_readings() noexcept;

  Json to_json() const;
};

struct ViewerStatusCell {
  std::mutex mu;
  ViewerStatus status;
};
extern ViewerStatusCell VIEWER_STATUS;

// VIEWER_STATUS held for an edit of several fields.
class ViewerStatusGuard {
 public:
  explicit ViewerStatusGuard(ViewerStatusCell& cell) : lock_(cell.mu), status_(&cell.status) {}
  ViewerStatus& operator*() const noexcept { return *status_; }
  ViewerStatus* operator->() const noexcept { return status_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ViewerStatus* status_;
};
ViewerStatusGuard viewer_status();

// VIEWER_STATUS's transport, copied under its mutex.
std::optional<std::string> viewer_transport();
// VIEWER_STATUS's state, read under its mutex.
ViewerConnectionState viewer_connection_state();

// Set while a viewer session is started: from an accepted start until that
// session ends. Read without a lock.
extern std::atomic<bool> VIEWER_STARTED;
// The connect generation: each connect takes the next value.
extern std::atomic<std::uint64_t> VIEWER_GENERATION;

// The rest of a live session (the input source, the message loop's task,
// the display sink, the decode pump, the transport client and the shared
// cells): viewer_connect.h.
struct LiveParts;

// The live session. Its window lives on the main thread: only closures
// running there touch it, and the record is dropped there too.
struct ViewerSession {
  ViewerSession();
  explicit ViewerSession(std::unique_ptr<corvane_viewer_linux::window::ViewerWindow> window);
  ViewerSession(ViewerSession&&) noexcept;
  ViewerSession& operator=(ViewerSession&&) noexcept;
  ~ViewerSession();

  std::unique_ptr<corvane_viewer_linux::window::ViewerWindow> window;
  std::shared_ptr<LiveParts> parts;
};
extern corvane_viewer_core::session_commit::SessionHolder<ViewerSession> VIEWER_SESSION;

// The application handle the live session posts main-thread work through.
extern Locked<std::shared_ptr<app::App>> VIEWER_APP;
// A copy of VIEWER_APP's handle.
std::shared_ptr<app::App> viewer_app();

// When the live session started streaming.
extern Locked<std::optional<std::chrono::steady_clock::time_point>> STREAMING_SINCE;

struct ViewerDisplays {
  std::vector<std::string> labels;
  std::uint64_t selected = 0;
  friend bool operator==(const ViewerDisplays&, const ViewerDisplays&) = default;
};
extern Locked<std::optional<ViewerDisplays>> VIEWER_DISPLAYS;

// The view-only flag, shared with the window's control toggle and the input
// monitor.
extern const std::shared_ptr<std::atomic<bool>> VIEWER_VIEW_ONLY;
// Raised by every control change; the session's loop swaps it back.
extern std::atomic<bool> VIEWER_CONTROL_STATE_DIRTY;
// One-shot Ctrl+Alt+Del request.
extern std::atomic<bool> VIEWER_PENDING_SAS;
inline constexpr std::uint32_t NO_DISPLAY_PICK = 0xFFFFFFFFu;
// One-shot display selection, NO_DISPLAY_PICK for none.
extern std::atomic<std::uint32_t> VIEWER_PENDING_DISPLAY_PICK;

struct VirtualDisplayRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  friend bool operator==(const VirtualDisplayRequest&, const VirtualDisplayRequest&) = default;
};
extern Locked<std::optional<VirtualDisplayRequest>> VIEWER_PENDING_ADD_VDISPLAY;
extern Locked<std::optional<std::uint32_t>> VIEWER_PENDING_REMOVE_VDISPLAY;
// The host offers virtual displays.
extern std::atomic<bool> VIEWER_HOST_VIRTUAL_DISPLAY;
// One-shot request to send the local clipboard now.
extern std::atomic<bool> VIEWER_SEND_CLIPBOARD_NOW;
// The viewer's clipboard auto-sync setting.
extern std::atomic<bool> VIEWER_CLIPBOARD_AUTO_SYNC;

// ---------------------------------------------------------------- status setters

inline constexpr std::size_t MAX_UNPAIRED_NOTICES = 8;
// Tombstones `host` in the viewer's roster as a relay's UNPAIR_NOTIFY asks,
// and when it was an active pairing adds its notice to the status (replacing
// an older one for the same host, dropping the oldest past the cap). The
// roster's answer: whether a record of that host existed.
corvane_core::storage::Result<bool> tombstone_unpaired_host(const std::string& host, std::uint64_t now_unix);

// Logs "viewer error surfaced to UI" and shows a new error (now); the state
// is left as it is.
void set_viewer_error(ViewerErrorKind kind, std::string message, std::optional<std::string> hint);
// The dismiss_viewer_error command: no error shown.
void dismiss_viewer_error();
// Clears a connect error; a runtime error stays.
void clear_viewer_transient_error();
// Streaming from `now_unix` (the first promotion of an attempt keeps its
// time): no error, no reconnect, the trail's last attempt established.
void promote_to_streaming(ViewerStatus& status, std::uint64_t now_unix);
void mark_streaming_started();
std::optional<std::chrono::steady_clock::duration> streaming_for();
void set_viewer_displays(std::optional<std::vector<std::string>> labels, std::uint64_t selected);
std::optional<ViewerDisplays> viewer_displays();

// ---------------------------------------------------------------- the snapshot

// File transfer is usable: a live file session whose host capability byte
// has both 0x02 and 0x04.
bool transfer_available_from(bool session_live, std::uint8_t peer_caps) noexcept;

// The process-wide tables the snapshot reads, or stand-ins of a test.
struct StatusSources {
  mdns_browse::Discovered& discovered;
  relay_control::PresenceStore& presence;
  bool transfer_session_live = false;
  std::uint8_t transfer_peer_caps = 0;
};

// The snapshot over `sources`.
ViewerStatus compose_viewer_status(const StatusSources& sources);
// The get_viewer_status command: the snapshot over the process's tables
// (never fails; to_json() is its reply).
ViewerStatus get_viewer_status();

// "Window: …", "Keyframe requests sent: …" and "Streaming since…" lines,
// each ending in a line feed.
std::string status_lines(const ViewerStatus& status);

// ---------------------------------------------------------------- session commands

inline constexpr std::string_view NOT_CONNECTED = "not connected to a host";
inline constexpr std::string_view NOT_CONNECTED_SENTENCE = "Not connected to a host.";

using CommandResult = std::expected<void, std::string>;

// The log_ui_action line: "[CV-UI] " and the visible ASCII characters of
// `action` ("!" to "~"), at most 512 of them when it starts with "press:",
// else 64.
std::string ui_action_log_line(std::string_view action);
void log_ui_action(std::string_view action);

CommandResult viewer_send_sas();
CommandResult viewer_select_display(std::uint64_t index);
void toggle_viewer_control(app::App& app, bool control_enabled);
CommandResult toggle_viewer_fullscreen();
void set_viewer_clipboard_auto_sync(bool enabled);
void send_viewer_clipboard();
CommandResult viewer_add_virtual_display();
CommandResult viewer_remove_virtual_display(std::uint32_t slot);

// The operations the viewer window's title-bar controls are handed.
void apply_viewer_control(bool control_enabled);
void request_display_pick(std::uint32_t index);
bool host_offers_virtual_display();
void request_add_virtual_display(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz);
std::optional<std::uint32_t> removable_virtual_slot();
void request_remove_virtual_display(std::uint32_t slot);
// Posts the control toggle's redraw to the main thread.
void refresh_viewer_control_indicator(app::App& app);

// What the session reports of the host's virtual displays.
void set_virtual_display_removal_state(bool removable, std::vector<std::uint32_t> slots);
void set_virtual_display_removal_feedback(std::optional<std::string> feedback);

// ---------------------------------------------------------------- the plan-tree argument

// A command argument that cannot be read: the command, the argument's key
// and the reader's message.
struct InvalidArgument {
  std::string command;
  std::string key;
  std::string message;
  // "invalid argument `<key>` of command `<command>`: <message>".
  std::string to_string() const;
  friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
};

// One node of the fs_build_plan tree as the page sends it: an object, or an
// array of 2 to 5 values in field order.
struct PlanNodeArg {
  std::string name;
  std::uint8_t kind = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::vector<PlanNodeArg> children;

  // Reads the argument `key` of a call to `command` from its arguments.
  static std::expected<PlanNodeArg, InvalidArgument> from_command(std::string_view command, std::string_view key,
                                                                  const Json& arguments);
  friend bool operator==(const PlanNodeArg&, const PlanNodeArg&) = default;
};

// The reader of one node; its message names the field it failed at.
corvane_core::json::Expected<void> read_into(const Json& value, PlanNodeArg& out);

// ---------------------------------------------------------------- control dials

// The relay URL of a control dial: the stored relay-URL override when set,
// else the relay URL recorded for the host (with a host id: the first
// record of that id; without: the first active record that has one),
// trimmed; through resolve_relay_url, so the built-in relay when neither.
std::string control_dial_relay_url(std::optional<std::string_view> host_device_id);

// ---------------------------------------------------------------- presence refresh

struct PresenceRefresh {
  bool refreshed = false;
  bool gated = false;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> at_unix;
  std::optional<std::string> gate;  // "session", "no_hosts", "refused"

  // {refreshed, gated, reason, at_unix, gate}.
  Json to_json() const;
  friend bool operator==(const PresenceRefresh&, const PresenceRefresh&) = default;
};

// Renews the presence snapshot with a presence dial unless a gate holds it
// back; every outcome is in the result (it never fails).
boost::asio::awaitable<PresenceRefresh> refresh_presence();

// ---------------------------------------------------------------- waking a host

struct WolStatusView {
  std::string status;  // "proxied", "already_online", "not_wakeable", "no_proxy", "rate_limited", "unknown"
  std::uint32_t proxy_count = 0;
  std::string detail;

  static WolStatusView from(const corvane_viewer_core::device_list::WolStatus& status);
  // {status, proxy_count, detail}.
  Json to_json() const;
  friend bool operator==(const WolStatusView&, const WolStatusView&) = default;
};

struct WakeOutcome {
  bool local_sent = false;
  std::optional<std::string> local_error;
  std::optional<WolStatusView> relay;
  std::optional<std::string> relay_skipped;

  // {local_sent, local_error, relay, relay_skipped}.
  Json to_json() const;
  friend bool operator==(const WakeOutcome&, const WakeOutcome&) = default;
};

inline constexpr std::string_view NO_MAC_ON_RECORD = "no MAC on record \u2014 re-pair to capture it";

// Broadcasts `packet` three times, 100 ms apart, from a UDP socket bound to
// 0.0.0.0:0 to 255.255.255.255 port 9; the first failing step ends it with
// its text ("WoL socket bind: ...", "WoL set_broadcast: ...", "WoL send:
// ..."). Blocks for about 200 ms.
std::expected<void, std::string> send_wol_broadcast(std::span<const std::uint8_t> packet);

// Wakes the paired host `device_id` by a local broadcast and through the
// relay at once; gives what each way achieved, or fails when neither got
// anywhere (or the host is not in the roster).
boost::asio::awaitable<std::expected<WakeOutcome, std::string>> wake_host(std::string device_id);

// ---------------------------------------------------------------- pairing by code

inline constexpr std::string_view ENTER_THE_CODE = "Enter the 6-digit code shown on the other device.";

// The code trimmed of surrounding white space when that is exactly six
// ASCII digits; otherwise ENTER_THE_CODE.
std::expected<std::string, std::string> validate_pairing_code(std::string_view code);

// A code that belongs to this machine, by either of its identities.
inline constexpr std::string_view OWN_CODE_REFUSAL =
    "that code belongs to THIS device \u2014 enter the code from a different device";

struct CodePairOffer {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string sas;
  // How the host sees this machine: its viewer id and the name it sent.
  std::string viewer_device_id;
  std::string viewer_name;
  // {device_id, name, platform, sas, viewer_device_id, viewer_name}.
  Json to_json() const;
  friend bool operator==(const CodePairOffer&, const CodePairOffer&) = default;
};

struct PendingCodePair {
  std::string host_device_id;
  std::string name;
  std::string host_public_key;  // standard Base64 of the 32 key bytes
  friend bool operator==(const PendingCodePair&, const PendingCodePair&) = default;
};

struct PendingCodePairSlot {
  std::mutex mu;
  std::optional<PendingCodePair> offer;
};
extern PendingCodePairSlot PENDING_CODE_PAIR;

// The name this viewer gives a host: the system's host name (invalid UTF-8
// replaced), "Corvane Desktop" when empty.
std::string viewer_name();

// Sends the code with this viewer's identity through the relay in force,
// waits up to 15 s for the host's answer and gives the offer to show (the
// short authentication string of both keys), keeping it pending.
boost::asio::awaitable<std::expected<CodePairOffer, std::string>> pair_with_host_by_code(std::string code);
// Pins the pending host when `device_id` is the offer's: "paired with <name>".
std::expected<std::string, std::string> confirm_pairing_by_code(std::string_view device_id);
// Drops the pending offer.
void cancel_pairing_by_code();

}  // namespace corvane_desktop::viewer_commands
