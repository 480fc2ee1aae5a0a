// The host runtime: what makes this machine a host, from the start command
// to teardown, and the process-wide knowledge around it.
//
// One header for the whole module; its sources are split by concern:
//   host_version.cpp   the build's version text and the relay URL in force
//   ui_cmd.cpp         the command channel the desktop steers the loop with
//   host_status.cpp    the status record the user interface polls
//   media_ctl.cpp      the control record shared with the media threads
//   bringup.cpp        start_with_config: everything brought up in order
//   event_loop.cpp     the select loop and its input branches
//   executor.cpp       carrying out the engine's actions (route, post/apply)
//   loop_commands.cpp  what the loop does with each UiCmd
//   periodic.cpp       the interval timers' duties
//   teardown.cpp       leaving the loop and releasing everything
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/variant_access.h"
#include "corvane_host_runtime/host_media.h"
#include "corvane_proto/readiness.h"

namespace corvane_host_runtime::host_runtime {

inline constexpr std::string_view LOG_TARGET = "corvane_host_runtime::host_runtime";

// ---------------------------------------------------------------- version and relay URL

// The build this process runs: the dotted application version and an
// optional build tag (the desktop passes its source revision).
struct HostBuild {
  std::string version;
  std::optional<std::string> tag;
  friend bool operator==(const HostBuild&, const HostBuild&) = default;
};

// The version alone when the tag is absent, empty or exactly "unknown";
// otherwise version "+" tag.
std::string format_host_version(std::string_view version, const std::optional<std::string>& tag);

// A cell that keeps the first build it is given.
class HostBuildCell {
 public:
  // Keeps `build` when the cell is empty; true when it was kept.
  bool set_once(HostBuild build);
  std::optional<HostBuild> get() const;
  // "0.1.0" while empty, else format_host_version of the kept build.
  std::string version() const;

 private:
  mutable std::mutex mu_;
  std::optional<HostBuild> build_;
};

// The build of this process, kept by the first set_host_build.
inline HostBuildCell HOST_BUILD;

// Hands format_host_version of the build to the engine's capability
// messages (every call), then keeps it in HOST_BUILD when that is still
// empty (a later build is discarded).
void set_host_build(HostBuild build);

// HOST_BUILD.version().
std::string host_version();

namespace dotted_version_ordering {
// The numbers of a dotted version: the text before its first "+", trimmed,
// split at "."; each piece an unsigned 64-bit decimal (one leading "+"
// allowed). Nothing when the text is empty or any piece fails.
std::optional<std::vector<std::uint64_t>> parts(std::string_view text);
}  // namespace dotted_version_ordering

// The relay this build connects to when no override is stored.
inline constexpr std::string_view DEFAULT_RELAY_URL = "wss://relay.corvane.app/ws";
static_assert(DEFAULT_RELAY_URL.size() == 26);

// The override trimmed when that leaves text, else the default.
std::string resolve_relay_url(const std::optional<std::string>& override_url);

// resolve_relay_url of the stored "relay-url" setting, read afresh.
std::string effective_relay_url();

// ---------------------------------------------------------------- commands to the running host

// What the desktop asks of a running host. The loop carries each out in the
// order sent; the three with a reply answer on their one-shot channel (a
// command dropped unsent closes it).
struct UiCmd : corvane_core::VariantAccess<UiCmd> {
  struct RearmPairing {};
  struct Unpair {
    std::string client_device_id;
  };
  struct UnpairAll {
    corvane_core::channel::OneshotSender<std::size_t> reply;  // the clients removed
  };
  struct StopHost {};
  struct StartHost {};
  struct SetClipboardAutoSync {
    bool enabled = false;
  };
  struct SetAllowFileTransfer {
    bool enabled = false;
  };
  struct SetAllowControllerDelete {
    bool enabled = false;
  };
  struct RearmTailnetDoor {
    bool enabled = false;
  };
  struct SendClipboardNow {};
  struct RequestDesktopTakeover {};
  struct ToggleVirtualDisplay {};
  struct Teardown {
    corvane_core::channel::OneshotSender<std::monostate> done;  // answered once torn down
  };
  struct DecidePendingPairing {
    bool approve = false;
    corvane_core::channel::OneshotSender<std::expected<void, std::string>> reply;
  };
  struct RefreshWakeInfo {};

  std::variant<RearmPairing, Unpair, UnpairAll, StopHost, StartHost, SetClipboardAutoSync, SetAllowFileTransfer,
               SetAllowControllerDelete, RearmTailnetDoor, SendClipboardNow, RequestDesktopTakeover,
               ToggleVirtualDisplay, Teardown, DecidePendingPairing, RefreshWakeInfo>
      value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  UiCmd(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // The variant's name ("StopHost", ...), for logs and test output.
  std::string_view name() const noexcept;
};

using UiCmdSender = corvane_core::channel::Sender<UiCmd>;
using UiCmdReceiver = corvane_core::channel::Receiver<UiCmd>;

// The slot holding the sending end of the command channel while a runtime
// runs. Empty: no runtime of this process listens. Filled with a receiver
// gone: the runtime stopped without emptying it. The lock is held only to
// fill, take or push.
struct UiCmdSlot {
  std::mutex mu;
  std::optional<UiCmdSender> tx;

  // Puts `sender` in, releasing any earlier one.
  void fill(UiCmdSender sender);
  // Takes the sender out; the slot is empty afterwards.
  std::optional<UiCmdSender> take();
  bool filled();

  enum class Push : std::uint8_t { Sent, Empty, Gone };
  // Pushes `cmd` (never waits). Empty and Gone drop it.
  Push push(UiCmd cmd);
};

inline UiCmdSlot UI_CMD_TX;

// ---------------------------------------------------------------- process-wide latches

// A host runtime was started and has not ended (start_host answers
// "already-started" while set).
inline std::atomic<bool> HOST_STARTED{false};
// The next bring-up arms a pairing round.
inline std::atomic<bool> PAIR_ON_START{false};
// Incoming sessions are accepted (paused hosts read only relay control).
inline std::atomic<bool> HOST_ACCEPTING{false};
// The host's clipboard auto-sync setting as the running host applies it.
inline std::atomic<bool> CLIPBOARD_AUTO_SYNC{false};

// ---------------------------------------------------------------- host status

// The pairing round open on this host.
struct PairingPanel {
  std::string qr_svg;
  std::string code;
  std::optional<std::string> lan_url;
  std::uint64_t expires_at_unix = 0;
  std::optional<std::string> payload_json;
  friend bool operator==(const PairingPanel&, const PairingPanel&) = default;
};

// Whether a viewer is streaming: idle, or the streaming session's facts.
struct SessionStatus {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Streaming {
    std::string client_name;
    std::string client_device_id;
    std::string transport;  // "lan", "relay" or "tailscale"
    std::uint64_t since_unix = 0;
    friend bool operator==(const Streaming&, const Streaming&) = default;
  };
  std::variant<Idle, Streaming> value;
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// One paired controller as the user interface lists it.
struct PairedClientView {
  std::string device_id;
  std::string name;
  std::string status;
  bool blocked = false;
  std::optional<std::string> nickname;
  std::int64_t paired_at = 0;
  std::optional<std::string> key_fingerprint;
  std::string public_key;
  std::string origin;  // "qr", "code", "tailnet" or "unknown"
  friend bool operator==(const PairedClientView&, const PairedClientView&) = default;
};

enum class RelayState : std::uint8_t { Connected, Connecting, Disconnected };
std::string_view relay_state_word(RelayState state) noexcept;

enum class HostErrorKind : std::uint8_t { Capture, Runtime };

struct HostError {
  HostErrorKind kind = HostErrorKind::Runtime;
  std::string message;
  std::optional<std::string> hint;  // how to fix the cause
  std::uint64_t at_unix = 0;
  friend bool operator==(const HostError&, const HostError&) = default;
};

struct DesktopTakeover {
  bool applied = false;
  std::string detail;
  std::uint64_t at_unix = 0;
  friend bool operator==(const DesktopTakeover&, const DesktopTakeover&) = default;
};

struct VirtualDisplayStatus {
  bool on = false;
  bool plugged = false;
  std::optional<std::string> reason;
  std::string detail;
  friend bool operator==(const VirtualDisplayStatus&, const VirtualDisplayStatus&) = default;
};

struct LastPairing {
  std::string client_device_id;
  std::string client_name;
  std::string sas;
  std::uint64_t at_unix = 0;
  friend bool operator==(const LastPairing&, const LastPairing&) = default;
};

struct WakeReadiness {
  bool wake_capable = false;
  std::string mac;
  std::string report;
  bool wired_link = false;
  std::optional<bool> magic_packet;
  std::vector<corvane_proto::readiness::ReadinessCheck> checklist;
  friend bool operator==(const WakeReadiness&, const WakeReadiness&) = default;
};

struct PendingTailnetPeer {
  std::string node_name;
  std::string login_name;
  std::optional<bool> foreign_account;
  friend bool operator==(const PendingTailnetPeer&, const PendingTailnetPeer&) = default;
};

// A pairing confirmation held for the operator's decision.
struct PendingPairing {
  std::string client_device_id;
  std::string client_name;
  std::string sas;
  std::uint64_t expires_at_unix = 0;
  bool shows_sas = false;
  std::optional<std::string> origin;
  std::optional<PendingTailnetPeer> tailnet;
  friend bool operator==(const PendingPairing&, const PendingPairing&) = default;
};

struct PendingUpdatePush {
  std::string version;
  std::uint32_t countdown_s = 0;
  std::uint64_t received_at_unix = 0;
  friend bool operator==(const PendingUpdatePush&, const PendingUpdatePush&) = default;
};

// The record the user interface polls, fields in their JSON order.
struct HostStatus {
  std::string device_id;
  std::optional<PairingPanel> pairing;
  SessionStatus session;
  std::vector<PairedClientView> paired_clients;
  RelayState relay = RelayState::Disconnected;
  std::optional<HostError> last_error;
  bool accepting = false;
  bool clipboard_auto_sync = false;
  bool allow_file_transfer = true;
  bool allow_controller_delete = false;
  bool fs_browsing = false;
  std::uint32_t fs_transfers = 0;
  std::optional<std::string> clipboard_image;
  std::optional<DesktopTakeover> desktop_takeover;
  std::optional<VirtualDisplayStatus> virtual_display;
  std::optional<LastPairing> last_pairing;
  std::optional<WakeReadiness> wake_readiness;
  std::optional<std::string> network_profile_note;
  std::optional<PendingPairing> pending_pairing;
  std::optional<host_media::HostMedia> media;
  std::optional<PendingUpdatePush> pending_update_push;
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// The status as the user interface gets it: one compact JSON object, every
// key present in the order above, absent values as null.
std::string status_json(const HostStatus& status);

// The process-wide status record. Writers lock, assign and release, taking
// no other lock and awaiting nothing while they hold it.
struct StatusCell {
  std::mutex mu;
  HostStatus value;
};

inline StatusCell HOST_STATUS;

// The record under its lock, for as long as the guard lives.
class StatusGuard {
 public:
  explicit StatusGuard(StatusCell& cell) : lock_(cell.mu), status_(&cell.value) {}
  HostStatus* operator->() const noexcept { return status_; }
  HostStatus& operator*() const noexcept { return *status_; }

 private:
  std::unique_lock<std::mutex> lock_;
  HostStatus* status_;
};

inline StatusGuard status() { return StatusGuard(HOST_STATUS); }

// A copy of the whole record.
HostStatus status_snapshot();

// Records an error for the user interface (the newest replaces any older)
// and logs it at error level ("host error surfaced to UI").
void set_error(HostErrorKind kind, std::string message, std::optional<std::string> hint);
void clear_error();
// Called whenever the relay comes up; no kind of error is cleared by it.
void clear_transient_error();

// The paired controllers of the stored roster, stale duplicates collapsed,
// in roster order.
std::vector<PairedClientView> load_clients_view();
// Puts load_clients_view() into the status.
void refresh_paired_clients_view();
// Puts the three stored host settings (clipboard auto-sync, file transfer,
// deletion by the controller) into the status, so that a host that never
// ran shows them as stored.
void refresh_host_settings_view();

}  // namespace corvane_host_runtime::host_runtime
