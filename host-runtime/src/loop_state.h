// What a running host owns, from bring-up to teardown, and the steps the
// module's sources share: the bring-up fills a LoopState, the event loop
// owns it and hands it to the executor, the command handlers, the periodic
// duties and teardown. Only the loop's task touches it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/clock.h"
#include "corvane_core/ip_address.h"
#include "corvane_core/platform/clipboard.h"
#include "corvane_host_core/audio.h"
#include "corvane_host_core/frame.h"
#include "corvane_host_core/host_platform.h"
#include "corvane_host_core/io/keep_awake.h"
#include "corvane_host_core/io/lan.h"
#include "corvane_host_core/io/relay.h"
#include "corvane_host_core/io/state_roster_store.h"
#include "corvane_host_core/io/transport.h"
#include "corvane_host_core/pairing.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_host_runtime/abr_loop.h"
#include "corvane_host_runtime/audio_thread.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_host_runtime/host_media.h"
#include "corvane_host_runtime/file_settings.h"
#include "corvane_host_runtime/relay_requests.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/mdns_advertise.h"
#include "corvane_host_runtime/recovery.h"
#include "corvane_host_runtime/tailnet_discovery_task.h"
#include "corvane_host_runtime/media_trace.h"

namespace corvane_host_runtime::host_runtime {

namespace net = boost::asio;
namespace sd = corvane_host_core::session_driver;
namespace hp = corvane_host_core::host_platform;
namespace transport = corvane_host_core::transport;
using Instant = std::chrono::steady_clock::time_point;

// The loop's branches, in their fixed order.
enum Branch : std::size_t {
  BRANCH_EXTERNAL_CONTROL = 0,
  BRANCH_APPROVED_FRAMES = 1,
  BRANCH_INBOUND = 2,
  BRANCH_COMMANDS = 3,
  BRANCH_VIDEO = 4,
  BRANCH_AUDIO = 5,
  BRANCH_TIMER_5S = 6,
  BRANCH_TIMER_1S_WAKE = 7,
  BRANCH_TIMER_1S_MEDIA = 8,
  BRANCH_TIMER_25MS = 9,
  BRANCH_TIMER_700MS = 10,
  BRANCH_TIMER_10MS = 11,
  BRANCH_TIMER_100MS = 12,
  BRANCH_TIMER_250MS = 13,
  BRANCH_DRIVER_DEADLINE = 14,
  BRANCH_COUNT = 15,
};

// The branch's name in log lines.
std::string_view branch_name(std::size_t branch) noexcept;

struct LoopState {
  LoopState(HostRuntimeConfig cfg, corvane_core::clock::ClockPtr runtime_clock)
      : config(std::move(cfg)), clock(std::move(runtime_clock)) {}
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;
  // Stops and joins the media threads still running (a failed start, a
  // cancelled loop); the ends of the runtime have joined them already.
  ~LoopState();

  HostRuntimeConfig config;  // its receivers are moved out into the fields below
  // What bring-up and the loop's end read the time from; a turn of the
  // loop hands its `now` to the handlers instead.
  corvane_core::clock::ClockPtr clock;
  std::shared_ptr<hp::HostPlatform> platform;
  net::any_io_executor executor;

  // Identity and the relay in force.
  sd::HostIdentity identity;
  std::string relay_url;

  // Channels.
  transport::InboundSender inbound_tx;  // the loop's own: inbound never reads as closed
  transport::InboundReceiver inbound_rx;
  UiCmdReceiver commands_rx;
  corvane_core::channel::Receiver<corvane_host_core::traits::EncodedPacket> video_rx;
  corvane_core::channel::Receiver<corvane_host_core::audio::EncodedAudio> audio_rx;
  bool audio_live = false;  // an audio thread runs and its channel has not closed
  corvane_core::channel::Receiver<Frame> external_control_rx;
  corvane_core::channel::Receiver<Frame> approved_rx;
  bool external_control_live = false;
  bool approved_live = false;

  // Transports.
  std::optional<transport::lan::LanServer> lan;
  std::uint16_t lan_port = 0;
  std::optional<std::string> lan_url;
  std::optional<transport::relay::RelayClient> relay;
  // The recovery enrollment prepared at bring-up, and its renewal task.
  std::optional<recovery::Prepared> recovery_enrollment;
  recovery::Renewal recovery_renewal;
  // The mDNS advertisement task; dropping it withdraws the advertisement.
  mdns_advertise::AdvertiseTask advertise;

  // Notifiers and the display-change count they raise.
  std::unique_ptr<hp::Notifier> power_notifier;
  std::unique_ptr<hp::Notifier> display_notifier;
  std::shared_ptr<std::atomic<std::uint64_t>> display_changes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t display_changes_seen = 0;

  // The engine and what it is handed.
  corvane_host_core::roster_store::StateRosterStore roster;
  std::unique_ptr<sd::SessionDriver> driver;
  // The video encoder, made at bring-up so its codecs set the engine's
  // codec list; the capture-and-encode thread takes it when it starts.
  std::unique_ptr<corvane_host_core::traits::VideoEncoder> video_encoder;
  std::optional<corvane_host_core::pairing::PairingState> pairing_round;
  // The Tailscale daemon's view, for codeless pairing confirms (null: none
  // on this platform).
  std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> tailnet_verifier;
  // The tailnet discovery responder's task (released at the loop's end).
  tailnet_discovery_task::DiscoveryTask tailnet_discovery;

  // Platform services the loop uses.
  std::unique_ptr<corvane_host_core::traits::Displays> displays;
  std::unique_ptr<corvane_host_core::traits::NetworkInterfaces> network;
  // Counting over remapping over the platform's injector; its geometry
  // follows the captured display.
  std::unique_ptr<CountingInjector> injector;
  std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard;
  FileProviderSlot file_provider;
  // The file service while file transfer is on (it then owns the provider
  // and file_provider holds a refusing placeholder), the clipboard image
  // exchange of the established session, and the last browse request.
  FileServiceSlot file_service;
  ClipboardBlobsSlot clipboard_blobs;
  std::optional<Instant> last_browse;
  // The 10 ms duty last showed browsing, a transfer or a clipboard image in
  // flight in the status: it runs again until the status shows none.
  bool files_status_busy = false;
  // The relay's Wake-on-LAN forwards let through.
  WolForwardLimiter wol_limiter;
  // Set while a relay evidence request is being answered: the relay gets
  // one answer at a time, a request meanwhile is dropped (the line about
  // it rate-limited).
  std::shared_ptr<std::atomic<bool>> evidence_answering = std::make_shared<std::atomic<bool>>(false);
  corvane_core::logging::RateLimitedLog evidence_dropped_line;
  // Lines a peer can cause with every message it sends, each kind once per
  // 10 s with a count: those of the established session (begun afresh by
  // every session), and those of the relay and of peers outside a session.
  corvane_core::logging::RateLimitedLines session_lines;
  corvane_core::logging::RateLimitedLines peer_lines;
  // The viewer's receiver reports, at most one line per REPORT_LINE_INTERVAL
  // (afresh for every session).
  corvane_core::logging::RateLimitedLog report_line{REPORT_LINE_INTERVAL};
  bool service_host = false;
  bool user_session_worker = false;
  bool clipboard_images = false;
  std::optional<corvane_host_core::keep_awake::KeepAwake> keep_awake;

  // Media.
  std::shared_ptr<MediaCtl> media = std::make_shared<MediaCtl>();
  std::shared_ptr<std::atomic<bool>> audio_config_resend = std::make_shared<std::atomic<bool>>(true);
  AudioConfigRecovery audio_recovery;
  corvane_host_core::frame::FrameSender frame_sender;
  std::optional<AbrLoopState> abr;
  host_media::Sampler media_sampler;  // the 1 s media duty's previous sample
  // The 250 ms duty's memos: the heartbeat period's peak depth and ticks,
  // and the counters at the last heartbeat.
  struct Heartbeat {
    std::uint64_t peak_depth = 0;
    std::uint32_t depth_ticks = 0;
    std::uint64_t written = 0;
    std::uint64_t blocked = 0;
    std::uint64_t encoded_bytes = 0;
    std::uint64_t encoded_packets = 0;
    std::uint64_t stale_drops = 0;
    Instant at{};
  } heartbeat;
  // The "corvane-media" and "corvane-audio" threads; each ends once media
  // is not running and its channel's receiver above is closed.
  std::unique_ptr<hp::Thread> media_thread;
  std::unique_ptr<hp::Thread> audio_thread;
  CaptureExtent capture_extent;
  bool media_trace = false;
  media_trace::HostRouteTraceWindow route_trace;
  Instant route_trace_emitted{};

  // Session and periodic memos (the 1 s, 100 ms and video duties).
  std::optional<bool> desktop_state_sent;  // the last desktop state sent to the viewer
  bool capture_death_latch = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> advertised_extent;
  std::uint64_t advertised_generation = 0;
  bool extent_pending = false;
  std::uint64_t frames_at_advertisement = 0;
  std::optional<std::pair<double, double>> last_cursor_sent;
  std::uint32_t cursor_failures = 0;
  // The send cadence of the video branch, logged once a second.
  struct Cadence {
    Instant window_start{};
    std::optional<Instant> last_packet;
    std::uint64_t packets = 0;
    double interval_sum_ms = 0;
    double interval_max_ms = 0;
    std::uint64_t bytes = 0;
    std::uint64_t msgs_max = 0;
  } cadence;

  // Loop control: the completion of an orderly teardown, the input whose
  // closing ends the loop, and waiting work a handler leaves for the loop
  // to finish before it serves the next input.
  bool teardown_requested = false;
  std::optional<corvane_core::channel::OneshotSender<std::monostate>> pending_completion;
  std::optional<std::string> closed_input;  // "inbound", "command" or "video"
  std::function<net::awaitable<void>()> follow_up;
};

// A line of `lines` (the state's session_lines or peer_lines) at `now`,
// its kind the message text.
inline void limited_line(corvane_core::logging::RateLimitedLines& lines, Instant now,
                         corvane_core::logging::Level level, std::string_view message,
                         std::initializer_list<corvane_core::logging::Field> fields = {}) {
  lines.log(now, level, LOG_TARGET, message, fields);
}

// ---------------------------------------------------------------- bring-up (bringup.cpp)

// Brings everything up in order; the first step that aborts answers its
// error (everything built so far is then released by release_transports
// and the state's destruction).
net::awaitable<std::expected<void, std::string>> bring_up(LoopState& s);

// ---------------------------------------------------------------- the loop (event_loop.cpp)

// Serves the inputs until teardown or a closed input.
net::awaitable<void> run_loop(LoopState& s);

// The branch handlers.
void on_inbound(LoopState& s, std::optional<transport::HostInbound> item, Instant now);
void on_external_control(LoopState& s, std::optional<Frame> frame, Instant now);
void on_approved_frame(LoopState& s, std::optional<Frame> frame, Instant now);
void on_video(LoopState& s, std::optional<corvane_host_core::traits::EncodedPacket> packet, Instant now);
void on_audio(LoopState& s, std::optional<corvane_host_core::audio::EncodedAudio> packet, Instant now);
// Moves the input geometry onto the display the viewer selected.
void follow_input_geometry(LoopState& s);
// Whether a session is established (a source and a finished handshake).
bool session_established(const LoopState& s);
// Whether the desktop is locked now: the configuration's probe, else the
// platform's lock state (unreadable counts as unlocked).
bool desktop_locked(LoopState& s);

// ---------------------------------------------------------------- the executor (executor.cpp)

// The batch procedure: carry_out is its steps 1 to 3 (it answers whether
// the batch ended a session, then post_actions and apply_actions),
// flush_route_trace_after its step 4; run_batch all four.
bool carry_out(LoopState& s, sd::Actions actions, Instant now);
void flush_route_trace_after(LoopState& s, bool session_ended);
void run_batch(LoopState& s, sd::Actions actions, Instant now);
void post_actions(LoopState& s, sd::Actions& actions);
void apply_actions(LoopState& s, sd::Actions actions, Instant now);
// Hands one inbound frame to the engine.
sd::Actions dispatch_inbound_frame(LoopState& s, const sd::Source& source, std::span<const std::uint8_t> frame,
                                   Instant now);
// Sends the bitrate loop's pending HOST_CLASS and HOST_BUSY frames to an
// established session, else drops them.
void send_pending_abr_frames(LoopState& s);
// route() on the loop's transports.
bool route_frame(LoopState& s, const sd::Source& source, Frame bytes);
// The viewer picked the display at `index` of the list: capture follows it
// and the viewer is sent the new DISPLAY_INFO.
void select_display(LoopState& s, std::uint64_t index, Instant now);

// ---------------------------------------------------------------- sessions (session.cpp)

// What SessionEstablished opens and SessionEnded closes, in their order.
void session_start(LoopState& s, const sd::Action::SessionEstablished& established, Instant now);
void session_end(LoopState& s, const sd::Action::SessionEnded& ended);
// The session's transport word ("lan", "tailscale" or "relay") and the
// LAN peer's address when one is known.
std::pair<std::string, std::optional<corvane_core::ip::Address>> session_transport(LoopState& s);

// ---------------------------------------------------------------- pairing (pairing_actions.cpp, tailnet_verify.cpp)

// The executor's pairing variants.
void send_host_direct_paths(LoopState& s);
void reregister_with_roster(LoopState& s);
void on_paired(LoopState& s, const sd::Action::Paired& paired);
void hold_pairing_confirm(LoopState& s, const sd::Action::HoldPairingConfirm& held);
void drop_unresolved_tailnet_request(const sd::Action::TailnetVerifyRequest& request);
void roster_changed();
// UiCmd::RearmPairing: a new round in the slot, or the old one kept.
void rearm_pairing(LoopState& s, Instant now);
// UiCmd::DecidePendingPairing; a tailnet approval's re-check is left to the
// loop as the follow-up.
void decide_pending_pairing(LoopState& s, UiCmd::DecidePendingPairing cmd);
// Whether an inbound batch needs the Tailscale daemon before it is carried
// out; if so, the loop's follow-up resolves it, then finishes the item.
bool defer_tailnet_batch(LoopState& s, sd::Actions& batch);

// ---------------------------------------------------------------- files and clipboard (files_clipboard.cpp)

HostFileFacts file_facts(const LoopState& s);
// The session's transport class (TransportClass as a byte).
std::uint8_t session_transport_class(const LoopState& s);
// The viewer's capability byte of its CLIENT_INFO; 0 unless established.
std::uint8_t peer_blob_caps(const LoopState& s);
// Bring-up: the file-transfer setting applied with the lock state now.
void apply_file_settings_at_start(LoopState& s, bool allow_file_transfer);
void on_clipboard_inbound(LoopState& s, const sd::Action::ClipboardInbound& inbound, Instant now);
void on_blob_frame(LoopState& s, const sd::Action::BlobFrame& blob, Instant now);
void on_fs_frame(LoopState& s, const sd::Action::FsFrame& request, Instant now);
void on_fs_refused(LoopState& s, const sd::Action::FsRefused& refused, Instant now);
// Before a session request (type 4 or 5) reaches the engine: the file gate
// applied again when it went stale.
void regate_before_session_request(LoopState& s, std::span<const std::uint8_t> frame);
// Session start: the image exchange (step 2), the file service's session
// (step 12); session end: the file service's transfers (step 3), the
// exchange (step 7).
void files_session_start(LoopState& s, const std::string& session_id);
void files_session_begin_service(LoopState& s, const std::string& session_id);
void files_session_end_service(LoopState& s);
void files_session_end(LoopState& s);
// Whether the 10 ms transfer pump has anything to do: a transfer, a folder
// read, a hashing pull, a request not yet seen by it, or a status that
// still shows one of them. Off otherwise, so an idle loop sleeps.
bool files_pump_due(const LoopState& s);
// The 1 s duty's capability re-advertisement on a lock change.
void refresh_file_caps(LoopState& s, bool locked);
void set_clipboard_auto_sync(LoopState& s, bool enabled);
void set_allow_file_transfer(LoopState& s, bool enabled);
void set_allow_controller_delete(LoopState& s, bool enabled);
void send_clipboard_now(LoopState& s, Instant now);

// ---------------------------------------------------------------- relay side requests (relay_actions.cpp)

void dispatch_wol_forward(LoopState& s, const std::string& target, const std::string& mac, Instant now);
// The wake-information job with the loop's relay client.
void send_wake_info(LoopState& s, bool dedupe);
void on_update_push(LoopState& s, const corvane_proto::UpdateAvailable& push, Instant now);
void on_evidence_request(LoopState& s, corvane_proto::EvidenceRequest request, Instant now);
// The connection summary to the relay this runtime registered with.
void start_session_summary(LoopState& s, evidence::SessionSummaryUpload plan);

// ---------------------------------------------------------------- commands (loop_commands.cpp)

void on_command(LoopState& s, std::optional<UiCmd> cmd, Instant now);

// ---------------------------------------------------------------- periodic duties (periodic.cpp)

void on_timer_5s(LoopState& s, Instant now);
void on_timer_1s_wake(LoopState& s, Instant now);
void on_timer_1s_media(LoopState& s, Instant now);
void on_timer_25ms(LoopState& s, Instant now);
void on_timer_700ms(LoopState& s, Instant now);
void on_timer_10ms(LoopState& s, Instant now);
void on_timer_100ms(LoopState& s, Instant now);
void on_timer_250ms(LoopState& s, Instant now);
// The session driver's tick, due at its next_deadline().
void on_driver_deadline(LoopState& s, Instant now);
// The heartbeat memos start again from the session's counters.
void restart_heartbeat(LoopState& s, Instant now);

// ---------------------------------------------------------------- teardown (teardown.cpp)

// UiCmd::Teardown's steps up to the transports; leaves the waiting part to
// the loop as its follow-up.
void begin_teardown(LoopState& s, corvane_core::channel::OneshotSender<std::monostate> done, Instant now);
// Ends the session through the engine, stops media, releases the hold,
// forgets the round and shows the host stopped (teardown's steps 3 to 8,
// also run when an input closed).
void stop_hosting(LoopState& s, MediaReason why, Instant now);
// Shuts the relay client down, stops the LAN server's accepting (waiting
// for it) and closes every LAN connection.
net::awaitable<void> release_transports(LoopState& s);
// Leaving the loop: finalizes an orderly teardown, or makes a loop ended
// by a closed input leave the start state clear (its error is returned).
// Either way the media threads have ended when it returns.
net::awaitable<std::expected<void, std::string>> leave_loop(LoopState& s);
// Stops media, closes the media threads' channels and waits (on the
// blocking pool) until both threads have ended.
net::awaitable<void> end_media_threads(LoopState& s);

// ---------------------------------------------------------------- media threads (media_threads.cpp)

// The bodies of the "corvane-media" and "corvane-audio" threads; the first
// makes its capturer on `platform` and uses `encoder` (made there too when
// null).
void media_loop(hp::HostPlatform& platform, std::unique_ptr<corvane_host_core::traits::VideoEncoder> encoder,
                corvane_core::channel::Sender<corvane_host_core::traits::EncodedPacket> packets,
                std::shared_ptr<MediaCtl> ctl, std::optional<ExternalVideo> external, bool media_trace);
// The video encoder of this host's media thread, on `platform`'s backend.
std::unique_ptr<corvane_host_core::traits::VideoEncoder> make_video_encoder(hp::HostPlatform& platform);
void audio_loop(hp::HostPlatform& platform, corvane_core::channel::Sender<corvane_host_core::audio::EncodedAudio> packets,
                std::shared_ptr<std::atomic<bool>> resend, std::shared_ptr<MediaCtl> ctl);

}  // namespace corvane_host_runtime::host_runtime
