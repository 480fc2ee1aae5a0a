// The host's protocol engine for one viewer session at a time.
//
// SessionDriver is sans-I/O: the host runtime feeds it every inbound frame
// with the transport it came from, ticks, transport closures and operator
// calls, each with the current monotonic instant, and carries out the
// returned Action list in order. It owns no socket, thread, timer or clock
// and draws no randomness of its own: it is handed its roster store (the
// paired clients, and the agent token a relayed pairing may bring), its
// random source (session ids and Noise ephemeral keys) and its
// configuration, and it says when it next needs a tick (next_deadline).
// One owner, one call at a time; no call fails: every input gives a
// (possibly empty) action list.
//
// Pairing: the runtime arms a round with a code; a PAIRING_CONFIRM with that
// code (direct form) pairs the viewer, one forwarded by the relay pairs an
// active client again only with its pinned key and is otherwise held for
// the operator, and a codeless one on a LAN connection may go to the
// Tailscale verifier (Action::TailnetVerifyRequest), whose answer comes back
// through begin_tailnet_hold or complete_tailnet_auto_pair. One confirm is
// held at a time, first come, for at most 300 s. UNPAIR_NOTIFY, UNPAIR_ACK
// and MSG_WOL_FORWARD are honoured only from the relay.
//
// A session: AUTH_REQUEST and SESSION_REQUEST on a LAN connection, or the
// relay's SESSION_READY, start it; the three Noise XX messages establish it
// once the viewer's static key equals the key pinned in the roster (never
// learnt from the handshake); from then on every message is sealed.
// Silence, a closed transport, SESSION_END, an operator call or a failed
// step ends it.
//
// A session that starts while another is live does not end the live one: it
// runs its handshake beside it as the pending session (one at a time; a
// newer request replaces an older pending one). Only when its handshake has
// verified the pinned key does it supersede the live session (SESSION_END
// to the old route, Action::SessionEnded with superseded true) and take its
// place. Until then whatever the pending session's peer does (a wrong key,
// a failed step, silence, a closed transport) ends the pending session
// alone: its peer gets what a failed session's peer gets, and the runtime,
// which never heard of it, gets no Action::SessionEnded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "corvane_core/instant.h"
#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"
#include "corvane_core/random.h"
#include "corvane_core/variant_access.h"
#include "corvane_host_core/blob_frame.h"
#include "corvane_host_core/fs_frame.h"
#include "corvane_host_core/pairing.h"
#include "corvane_host_core/platform/input_injector.h"
#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_host_core/roster_store.h"
#include "corvane_host_core/session.h"
#include "corvane_host_core/tailscale_whois.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/host_info.h"

namespace corvane_host_core::session_driver {

using corvane_proto::ByteView;
using corvane_proto::Bytes;
using Instant = corvane_core::clock::Instant;

// Where a frame came from or goes to; also the route of a session.
class Source {
 public:
  enum class Kind : std::uint8_t { Lan = 0, Relay = 1 };

  // One accepted connection of the LAN WebSocket server.
  static Source lan(std::uint64_t conn_id) noexcept { return Source(Kind::Lan, conn_id); }
  // The single relay WebSocket connection.
  static Source relay() noexcept { return Source(Kind::Relay, 0); }

  Kind kind() const noexcept { return kind_; }
  bool is_lan() const noexcept { return kind_ == Kind::Lan; }
  bool is_relay() const noexcept { return kind_ == Kind::Relay; }
  // The LAN connection id; 0 for the relay.
  std::uint64_t conn_id() const noexcept { return conn_id_; }

  // "lan:<id>" or "relay", for log fields.
  std::string describe() const;

  friend bool operator==(const Source&, const Source&) = default;

 private:
  Source(Kind kind, std::uint64_t conn_id) noexcept : kind_(kind), conn_id_(conn_id) {}
  Kind kind_;
  std::uint64_t conn_id_;
};

// This host, as the driver is created with it.
struct HostIdentity {
  std::string device_id;
  std::string host_name;
  std::string platform;
  Bytes noise_private_key;
  Bytes noise_public_key;
};

// What the host runtime decides for the driver. Given at construction and
// replaced with set_config; each value counts from the next call on.
struct DriverConfig {
  // CAPABILITIES element 9 (the runtime's advertised host version).
  std::string host_version;
  // CAPABILITIES element 8 and VIRTUAL_DISPLAY_STATUS element 0.
  bool virtual_display_capability = false;
  // Codeless LAN pairing confirms may go to the Tailscale verifier.
  bool tailnet_door = false;
  // The file gate: file offers and browse requests reach the provider only
  // with all three.
  bool file_transfer_allowed = false;
  bool interactive_user_present = false;
  bool provider_can_browse = false;
  // CAPABILITIES element 7.
  std::uint8_t file_caps = 0;
  friend bool operator==(const DriverConfig&, const DriverConfig&) = default;
};

// A direct-form pairing confirm offered to the Tailscale verifier.
struct TailnetConfirm {
  std::string client_device_id;
  std::string client_name;
  Bytes client_key;
  std::optional<tailscale_whois::TailnetClaim> claim;
  friend bool operator==(const TailnetConfirm&, const TailnetConfirm&) = default;
};

// One effect for the host runtime to carry out. The variants keep their
// place in `value` (Send is index 0 ... EvidenceRequest index 34).
struct Action : corvane_core::VariantAccess<Action> {
  struct Send {
    Source route;
    Bytes frame;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct SessionEstablished {
    std::string session_id;
    std::string client_id;
    friend bool operator==(const SessionEstablished&, const SessionEstablished&) = default;
  };
  struct SessionEnded {
    std::string session_id;
    bool superseded = false;
    bool view_only = false;  // the session's flag at its end
    friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
  };
  struct ReleaseHeldInput {
    friend bool operator==(const ReleaseHeldInput&, const ReleaseHeldInput&) = default;
  };
  struct SendVirtualDisplayStatus {
    friend bool operator==(const SendVirtualDisplayStatus&, const SendVirtualDisplayStatus&) = default;
  };
  struct RequestKeyframe {
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  struct SetAudioMuted {
    bool muted = false;
    friend bool operator==(const SetAudioMuted&, const SetAudioMuted&) = default;
  };
  struct SelectDisplay {
    std::uint64_t index = 0;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  };
  struct AddVirtualDisplay {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_hz = 0;
    friend bool operator==(const AddVirtualDisplay&, const AddVirtualDisplay&) = default;
  };
  struct RemoveVirtualDisplay {
    std::uint32_t slot = 0;
    friend bool operator==(const RemoveVirtualDisplay&, const RemoveVirtualDisplay&) = default;
  };
  struct InputInjected {
    friend bool operator==(const InputInjected&, const InputInjected&) = default;
  };
  struct ReceiverReport {
    std::optional<corvane_proto::ReceiverReport> report;  // absent when the body was malformed
    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
  };
  struct ClassifyTransport {
    std::optional<std::string> platform;
    std::uint8_t link = 3;  // 0 wifi, 1 cellular, 2 wired, 3 other
    friend bool operator==(const ClassifyTransport&, const ClassifyTransport&) = default;
  };
  struct CodecNegotiated {
    std::uint8_t codec = 0;  // traits::CODEC_H264 or traits::CODEC_HEVC
    friend bool operator==(const CodecNegotiated&, const CodecNegotiated&) = default;
  };
  struct SetPeerFragmentation {
    std::optional<bool> accepts;  // absent when the viewer did not say
    friend bool operator==(const SetPeerFragmentation&, const SetPeerFragmentation&) = default;
  };
  struct SetMediaTimestamps {
    bool enabled = false;
    friend bool operator==(const SetMediaTimestamps&, const SetMediaTimestamps&) = default;
  };
  struct LocalCursorNegotiated {
    bool local_cursor = false;
    friend bool operator==(const LocalCursorNegotiated&, const LocalCursorNegotiated&) = default;
  };
  struct SendHostDirectPaths {
    friend bool operator==(const SendHostDirectPaths&, const SendHostDirectPaths&) = default;
  };
  struct ClipboardInbound {
    std::string text;
    bool sensitive = false;
    friend bool operator==(const ClipboardInbound&, const ClipboardInbound&) = default;
  };
  struct BlobFrame {
    blob_frame::BlobFrame frame;
    friend bool operator==(const BlobFrame&, const BlobFrame&) = default;
  };
  struct FsFrame {
    fs_frame::FsFrame frame;
    friend bool operator==(const FsFrame&, const FsFrame&) = default;
  };
  // An FS_ERROR body to seal and send (build_fs_send with FS_ERROR).
  struct FsRefused {
    Bytes body;
    corvane_proto::fs::FsErrorCode code;
    friend bool operator==(const FsRefused&, const FsRefused&) = default;
  };
  struct Reregister {
    friend bool operator==(const Reregister&, const Reregister&) = default;
  };
  struct Paired {
    std::string client_device_id;
    bool via_relay = false;
    bool repair = false;
    pairing::PairingMode mode = pairing::PairingMode::Unstated;
    friend bool operator==(const Paired&, const Paired&) = default;
  };
  struct HoldPairingConfirm {
    std::string client_device_id;
    std::string client_name;
    Bytes client_key;
    std::optional<pairing::TailnetPeerCard> tailnet;
    pairing::PairingMode mode = pairing::PairingMode::Unstated;
    friend bool operator==(const HoldPairingConfirm&, const HoldPairingConfirm&) = default;
  };
  struct TailnetVerifyRequest {
    Source route;
    TailnetConfirm confirm;
    friend bool operator==(const TailnetVerifyRequest&, const TailnetVerifyRequest&) = default;
  };
  struct RosterChanged {
    friend bool operator==(const RosterChanged&, const RosterChanged&) = default;
  };
  struct E2ePing {
    Bytes body;  // the decrypted ping body
    friend bool operator==(const E2ePing&, const E2ePing&) = default;
  };
  struct RequestSas {
    friend bool operator==(const RequestSas&, const RequestSas&) = default;
  };
  struct RelayCongestion {
    std::optional<std::uint32_t> value;
    friend bool operator==(const RelayCongestion&, const RelayCongestion&) = default;
  };
  struct AudioConfigRetry {
    friend bool operator==(const AudioConfigRetry&, const AudioConfigRetry&) = default;
  };
  struct WolForward {
    std::string target;
    std::string mac;
    friend bool operator==(const WolForward&, const WolForward&) = default;
  };
  struct SendWakeInfo {
    friend bool operator==(const SendWakeInfo&, const SendWakeInfo&) = default;
  };
  struct UpdatePush {
    corvane_proto::UpdateAvailable update;
    friend bool operator==(const UpdatePush&, const UpdatePush&) = default;
  };
  struct EvidenceRequest {
    corvane_proto::EvidenceRequest request;
    friend bool operator==(const EvidenceRequest&, const EvidenceRequest&) = default;
  };

  std::variant<Send, SessionEstablished, SessionEnded, ReleaseHeldInput, SendVirtualDisplayStatus, RequestKeyframe,
               SetAudioMuted, SelectDisplay, AddVirtualDisplay, RemoveVirtualDisplay, InputInjected, ReceiverReport,
               ClassifyTransport, CodecNegotiated, SetPeerFragmentation, SetMediaTimestamps, LocalCursorNegotiated,
               SendHostDirectPaths, ClipboardInbound, BlobFrame, FsFrame, FsRefused, Reregister, Paired,
               HoldPairingConfirm, TailnetVerifyRequest, RosterChanged, E2ePing, RequestSas, RelayCongestion,
               AudioConfigRetry, WolForward, SendWakeInfo, UpdatePush, EvidenceRequest>
      value;

  // An Action is any of its variants.
  template <corvane_core::AlternativeOf<decltype(value)> T>
  Action(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // The variant's name ("Send", "SessionEnded", ...), for test output.
  std::string_view name() const noexcept;

  friend bool operator==(const Action&, const Action&) = default;
};

using Actions = std::vector<Action>;

// A frame for the live session's route.
struct RoutedFrame {
  Source route;
  Bytes frame;
  friend bool operator==(const RoutedFrame&, const RoutedFrame&) = default;
};

// The one common step of every session ending: logs "[CV-SESSEND] session
// end decided" (session_id, superseded, reason) and builds the action. The
// reason goes only to the log.
Action session_ended(std::string_view session_id, bool superseded, bool view_only, std::string_view reason);

// The silence after which a LAN session (any phase) and an established
// relayed session are reaped, and the direct-paths repetition period.
inline constexpr std::chrono::seconds LAN_SILENCE_LIMIT{15};
inline constexpr std::chrono::seconds RELAY_SILENCE_LIMIT{60};
inline constexpr std::chrono::seconds DIRECT_PATHS_PERIOD{15};
// Hot-path warnings are written at most once per this interval.
inline constexpr std::chrono::seconds LOG_INTERVAL{10};

class SessionDriver {
 public:
  enum class Phase : std::uint8_t { Handshaking, Established };

  // `roster` and `random` must outlive the driver.
  SessionDriver(HostIdentity identity, DriverConfig config, roster_store::RosterStore& roster,
                corvane_core::random::RandomSource& random);

  // ---- inputs
  Actions handle_frame(const Source& source, ByteView frame, traits::InputInjector& injector, Instant now);
  // handle_frame with operator_approved set for the duration of the call.
  Actions handle_operator_approved_frame(const Source& source, ByteView frame, traits::InputInjector& injector,
                                         Instant now);
  // Reaps a silent session and repeats the direct paths when they are due.
  Actions tick(Instant now);
  // The earliest instant at which tick has something to do: the live
  // session's reaping (one clock step past its silence limit, since a
  // silence of exactly the limit is not yet reaped) and its next
  // direct-paths repetition; an instant already past when the repetition
  // waits for its first tick. None when no tick would do anything. A tick
  // before the deadline returns no actions. The held pairing confirm is not
  // a deadline: its expiry is judged when it is decided or replaced.
  std::optional<Instant> next_deadline() const noexcept;
  Actions lan_closed(std::uint64_t conn_id);
  Actions relay_closed();
  Actions end_active_session();
  Actions fail_active_session(std::string_view reason);
  Actions end_session_for_client(std::string_view client_id);

  // ---- pairing
  // Arms a round, replacing any earlier one and its wrong-code count.
  void install_pairing(pairing::PairingState state);
  // No round is armed afterwards.
  void disarm_pairing();
  // The operator's decision on the held confirm. `answer` gives the
  // verifier's fresh verdict for the held peer; it is called only when a
  // tailnet hold is approved. None when nothing is held or the hold expired.
  std::optional<Actions> decide_pending_pairing(
      bool approve, Instant now, const std::function<std::optional<tailscale_whois::VerifyAnswer>()>& answer);
  // A codeless tailnet confirm (from Action::TailnetVerifyRequest) held for
  // the operator with the verified peer's card.
  Actions begin_tailnet_hold(const Action::TailnetVerifyRequest& request, const tailscale_whois::Eligibility& verdict,
                             const tailscale_whois::SelfIdentity& self_identity, Instant now);
  // A codeless tailnet confirm paired without the operator when both ends
  // are verified to the same login (re-checked on `recheck` before storing);
  // otherwise it falls back to begin_tailnet_hold.
  Actions complete_tailnet_auto_pair(const Action::TailnetVerifyRequest& request,
                                     const tailscale_whois::Eligibility& verdict,
                                     const tailscale_whois::SelfIdentity& self_identity,
                                     const std::optional<tailscale_whois::PinnedIdentity>& pinned,
                                     const tailscale_whois::VerifyAnswer& recheck, Instant now);

  // ---- unpairing
  // Marks the client "unpair_pending", tells the relay and ends its session.
  Actions unpair_client(std::string_view client_device_id);
  struct UnpairAll {
    Actions actions;
    std::size_t count = 0;  // the "active" clients found
  };
  // Marks every "active" client "unpair_pending", tells the relay and ends
  // the live session.
  UnpairAll unpair_all_clients();

  // ---- configuration from the runtime
  const DriverConfig& config() const noexcept { return config_; }
  void set_config(DriverConfig config) { config_ = std::move(config); }
  void set_host_codecs(std::vector<std::uint8_t> codecs);
  void set_display_info(Bytes frame);
  // Stores the DISPLAY_INFO frame; returns it for the live session when
  // that session is established.
  std::optional<RoutedFrame> update_display_info(Bytes frame);

  // ---- outbound builders: nothing when their preconditions fail
  std::optional<RoutedFrame> capabilities_refresh() const;
  // VIRTUAL_DISPLAY_STATUS with the slots of the displays the viewer added.
  std::optional<RoutedFrame> virtual_display_status(std::optional<std::string_view> note,
                                                    std::span<const std::uint32_t> added_slots);
  std::optional<std::string> streaming_session_id() const;
  std::optional<RoutedFrame> build_fs_send(std::uint8_t msg_type, ByteView body);
  std::optional<RoutedFrame> build_blob_send(std::uint8_t msg_type, ByteView body);
  std::optional<RoutedFrame> build_e2e_pong_send(ByteView body);
  std::optional<RoutedFrame> build_cursor_sync_send(double x, double y) const;
  std::optional<RoutedFrame> build_clipboard_send_marked(std::string_view text, bool sensitive);
  std::optional<RoutedFrame> build_host_direct_paths_send(const corvane_proto::HostDirectPaths& paths);

  // ---- what the runtime reads
  const HostIdentity& identity() const noexcept { return identity_; }
  const session::GateCounts& gate_counts() const noexcept { return gate_counts_; }
  // Zeroes the view-only drop counters: a new session counts afresh.
  void reset_gate_counts() noexcept { gate_counts_ = {}; }
  const std::string& advertised_codec() const noexcept { return advertised_codec_; }
  bool has_session() const noexcept { return session_.has_value(); }
  // The session whose handshake runs beside the live one, if any.
  std::optional<std::string> pending_session_id() const;
  std::optional<Phase> session_phase() const noexcept;
  std::optional<Source> session_source() const noexcept;
  std::optional<std::string> session_client_id() const;
  bool session_view_only() const noexcept { return session_ && session_->view_only; }
  // CLIENT_INFO element 11 of the live session (0 when absent).
  std::uint8_t session_peer_blob_level() const noexcept { return session_ ? session_->peer_blob_level : 0; }
  // The direct paths last sent to the viewer.
  const std::optional<corvane_proto::HostDirectPaths>* session_direct_paths() const noexcept;
  // The established session's transport keys, for sealing its media frames
  // (frame::FrameSender); null without an established session. Valid until
  // the next call that can end or replace the session.
  corvane_core::crypto::NoiseSession* media_session() noexcept;
  // The established session's viewer draws its own cursor and is sent the
  // host's cursor position (CLIENT_INFO element 8).
  bool session_cursor_sync() const noexcept {
    return session_ && session_->established() && session_->peer_local_cursor;
  }
  // The Noise handshake hash of the established session (both ends hold the
  // same value); nothing before the session is established.
  std::optional<Bytes> session_handshake_hash() const;
  // The client id a LAN connection authenticated as.
  std::optional<std::string> lan_client(std::uint64_t conn_id) const;
  // The armed round (also one past its lifetime), if any.
  const std::optional<pairing::PairingState>& pairing() const noexcept { return pairing_; }
  // The confirm held for the operator, when it came, and where its reply goes.
  const std::optional<pairing::PendingRelayConfirm>& held_confirm() const noexcept { return held_confirm_; }
  Instant held_at() const noexcept { return held_at_; }
  const std::optional<Source>& held_route() const noexcept { return held_route_; }

 private:
  struct Handshaking {
    corvane_core::crypto::NoiseSession session;
    corvane_core::noise::HandshakeState state;
  };
  struct Established {
    session::HostSession host_session;
  };
  struct ActiveSession {
    Source source;
    std::string session_id;
    std::string client_id;
    std::variant<Handshaking, Established> phase;
    std::optional<corvane_proto::HostDirectPaths> direct_paths;
    Instant last_inbound;
    std::optional<Instant> next_direct_paths;
    bool view_only = false;
    bool peer_clipboard = false;
    bool peer_local_cursor = false;
    bool peer_direct_paths = false;
    bool peer_virtual_display_status = false;
    bool direct_paths_started = false;
    std::uint8_t peer_blob_level = 0;
    // The CAPABILITIES sent at the session's start: a change while it
    // handshakes (when `capabilities_refresh` answers nothing) is sent at
    // establishment.
    Bytes advertised_caps;

    bool established() const noexcept { return std::holds_alternative<Established>(phase); }
  };

  // Plain frames.
  Actions dispatch_plain(const Source& source, std::uint8_t msg_type, ByteView body, Instant now);
  Actions on_auth(const Source& source, ByteView body, Instant now);
  Actions on_session_request(const Source& source, ByteView body, Instant now);
  Actions on_relay_session_ready(const Source& source, ByteView body, Instant now);
  // Writes `message` (a literal) unless it was written less than 10 s ago;
  // the next line then carries the count of those left out. For every line
  // a peer or the relay can cause with each message it sends (forged or
  // malformed frames, refused authentication and session requests,
  // rejected pairing confirms, relay-only messages over the LAN).
  void peer_line(Instant now, corvane_core::logging::Level level, std::string_view message,
                 std::initializer_list<corvane_core::logging::Field> fields = {});
  // The same for the lines the live session's viewer causes with its
  // requests, fresh for every session.
  void session_line(Instant now, corvane_core::logging::Level level, std::string_view message,
                    std::initializer_list<corvane_core::logging::Field> fields = {});
  Actions start_session(const Source& route, std::string session_id, std::string client_id, bool view_only,
                        Instant now);
  Actions on_noise(const Source& source, ByteView body);
  // The next handshake step of `s`, the live session or the pending one.
  Actions noise_step(ActiveSession& s, bool pending, ByteView message);
  // The pending session verified the pinned key: it supersedes the live one.
  Actions take_over(session::HostSession host_session);
  // What goes out at establishment of `s`: CAPABILITIES again when they
  // changed since its start, and the stored DISPLAY_INFO.
  void send_on_establishment(const ActiveSession& s, Actions& out) const;
  Actions on_client_info(ByteView body);

  // Pairing, unpairing and wake forwarding.
  Actions on_pairing_confirm(const Source& source, ByteView payload, Instant now);
  void note_wrong_code();
  bool hold_slot_busy(Instant now) const noexcept;
  Actions on_unpair_notify(const Source& source, ByteView payload, Instant now);
  Actions on_unpair_ack(const Source& source, ByteView payload, Instant now);
  Actions on_wol_forward(const Source& source, ByteView payload, Instant now);
  void forget_lan_client(std::string_view client_device_id);

  // Sealed frames.
  Actions handle_encrypted(const Source& source, ByteView frame, traits::InputInjector& injector, Instant now);
  Actions translate_event(session::InboundEvent event, bool gate_closed, Instant now);
  Actions refuse_before_provider(std::uint32_t req_id, corvane_proto::fs::FsErrorCode code);
  std::optional<corvane_proto::fs::FsErrorCode> file_gate(bool gate_closed) const;

  // Endings: take the session out, optionally tell the viewer.
  enum class EndNotice : std::uint8_t { None, Plain, RetryableOnLan };
  Actions end_session(EndNotice notice, bool superseded, std::string_view reason);
  // SESSION_END to an ending session's peer, unless `notice` is None.
  static Actions end_notice(const ActiveSession& ended, EndNotice notice);
  // Ends the pending session: its peer is told as a failed session's peer
  // is; no Action::SessionEnded.
  Actions end_pending(EndNotice notice, std::string_view reason);
  // The live session's part of tick.
  Actions tick_live(Instant now);

  Bytes build_capabilities() const;
  std::optional<RoutedFrame> seal_for_session(std::uint8_t msg_type, ByteView plaintext);
  session::HostSession* established_session() noexcept;

  HostIdentity identity_;
  DriverConfig config_;
  roster_store::RosterStore& roster_;
  corvane_core::random::RandomSource& random_;
  std::optional<ActiveSession> session_;
  std::optional<ActiveSession> pending_;  // handshaking beside session_
  std::string advertised_codec_ = "h265";
  std::vector<std::uint8_t> host_codecs_;
  std::optional<Bytes> display_info_;
  // The view-only gate's line: once per LOG_INTERVAL, fresh for every session.
  corvane_core::logging::RateLimitedLog gate_log_{LOG_INTERVAL};
  // Lines a peer or the relay can cause with every message it sends: one
  // per 10 s per line, with a count (peer_line).
  corvane_core::logging::RateLimitedLines peer_lines_{LOG_INTERVAL};
  corvane_core::logging::RateLimitedLines session_lines_{LOG_INTERVAL};
  std::unordered_map<std::uint64_t, std::string> lan_auth_;
  session::GateCounts gate_counts_;
  bool operator_approved_ = false;
  std::optional<pairing::PairingState> pairing_;
  std::uint32_t wrong_codes_ = 0;  // in the armed round
  std::optional<pairing::PendingRelayConfirm> held_confirm_;
  Instant held_at_{};
  std::optional<Source> held_route_;
};

}  // namespace corvane_host_core::session_driver
