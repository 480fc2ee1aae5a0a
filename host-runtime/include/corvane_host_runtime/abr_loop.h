// The adaptive bitrate state of the host loop: the session's transport
// class, the media policy seeded from the viewer's stored device profile,
// one window step per receiver report that sets the encoder's targets in
// the shared media control, relay congestion with its paced recovery
// keyframes, the host-busy detector, and the device profile written when
// the session ends.
//
// Runs on the loop's task only; every operation takes the time it runs at
// (the monotonic instant and the wall clock) so tests drive it on a virtual
// clock. Frames for the viewer (HOST_CLASS, HOST_BUSY) are left in the
// pending slots for the caller to send or drop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_core/ip_address.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_host_runtime/host_busy.h"
#include "corvane_host_runtime/host_media.h"
#include "corvane_media_policy/policy.h"
#include "corvane_proto/host_info.h"

namespace corvane_host_runtime::host_runtime {

struct MediaCtl;

using TransportClass = corvane_media_policy::transport::TransportClass;
using AbrInstant = std::chrono::steady_clock::time_point;

enum class LinkKind : std::uint8_t { Wifi = 0, Cellular = 1, Wired = 2, Unknown = 3 };
enum class ViewerPlatform : std::uint8_t { Ios = 0, Macos = 1, Windows = 2, Linux = 3, Unknown = 4 };
enum class ClassReason : std::uint8_t { RigPin = 0, ViewerReported = 1, FallbackUnknown = 2, DirectPeerAddress = 3 };

// "wifi", "cellular", "wired", "unknown".
std::string_view link_name(LinkKind link) noexcept;
// A link byte of CLIENT_INFO; anything above 2 is unknown.
LinkKind link_from_byte(std::uint8_t link) noexcept;
// "ios", "macos", "windows", "linux", "unknown".
std::string_view platform_name(ViewerPlatform platform) noexcept;
// "iOS", "macOS", "Windows", "Linux"; anything else (or none) is unknown.
ViewerPlatform platform_from_text(const std::optional<std::string>& text) noexcept;
// "rig-pin", "viewer-reported", "fallback:unknown-link+platform", "direct-peer-address".
std::string_view class_reason_word(ClassReason reason) noexcept;

// The class of a direct LAN session by its peer's address: private,
// loopback and link-local ranges are Lan, the rest DirectWan; none is Lan.
TransportClass class_by_peer_address(const std::optional<corvane_core::ip::Address>& peer) noexcept;
// The class of any other session: a pinned class, else the viewer's link,
// else the fallback for an unknown link.
std::pair<TransportClass, ClassReason> class_by_link(LinkKind link, ViewerPlatform platform,
                                                     std::optional<TransportClass> pinned) noexcept;

// The class table's floor and ceiling in bit/s.
double class_floor_bps(TransportClass c) noexcept;
double class_ceiling_bps(TransportClass c) noexcept;

// The test switches, read once per process: CORVANE_TEST_FORCE_CLASS
// ("wifi" or "cellular", trimmed, any case) and CORVANE_TEST_FORCE_RUNG
// (a decimal line count, an optional leading "+"), each logged loudly
// when it takes effect.
std::optional<TransportClass> parse_force_class(std::string_view raw) noexcept;
std::optional<std::uint32_t> parse_force_rung(std::string_view raw) noexcept;
// A switch's raw value (none: not set) as its pin, with its loud line.
std::optional<TransportClass> force_class_switch(std::optional<std::string_view> raw);
std::optional<std::uint32_t> force_rung_switch(std::optional<std::string_view> raw);
// The process's pins, read once.
std::optional<TransportClass> forced_class();
std::optional<std::uint32_t> forced_rung();

// One transport-class decision.
struct ClassDecisionLog {
  std::optional<double> r_hat_bps;
  std::string event;  // "session-start" or "class-change"
  LinkKind link_class = LinkKind::Unknown;
  TransportClass transport_class = TransportClass::Lan;
  ClassReason reason = ClassReason::FallbackUnknown;
  ViewerPlatform platform = ViewerPlatform::Unknown;
  std::optional<TransportClass> prev_class;

  void emit() const;
  // The same line through the session's limiter.
  void emit(corvane_core::logging::RateLimitedLines& lines, AbrInstant now) const;
  std::vector<std::uint8_t> wire() const;
};

// Recovery keyframes after relay congestion: at most one a second.
struct RelayIdrRecovery {
  std::optional<AbrInstant> last;
  // True when it asked for a keyframe.
  bool request(MediaCtl& media, AbrInstant now);
};

struct SessionAbr {
  corvane_media_policy::Policy session_policy;
  std::optional<double> delay_baseline_ms;
  corvane_media_policy::Decision last_decision;
  double local_queue_max_ms = 0;
  std::uint64_t applied_at_unix = 0;
  bool relay_congestion = false;
};

// The delay flags of one window against the baseline (updated in place).
struct DelayFlags {
  bool behind = false;
  bool rising = false;
};
DelayFlags delay_step(std::optional<double>& baseline, std::optional<double> delay_ms, std::uint32_t frames,
                      double second_delay_ms, double report_interval_s);

// What session start needs to know of the session.
struct AbrSessionFacts {
  std::string peer_device_id;
  bool direct_lan = false;  // direct over the LAN (not Tailscale, not relayed)
  std::optional<corvane_core::ip::Address> peer;
};

struct DecodeCeiling {
  bool set = false;
  std::uint32_t pixels = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const DecodeCeiling&, const DecodeCeiling&) = default;
};

inline constexpr std::size_t WINDOW_RATES_MAX = 8192;

// The lines a receiver report writes come at most this often each, so a
// viewer flooding reports cannot flood the log; reports at their own pace
// (about one a second) each get their lines.
inline constexpr std::chrono::milliseconds REPORT_LINE_INTERVAL{500};

struct AbrLoopState {
  AbrLoopState(evidence::HostEvidence recorder, AbrInstant now, std::uint64_t unix_ms);

  std::string peer_device_id;
  LinkKind viewer_link = LinkKind::Unknown;
  ViewerPlatform platform = ViewerPlatform::Unknown;
  std::optional<SessionAbr> session_abr;
  std::optional<std::vector<std::uint8_t>> pending_class_frame;
  std::optional<std::vector<std::uint8_t>> pending_busy_frame;
  RelayIdrRecovery idr_recovery;
  host_busy::HostBusyDetector busy_detector;
  std::uint8_t host_busy_severity = 0;
  evidence::HostEvidence evidence;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_window_ms;
  std::uint64_t last_report_ms = 0;
  AbrInstant last_report_at;
  double report_interval_s = 1.0;
  std::uint64_t sent_bytes_base = 0;
  std::uint64_t encoded_bytes_base = 0;
  std::uint64_t encoded_packets_base = 0;
  std::uint32_t frames_sent = 0;
  std::deque<std::uint32_t> window_rates;
  std::uint32_t stall_windows = 0;
  DecodeCeiling ceiling_candidate;
  std::uint32_t ceiling_count = 0;
  DecodeCeiling decode_ceiling;
  // The test switches in force (the process's, unless a test sets them).
  std::optional<TransportClass> pinned_class = forced_class();
  std::optional<std::uint32_t> pinned_rung = forced_rung();

  // A policy for the class, seeded from the peer's stored statistics.
  corvane_media_policy::Policy profile_seeded_policy(std::string_view peer, TransportClass c, std::string_view at,
                                                     std::int64_t now_unix);
  // The session is established: class, seed, targets; leaves HOST_CLASS in
  // pending_class_frame.
  void session_start(MediaCtl& media, const AbrSessionFacts& facts, AbrInstant now, std::uint64_t unix_ms);
  // The viewer's link facts of CLIENT_INFO; a relay class may change.
  void set_client_link(MediaCtl& media, std::uint8_t link, const std::optional<std::string>& platform_text,
                       AbrInstant now, std::int64_t now_unix);
  // The session ended: the profile is recorded and the state reset.
  void end_session(MediaCtl& media, std::int64_t now_unix);
  // The media snapshot's part of the bitrate loop.
  std::optional<host_media::AbrSnapshot> abr_snapshot() const;
  // One receiver-report window.
  void apply_allocation(MediaCtl& media, const corvane_proto::ReceiverReport& report, AbrInstant now,
                        std::uint64_t unix_ms);
  corvane_core::logging::RateLimitedLog enc_line{REPORT_LINE_INTERVAL};
  corvane_core::logging::RateLimitedLog abr_line{REPORT_LINE_INTERVAL};
  // Lines the session's viewer or the relay can set off with each message
  // (a congestion notice, a class changed by CLIENT_INFO): one per 10 s of
  // each kind, afresh for every session.
  corvane_core::logging::RateLimitedLines peer_lines;
  // The host-busy part of a window; answers the policy's host load.
  corvane_media_policy::HostLoad note_busy_step(const evidence::SysSample& sample, double actual_fps,
                                                double producer_q_ms, std::uint32_t target_fps);
  // A relay congestion notice.
  void on_relay_congestion(MediaCtl& media, std::optional<std::uint32_t> depth, AbrInstant now);
  // The relay send buffer's video rate from the policy's estimator.
  std::optional<double> send_buffer_video_bps() const;

 private:
  void decide_again(MediaCtl& media, AbrInstant now, std::int64_t now_unix);
};

}  // namespace corvane_host_runtime::host_runtime
