// Inbound dispatch of a streaming viewer session, and its receive
// statistics.
//
// `dispatch` takes one parsed frame and decides by its message type and flag
// bits whether the body is plain or sealed, opens sealed bodies with the
// session's Noise session, sends video fragments through the reassembler,
// removes timestamp prefixes, decodes the small typed bodies and returns one
// ReceiveOutput. It does no I/O, logs nothing and never fails: every
// refusal (flags that disagree with the type, a missing second sealing
// version, a body that does not open or decode, an incomplete or refused
// fragment, an unknown type) is Ignore.
//
// ReceiveStats collects video arrivals, one-way-delay samples and
// inbound-plane residency; the session loop closes two windows once a
// second for the receiver report.
//
// Both run on the session's message loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/instant.h"
#include "corvane_core/crypto.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/fs_frame.h"
#include "corvane_proto/host_info.h"
#include "corvane_viewer_core/blob_frame.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/reassembler.h"

namespace corvane_viewer_core::receive {

using corvane_proto::Bytes;
using corvane_proto::ByteView;
using Instant = corvane_core::clock::Instant;

// VIDEO_FRAME (33), not a configuration piece.
struct Video {
  bool has_timestamp = false;
  std::uint64_t timestamp = 0;  // µs; 0 when absent
  Bytes data;
  bool keyframe = false;
  friend bool operator==(const Video&, const Video&) = default;
};
// VIDEO_FRAME with flag 0x01 (after reassembly: kind bit 0x01).
struct VideoConfig {
  Bytes data;
  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};
// AUDIO_FRAME (34) without 0x01, its timestamp removed.
struct Audio {
  Bytes data;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct AudioConfig {
  Bytes data;
  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};
// An unfragmented sealed delta video frame that arrived after skipped
// nonces; it is dropped and a keyframe is to be requested. A keyframe or a
// configuration piece after skipped nonces is delivered as usual (the skips
// still count in the statistics).
struct VideoGap {
  friend bool operator==(const VideoGap&, const VideoGap&) = default;
};
// Plain types 6, 20, 80, 81, 88, 90, 112, 113, 119, and 92 with flags 0: a
// copy of the body for the session's control handlers.
struct ControlFrame {
  std::uint8_t msg_type = 0;
  Bytes body;
  friend bool operator==(const ControlFrame&, const ControlFrame&) = default;
};
struct VirtualDisplayStatus {
  control::VirtualDisplayStatus status;
  friend bool operator==(const VirtualDisplayStatus&, const VirtualDisplayStatus&) = default;
};
struct Clipboard {
  std::string text;
  bool sensitive = false;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct E2ePong {
  Bytes payload;
  friend bool operator==(const E2ePong&, const E2ePong&) = default;
};
struct E2ePing {
  Bytes payload;
  friend bool operator==(const E2ePing&, const E2ePing&) = default;
};
struct Blob {
  blob_frame::BlobFrame message;
  friend bool operator==(const Blob&, const Blob&) = default;
};
struct Fs {
  corvane_proto::fs_frame::FsFrame message;
  friend bool operator==(const Fs&, const Fs&) = default;
};
// CURSOR_SYNC (86), plain.
struct CursorSync {
  double x = 0;
  double y = 0;
  friend bool operator==(const CursorSync&, const CursorSync&) = default;
};
struct HostDirectPaths {
  corvane_proto::HostDirectPaths paths;
  friend bool operator==(const HostDirectPaths&, const HostDirectPaths&) = default;
};
struct Ignore {
  friend bool operator==(const Ignore&, const Ignore&) = default;
};

using ReceiveOutput = std::variant<Video, VideoConfig, Audio, AudioConfig, VideoGap, ControlFrame,
                                   VirtualDisplayStatus, Clipboard, E2ePong, E2ePing, Blob, Fs, CursorSync,
                                   HostDirectPaths, Ignore>;

inline constexpr std::size_t MAX_WINDOW_SAMPLES = 512;

struct V2Window {
  std::uint64_t nonce_skips = 0;
  double jitter_ms = 0;  // mean absolute deviation of the arrival gaps
  double max_gap_ms = 0;
  double max_residency_ms = 0;
  double mean_residency_ms = 0;
  double p95_residency_ms = 0;
  std::size_t residency_samples = 0;
};

struct V3Window {
  double min_owd_ms = 0;           // smallest relative one-way delay
  double trend_ms_per_s = 0;       // least-squares slope of the delay
  std::size_t samples = 0;
};

class ReceiveStats {
 public:
  // Empty windows, the byte baseline at `arrival_bytes`: the transports'
  // received-byte counter as the session loop reads it
  // (transport::ARRIVAL_BYTES, io/transport.h).
  explicit ReceiveStats(std::uint64_t arrival_bytes = 0);

  // One video frame arrived at `now`.
  void note_video_arrival(Instant now);
  // A timestamped video frame arrived at `now`; `timestamp_us` is its media
  // time. The first call fixes the delay base for the session.
  void note_video_owd(Instant now, std::uint64_t timestamp_us);
  // A video frame read by the transport at `enqueued_at` reached the loop
  // at `now`.
  void note_plane_residency(Instant enqueued_at, Instant now);
  // Nonces the dispatcher's decryption skipped (saturating).
  void add_nonce_skips(std::uint64_t skipped) noexcept;

  // Closes the v2 window: skips, jitter, maxima and residency figures (all
  // residency figures 0 when plane_dropped is set).
  V2Window take_v2_window();
  // Closes the v3 window; nothing when it holds no delay sample.
  std::optional<V3Window> take_v3_window();
  // Bytes the transports received since the previous call, from the
  // counter's current value (0 when it went below the baseline, which then
  // becomes `arrival_bytes`).
  std::uint64_t take_bytes_since_last(std::uint64_t arrival_bytes);

  // Set by the session loop when the inbound plane dropped frames since the
  // previous report; makes the v2 window discard its residency figures.
  bool plane_dropped = false;

  std::uint64_t nonce_skips() const noexcept { return nonce_skips_; }
  std::size_t arrival_gap_count() const noexcept { return arrival_gaps_ms_.size(); }
  std::size_t owd_sample_count() const noexcept { return owd_samples_.size(); }
  std::size_t residency_count() const noexcept { return residency_ms_.size(); }

 private:
  std::vector<double> arrival_gaps_ms_;
  std::vector<std::pair<double, double>> owd_samples_;  // (s since the base, relative delay ms)
  std::vector<double> residency_ms_;
  std::optional<Instant> last_video_arrival_;
  std::optional<std::pair<Instant, std::uint64_t>> owd_base_;
  std::uint64_t bytes_baseline_ = 0;
  std::uint64_t nonce_skips_ = 0;
  double max_gap_ms_ = 0;
  double max_residency_ms_ = 0;
};

// One frame of the streaming session. `body` is the frame's body as
// received; the Noise session and reassembler are advanced, and `stats`
// receives the skipped-nonce count of every frame that opens. `now` (the
// frame's arrival) rate-limits the replay and gap warnings of the Noise
// session to one line per 10 s each.
ReceiveOutput dispatch(const corvane_proto::FrameHeader& header, ByteView body,
                       corvane_core::crypto::NoiseSession& noise, reassembler::FragmentReassembler& reassembler,
                       ReceiveStats& stats, std::optional<Instant> now = std::nullopt);

}  // namespace corvane_viewer_core::receive
