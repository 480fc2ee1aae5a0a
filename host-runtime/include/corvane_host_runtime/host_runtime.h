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
//   file_settings.cpp  the file gate and capability bits (file_settings.h)
//   files_clipboard.cpp  the loop's files and clipboard: actions, duties, settings commands
//   teardown.cpp       leaving the loop and releasing everything
//   pairing.cpp        the pairing round, its QR code and the paired-client roster
//   pairing_actions.cpp  the executor's pairing, roster and direct-path actions
//   tailnet_verify.cpp   Tailscale verdicts on codeless pairing confirms
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/app_build.h"
#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_core/variant_access.h"
#include "corvane_host_core/host_platform.h"
#include "corvane_host_core/platform/files.h"
#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_host_runtime/host_media.h"
#include "corvane_proto/readiness.h"

namespace corvane_host_runtime::host_runtime {

inline constexpr std::string_view LOG_TARGET = "corvane_host_runtime::host_runtime";

// ---------------------------------------------------------------- version and relay URL

// The build this process runs (core's app_build, which the viewer reports
// too), under the names the host has always used.
using HostBuild = corvane_core::app_build::AppBuild;
using HostBuildCell = corvane_core::app_build::AppBuildCell;
inline std::string format_host_version(std::string_view version, const std::optional<std::string>& tag) {
  return corvane_core::app_build::format_app_version(version, tag);
}

// The build of this process, kept by the first set_host_build.
inline HostBuildCell& HOST_BUILD = corvane_core::app_build::APP_BUILD;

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

// The relay URL in force (core's app_build).
using corvane_core::app_build::DEFAULT_RELAY_URL;
using corvane_core::app_build::effective_relay_url;
using corvane_core::app_build::resolve_relay_url;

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

// The relay does not answer: the back-off of the host's relay client has
// run up to its longest wait with every connect failing.
struct RelayUnreachable {
  std::string url;    // the relay URL in force
  std::string error;  // the last attempt's error
  std::uint64_t since_unix = 0;
  friend bool operator==(const RelayUnreachable&, const RelayUnreachable&) = default;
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
  // While "relay" is not "connected" and the relay does not answer.
  std::optional<RelayUnreachable> relay_unreachable;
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

// ---------------------------------------------------------------- media control

// Why MediaCtl.running last changed.
enum class MediaReason : std::uint8_t {
  Unwritten = 0,
  SessionEstablished = 1,
  SessionEnded = 2,
  StopHost = 3,
  Teardown = 4,
};
// "unwritten", "session_established", "session_ended", "stop_host", "teardown".
std::string_view media_reason_word(MediaReason reason) noexcept;

// The control record the loop, the executor, the bitrate loop and both
// media threads share: atomics only, all zero at first. The size and
// height cells are shared on their own so other components can hold them
// without the record. Sizes pack the width in the high 32 bits and the
// height in the low 32.
struct MediaCtl {
  std::shared_ptr<std::atomic<std::uint64_t>> native_size = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> frame_size = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> max_height_lines = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::atomic<std::uint64_t> stale_skipped{0};
  std::atomic<std::uint64_t> video_bytes_sent{0};
  std::atomic<std::uint64_t> encoded_bytes{0};
  std::atomic<std::uint64_t> encoded_packets{0};
  std::atomic<std::uint64_t> max_capture_age_us{0};
  std::atomic<std::uint64_t> capture_size{0};
  std::atomic<std::uint64_t> frames_captured{0};
  std::atomic<std::uint32_t> pending_display{0};
  std::atomic<std::uint32_t> selected_display{0};
  std::atomic<std::uint32_t> current_display{0};
  std::atomic<std::uint32_t> target_bitrate{0};
  std::atomic<std::uint32_t> target_fps{0};
  std::atomic<std::uint32_t> input_burst{0};
  std::atomic<std::uint32_t> capture_failures{0};
  std::atomic<std::uint32_t> keyframe_interval{0};
  std::atomic<bool> running{false};
  std::atomic<std::uint8_t> reason{0};
  std::atomic<bool> keyframe_requested{false};
  std::atomic<bool> resend_config{false};
  std::atomic<bool> frame_seen{false};
  std::atomic<std::uint8_t> encoder_backend{0};
  std::atomic<std::uint8_t> codec{0};  // 0 none yet, 1 H.264, 2 HEVC
  std::atomic<bool> hide_cursor{false};
  std::atomic<bool> audio_muted{false};
  std::atomic<bool> scaler_available{false};
  std::atomic<std::uint64_t> enc_pps_cap{0};

  // Stores `why`, then `running`; logs "media running changed" (target
  // "CV-MEDIA-CTL") when the value changed.
  void set_running(bool value, MediaReason why);

  // Waits at most `limit` for `running` to be set and a wake_idle after it;
  // true when `running` is set.
  bool wait_running_for(std::chrono::milliseconds limit);
  // Ends the waits of wait_running_for once `running` is set: called when a
  // session's codec is negotiated, the last of what its first frame needs.
  void wake_idle();

 private:
  std::mutex running_mu_;
  std::condition_variable running_cv_;
};

// The encoded packets of another process's encoder, for a service host.
struct ExternalVideo {
  corvane_core::channel::Receiver<corvane_host_core::traits::EncodedPacket> packet_rx;
  std::shared_ptr<std::atomic<bool>> sees_screen;  // set while that source can see the screen
  std::function<void(std::shared_ptr<MediaCtl>)> on_attach;  // called once by the media thread
};

// ---------------------------------------------------------------- configuration and start

using FileProviderPtr = std::unique_ptr<corvane_host_core::traits::FileProvider>;
using Frame = std::vector<std::uint8_t>;

// The argument of start_with_config. The desktop sets only the state
// directory; the other fields let an embedding service host change how the
// runtime behaves, and `platform` replaces the machine's platform.
struct HostRuntimeConfig {
  std::filesystem::path state_dir;
  // Called once with the file provider; its answer is the provider used.
  std::function<FileProviderPtr(FileProviderPtr)> file_provider_wrapper;
  // True for an inbound frame that must be refused.
  std::function<bool(std::span<const std::uint8_t>)> inbound_filter;
  // Whether the desktop is locked, in place of the local lock check.
  std::function<bool()> desktop_state;
  // Plaintext control frames to route to the live session.
  std::optional<corvane_core::channel::Receiver<Frame>> external_control;
  std::optional<ExternalVideo> external_video;
  // Invoked when the viewer asks for the secure attention sequence.
  std::function<void()> sas_handler;
  // Operator-approved inbound frames to hand to the engine again.
  std::optional<corvane_core::channel::Receiver<Frame>> approved_frames;
  // The machine's services; none: default_platform().
  std::shared_ptr<corvane_host_core::host_platform::HostPlatform> platform;
};

// The platform a runtime started without one runs on: the one installed by
// set_default_platform, else this machine's (made once, at the first call).
std::shared_ptr<corvane_host_core::host_platform::HostPlatform> default_platform();
// A test seam: replaces the machine's platform for every later start. The
// first call wins (false for a later one, or once the machine's platform
// was made); it logs "[CV-HOST] TEST SEAM ACTIVE: host platform replaced".
bool set_default_platform(std::shared_ptr<corvane_host_core::host_platform::HostPlatform> platform);

// Hosts until teardown: start_with_config with only the state directory.
// Both are coroutines on the shared runtime; an error is a bring-up step
// that failed (everything built so far released), with its chain of causes
// joined by ": ".
boost::asio::awaitable<std::expected<void, std::string>> start(std::filesystem::path state_dir);
boost::asio::awaitable<std::expected<void, std::string>> start_with_config(HostRuntimeConfig config);

// Whether the console session is locked now (a lock state that cannot be
// read counts as unlocked).
bool host_desktop_state_now();

// CORVANE_HOST_DISABLE_AUDIO is set, with any value: hosting is video-only.
bool audio_capture_disabled();

// The injector error's context and the hint shown with it.
inline constexpr std::string_view INJECTOR_CONTEXT = "XTest injector (X display with XTEST?)";
inline constexpr std::string_view INJECTOR_HINT = "Run Corvane Desktop in an X11 session with XTEST, then Start Host again";

// ---------------------------------------------------------------- helpers of the steps

// The stored "lan-port" text as a port: trimmed, one leading "+" allowed,
// a decimal up to 65535 (0 asks for any free port). Nothing for any other
// text.
std::optional<std::uint16_t> parse_lan_port(std::string_view text);

// The extent the host captures and advertises for a display of this size
// in points: each side saturated to an unsigned integer (negative and
// not-a-number give 0); a display wider than 2560 is scaled to 2560 wide,
// its height rounded ((h × 2560 + w / 2) / w) and made even.
struct CaptureExtent {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const CaptureExtent&, const CaptureExtent&) = default;
};
CaptureExtent capture_extent(double width, double height) noexcept;
// The sides as u32 (clamped).
std::pair<std::uint32_t, std::uint32_t> extent_u32(const CaptureExtent& extent) noexcept;

}  // namespace corvane_host_runtime::host_runtime

namespace corvane_host_core::transport::lan {
class LanServer;
}
namespace corvane_host_core::transport::relay {
class RelayClient;
}

namespace corvane_host_runtime::host_runtime {

// Sends one frame on a session's route: the relay, or the LAN connection.
// True when the transport took it.
bool route(corvane_host_core::transport::lan::LanServer& lan,
           const corvane_host_core::transport::relay::RelayClient& relay,
           const corvane_host_core::session_driver::Source& source, Frame bytes);

// Leaves the start state clear for a later start_host once an orderly
// teardown is done: empties UI_CMD_TX, clears PAIR_ON_START and
// HOST_STARTED, logs, then answers `done`. Without a channel (a loop that
// ended because an input closed) it does nothing.
void finalize_teardown(std::optional<corvane_core::channel::OneshotSender<std::monostate>> done);

}  // namespace corvane_host_runtime::host_runtime

namespace corvane_host_runtime::host_runtime {

// ---------------------------------------------------------------- pairing (pairing.cpp, tailnet_verify.cpp)

// A pairing code's name in logs: the first 8 lower-case hex characters of
// its HMAC-SHA256 under a key drawn once per process. A plain digest of a
// six-digit code is reversed by trying the million codes; this one cannot
// be without the key, which never leaves the process. Stable for a code
// within a process.
std::string pairing_code_ref(std::string_view code);

// The QR code of `payload` (its bytes, the smallest version that fits,
// error correction M) as an SVG picture: "#000" modules on "#fff", a quiet
// zone of 4 modules on every side, and a module size of ceil(360 / w)
// pixels (at least 1) for w modules across with both quiet zones, so the
// picture is at least 360 pixels square. The encoder's refusal otherwise.
std::expected<std::string, std::string> qr_svg(std::string_view payload);

// Arms a new pairing round: draws the code, builds the QR payload (the
// host's identity and code, the LAN URL, the relay URL, the primary
// interface's MAC and, with `allow_tailnet` and the Tailscale-direct
// setting on, the tailnet URL for `lan_port`) and its picture, arms the
// engine (replacing any earlier round), announces the code to the relay
// (MSG_PAIRING_INIT) and shows the panel (expiring 300 s after `now`). Nothing
// is armed, sent or shown when the code cannot be drawn or the payload
// cannot be encoded; that error is the answer. The platform gives the MAC
// and the interface addresses.
std::expected<corvane_host_core::pairing::PairingState, std::string> arm_pairing(
    corvane_host_core::session_driver::SessionDriver& driver,
    const corvane_host_core::session_driver::HostIdentity& identity, const std::optional<std::string>& lan_url,
    bool allow_tailnet, std::uint16_t lan_port, const std::string& relay_url,
    const corvane_host_core::transport::relay::RelayClient& relay,
    corvane_host_core::host_platform::HostPlatform& platform, std::chrono::steady_clock::time_point now);

// The record of a confirm held for the operator: the SAS shown for the code
// and unstated modes (not for QR and tailnet, which pin the host key by
// other means); origin "code", "qr", "tailnet" or none for unstated; the
// tailnet peer's node, login and whether it is another account's.
PendingPairing pending_pairing_for_hold(std::string client_device_id, std::string client_name, std::string sas,
                                        std::uint64_t expires_at_unix, corvane_host_core::pairing::PairingMode mode,
                                        const std::optional<corvane_host_core::pairing::TailnetPeerCard>& tailnet);

// Announces the stored roster to the relay: one PAIRED_CLIENT_UPLOAD per
// "active" client whose key decodes, in roster order.
void push_paired_client_roster(const corvane_host_core::transport::relay::RelayClient& relay);

// What the direct paths a viewer is told become: with the Tailscale-direct
// setting on, the tailnet URL (nothing at all without one, so the viewer
// keeps what it knows); with it off, the empty announcement, which clears
// the viewer's stored tailnet path. Nothing either way when `last_sent`
// (the session's last announcement) equals it.
std::optional<corvane_proto::HostDirectPaths> direct_paths_announcement(
    bool tailscale_direct, std::optional<std::string> tailnet_v4_url,
    const std::optional<corvane_proto::HostDirectPaths>& last_sent);

// The 5 s duty's pairing part: an armed round older than its lifetime is
// dropped with its panel ("pairing round expired — re-arm from the panel");
// the held confirm's record leaves the status once the engine's hold has
// expired. `round` is the loop's pairing-round slot.
void expire_pairing(std::optional<corvane_host_core::pairing::PairingState>& round,
                    const corvane_host_core::session_driver::SessionDriver& driver,
                    std::chrono::steady_clock::time_point now);

// The refusal of an operator's decision with nothing to decide.
inline constexpr std::string_view NO_PAIRING_TO_DECIDE =
    "there is no pairing request waiting for a decision on this machine";

// The operator's decision on the confirm the engine holds: the engine's
// batch to carry out, or NO_PAIRING_TO_DECIDE when nothing is held or the
// hold outlived its 300 s. `verdict` is a tailnet hold's fresh verifier
// answer (asked only when one is approved). The status's record of the
// request is cleared whatever the engine answered.
std::expected<corvane_host_core::session_driver::Actions, std::string> decide_held_pairing(
    corvane_host_core::session_driver::SessionDriver& driver, bool approve, std::chrono::steady_clock::time_point now,
    std::optional<corvane_host_core::tailscale_whois::VerifyAnswer> verdict);

// How long the loop waits for the Tailscale daemon on one request (and on
// the re-check before an operator's approval) before it gives up.
inline constexpr std::chrono::milliseconds TAILNET_WAIT_BOUND{3000};

// Re-verifies the peer of a held tailnet confirm: the relay has no address
// to judge (NotDetected); a LAN connection that is gone is a Transport
// failure "the connection closed before the approval"; otherwise the
// verifier's answer for the connection's peer address, asked on the
// blocking pool. No verifier: Unsupported. An answer that takes longer than
// `bound` on `clock` is a Transport failure "timed out" (the call ends on
// its own).
boost::asio::awaitable<corvane_host_core::tailscale_whois::VerifyAnswer> tailnet_recheck(
    corvane_host_core::session_driver::Source source, const corvane_host_core::transport::lan::LanServer& lan,
    std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> verifier,
    std::chrono::milliseconds bound = TAILNET_WAIT_BOUND,
    corvane_core::clock::ClockPtr clock = corvane_core::clock::steady());

// Replaces every TailnetVerifyRequest of `batch` by what the daemon's
// answers lead to (a hold for the operator, an automatic pairing, or
// nothing), in order; the other actions keep their places. One request's
// answers are waited for at most `bound` in all, on `clock`.
boost::asio::awaitable<corvane_host_core::session_driver::Actions> resolve_tailnet_verifications(
    corvane_host_core::session_driver::Actions batch, corvane_host_core::session_driver::SessionDriver& driver,
    const corvane_host_core::transport::lan::LanServer& lan,
    std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> verifier,
    std::chrono::milliseconds bound = TAILNET_WAIT_BOUND,
    corvane_core::clock::ClockPtr clock = corvane_core::clock::steady());

}  // namespace corvane_host_runtime::host_runtime

// ================================================================ sessions, media and input
//   input.cpp           the injector chain, the input accounting, the trace clock
//   display_topology.cpp display wake on connect, DISPLAY_INFO, takeover and virtual displays
//   media_threads.cpp   the capture-and-encode thread (media_loop.h)
//   session.cpp         what a session's start and end open and close

#include "corvane_host_core/display_wake.h"
#include "corvane_host_core/platform/displays.h"

namespace corvane_host_runtime::host_runtime {

// ---------------------------------------------------------------- the trace clock

// Microseconds on the host's monotonic clock (CLOCK_MONOTONIC): the clock
// captured frames are stamped on, so ages and gaps are differences of like
// values.
std::uint64_t host_trace_mach_us() noexcept;

// ---------------------------------------------------------------- input accounting

// The kinds the accounting counts events by.
enum class InputKind : std::uint8_t { MouseMoves = 0, Clicks = 1, Scrolls = 2, Keys = 3 };
// The outcome of an accepted event (else the refusal's InjectReject code).
inline constexpr std::uint8_t INPUT_ACCEPTED = 255;

// A session's input counts. Counters saturate.
struct InputAcct {
  std::string session;  // empty: no session is being counted
  std::uint64_t mouse_moves = 0;
  std::uint64_t clicks = 0;
  std::uint64_t scrolls = 0;
  std::uint64_t keys = 0;
  std::uint64_t injected = 0;
  std::uint64_t rejected = 0;
  std::uint64_t view_only_dropped_key = 0;
  std::uint64_t view_only_dropped_pointer = 0;
  std::uint64_t view_only_dropped_scroll = 0;
  std::uint64_t view_only_dropped_other = 0;
  std::uint8_t last_reject = INPUT_ACCEPTED;  // 255: none
  std::uint64_t last_log = 0;                 // Unix ms of the latest accounting line
};

struct InputAcctCell {
  std::mutex mu;
  InputAcct value;
};

inline InputAcctCell INPUT_ACCT;

// The word the accounting line prints for a reject code: "ax_not_trusted"
// ... "unknown" for 0 to 6, "none" for 255 (and any other code).
std::string_view input_reject_word(std::uint8_t code) noexcept;
// Session start: every counter 0, no refusal, the session's id, the line's
// clock starting now.
void input_acct_begin(std::string session_id);
// One event of `kind`: counted with its outcome; at least 30 s after the
// last accounting line (a clock gone back counts as 0) a new one is written.
void input_acct_note(InputKind kind, std::uint8_t outcome);
void input_acct_note_at(InputKind kind, std::uint8_t outcome, std::uint64_t now_unix_ms);
// Session end: the id is taken out (the counters stay until the next begin)
// and, when there was one, the session's line is written.
void input_acct_end();
// "[CV-HOST-INPUT] session input accounting".
void log_input_acct(std::string_view session, const InputAcct& snapshot);

// ---------------------------------------------------------------- the injector chain

// Maps the viewer's pointer positions (in the frames it is sent) onto the
// captured display and refuses non-finite ones; everything else goes to
// the platform's injector unchanged. A refusal's line is timed by `clock`.
class RemappingInjector final : public corvane_host_core::traits::InputInjector {
 public:
  using Result = std::expected<void, corvane_host_core::Error>;
  RemappingInjector(std::unique_ptr<corvane_host_core::traits::InputInjector> inner,
                    corvane_core::clock::ClockPtr clock);

  Result inject_key(const corvane_proto::KeyEvent& key) override;
  Result inject_mouse(const corvane_proto::MouseEvent& pointer) override;
  Result release_held_input() override;
  std::optional<corvane_host_core::traits::InputReleaseEvidence> input_release_evidence() override;
  Result wake_display() override;

  // The geometry pointer events are mapped with (its capture size is the
  // size of the frames the viewer sees) and the display it belongs to (0:
  // the main display as bring-up found it).
  void set_geometry(const corvane_host_core::traits::DisplayGeometry& geometry, std::uint32_t display_id);
  const corvane_host_core::traits::DisplayGeometry& geometry() const noexcept { return geometry_; }
  std::optional<std::uint32_t> geometry_display() const noexcept { return display_; }

 private:
  std::unique_ptr<corvane_host_core::traits::InputInjector> inner_;
  corvane_core::clock::ClockPtr clock_;
  corvane_host_core::traits::DisplayGeometry geometry_;
  std::optional<std::uint32_t> display_;
  // A viewer can send a refused event with every message: each refusal's
  // line once per 10 s with a count.
  corvane_core::logging::RateLimitedLines reject_lines_;
};

// Counts every key and pointer event with its outcome into INPUT_ACCT and
// answers success for each, so that one refused event never fails the
// engine's handling of a frame.
class CountingInjector final : public corvane_host_core::traits::InputInjector {
 public:
  using Result = std::expected<void, corvane_host_core::Error>;
  explicit CountingInjector(std::unique_ptr<RemappingInjector> inner);

  Result inject_key(const corvane_proto::KeyEvent& key) override;
  Result inject_mouse(const corvane_proto::MouseEvent& pointer) override;
  Result release_held_input() override;
  // None: the chain keeps no edge counts.
  std::optional<corvane_host_core::traits::InputReleaseEvidence> input_release_evidence() override;
  Result wake_display() override;

  RemappingInjector& remapping() noexcept { return *inner_; }

 private:
  std::unique_ptr<RemappingInjector> inner_;
};

// The chain the runtime injects through: counting over remapping over the
// platform's injector.
std::unique_ptr<CountingInjector> make_injector_chain(std::unique_ptr<corvane_host_core::traits::InputInjector> inner,
                                                     corvane_core::clock::ClockPtr clock);

// ---------------------------------------------------------------- display wake and topology

// The wake-on-connect state of the process, behind its own lock.
struct WakeOnConnectCell {
  std::mutex mu;
  corvane_host_core::display_wake::WakeOnConnect value;
};

inline WakeOnConnectCell WAKE_ON_CONNECT;

// Decides whether to light the console for the session (recheck: the
// session's one re-check) and does it through the injector's wake_display;
// logs "[CV-HOST] display wake on connect method=… result=…".
void display_wake_on_connect_at(bool recheck, corvane_host_core::traits::InputInjector& injector,
                                std::chrono::steady_clock::time_point now);

// DISPLAY_INFO for a capture of width × height pixels: the single-display
// form named `host_name` under two displays, else every display with the
// captured one (or the main one, or the first) selected; the point size is
// half the pixel size.
corvane_proto::Bytes build_topology_message(corvane_host_core::traits::Displays& displays, std::uint32_t width,
                                            std::uint32_t height, std::string_view host_name,
                                            std::uint32_t captured_display_id);

// The answers this platform gives to the desktop takeover and the virtual
// display toggle.
DesktopTakeover topology_request_takeover();
VirtualDisplayStatus vdd_toggle();

// ---------------------------------------------------------------- session figures

// MediaCtl.encoded_packets when the previous session ended: a session's
// frame count is the difference. A new MediaCtl (a new runtime) starts it
// at 0 again.
inline std::atomic<std::uint64_t> SESSION_FRAMES_BASELINE{0};

// Raises the calling thread to the latency-bound priority and logs "[CV-HOST-PRIO]
// capture/encode thread priority" with the role; whether it worked.
bool raise_capture_encode_thread_priority(corvane_host_core::host_platform::HostPlatform& platform,
                                          std::string_view role);

// Sets MediaCtl.keyframe_requested when the LAN writer dropped stale video
// (logged); answers `requested`.
bool apply_direct_keyframe_request(bool requested, MediaCtl& ctl);

// Empties the video channel when a session is established (packets made
// before it are not its first frames); logs "dropped stale pre-establish
// media packets" with their count when there were any, and answers it.
std::size_t drain_stale_media(corvane_core::channel::Receiver<corvane_host_core::traits::EncodedPacket>& packets);

}  // namespace corvane_host_runtime::host_runtime
