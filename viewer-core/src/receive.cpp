/*
 * Sorts incoming frames into typed outputs and keeps the receive statistics. In dispatch, control
 * frames and cursor positions are handled as plain bodies, while the sealed types must carry both
 * required flags and decrypt before sealed_output decodes them. Fragmented video passes through
 * the caller's reassembler, which holds state between calls. ReceiveStats gathers samples as
 * frames arrive, and the take methods return a window and reset what they report.
 */
#include "corvane_viewer_core/receive.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "corvane_proto/clipboard.h"
#include "corvane_proto/message_type.h"

namespace corvane_viewer_core::receive {

namespace mt = corvane_proto::msg_type;
using corvane_proto::FLAG_CODEC_CONFIG;
using corvane_proto::FLAG_ENCRYPTED;
using corvane_proto::FLAG_FRAGMENT;
using corvane_proto::FLAG_KEYFRAME;
using corvane_proto::FLAG_TIMESTAMP;
using corvane_proto::FLAG_V2;

namespace {

double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// The timestamp rule: with the flag, an 8-byte big-endian prefix is read and
// removed in place (bytes moved down, no new buffer); fewer than 8 bytes
// give timestamp 0 and stay as they are.
Video video_with_timestamp(Bytes data, bool timestamp_flag, bool keyframe) {
  Video v;
  v.keyframe = keyframe;
  v.has_timestamp = timestamp_flag;
  // With the flag, a 20-byte body yields the timestamp and 12 bytes of data, while a 5-byte body
  // keeps all 5.
  if (timestamp_flag && data.size() >= 8) {
    v.timestamp = corvane_proto::get_u64_be(data.data());
    data.erase(data.begin(), data.begin() + 8);
  }
  v.data = std::move(data);
  return v;
}

// VIRTUAL_DISPLAY_STATUS is not listed here because dispatch tests it separately, with the same
// flag requirement.
bool sealed_type(std::uint8_t type) {
  switch (type) {
    case mt::VIDEO_FRAME:
    case mt::AUDIO_FRAME:
    case mt::CLIPBOARD:
    case mt::MSG_FS_DELETE_REQ:
    case mt::FS_DELETE_RESP:
    case mt::HOST_DIRECT_PATHS:
    case mt::E2E_PING:
    case mt::E2E_PONG:
      return true;
    default:
      return (type >= mt::BLOB_OFFER && type <= mt::BLOB_ABORT) || (type >= mt::FS_ROOTS_REQ && type <= mt::FS_CREATE_RESP);
  }
}

bool plain_control_type(std::uint8_t type) {
  switch (type) {
    case mt::SESSION_END:
    case mt::UNPAIR_NOTIFY:
    case mt::DISPLAY_INFO:
    case mt::MSG_CAPABILITIES:
    case mt::HOST_DESKTOP_STATE:
    case mt::HOST_CLASS:
    case mt::RELAY_PING:
    case mt::RELAY_PONG:
    case mt::HOST_BUSY:
      return true;
    default:
      return false;
  }
}

bool has(std::uint8_t flags, std::uint8_t bit) { return (flags & bit) != 0; }

ReceiveOutput sealed_output(std::uint8_t type, std::uint8_t flags, Bytes plaintext, std::uint64_t skipped,
                            reassembler::FragmentReassembler& reassembler) {
  switch (type) {
    case mt::VIDEO_FRAME: {
      if (has(flags, FLAG_FRAGMENT)) {
        auto done = reassembler.ingest(plaintext);
        // Ignore covers both a refused fragment and one that leaves the message incomplete.
        if (!done) return Ignore{};
        // For a reassembled message the flags come from the fragment header's kind byte, not from
        // the frame that completed it.
        if (has(done->kind, FLAG_CODEC_CONFIG)) return VideoConfig{std::move(done->payload)};
        return video_with_timestamp(std::move(done->payload), has(done->kind, FLAG_TIMESTAMP),
                                    has(done->kind, FLAG_KEYFRAME));
      }
      // A delta frame after lost frames cannot be decoded; a keyframe or a
      // configuration piece depends on nothing before it and is what
      // recovers the stream, so it goes on (its skips are counted above).
      if (skipped > 0 && !has(flags, FLAG_KEYFRAME) && !has(flags, FLAG_CODEC_CONFIG)) return VideoGap{};
      // Tested before the timestamp flag, so a configuration payload is passed on whole with no
      // prefix removed.
      if (has(flags, FLAG_CODEC_CONFIG)) return VideoConfig{std::move(plaintext)};
      return video_with_timestamp(std::move(plaintext), has(flags, FLAG_TIMESTAMP), has(flags, FLAG_KEYFRAME));
    }
    case mt::AUDIO_FRAME: {
      if (has(flags, FLAG_CODEC_CONFIG)) return AudioConfig{std::move(plaintext)};
      // The audio timestamp is stripped and not reported; a body shorter than 8 bytes is kept as
      // it is.
      if (has(flags, FLAG_TIMESTAMP) && plaintext.size() >= 8) plaintext.erase(plaintext.begin(), plaintext.begin() + 8);
      return Audio{std::move(plaintext)};
    }
    case mt::VIRTUAL_DISPLAY_STATUS: {
      auto status = control::VirtualDisplayStatus::decode(plaintext);
      if (!status) return Ignore{};
      return VirtualDisplayStatus{std::move(*status)};
    }
    case mt::CLIPBOARD: {
      auto marked = corvane_proto::clipboard::decode_marked(plaintext);
      if (!marked) return Ignore{};
      return Clipboard{std::move(marked->text), marked->sensitive};
    }
    case mt::HOST_DIRECT_PATHS: {
      auto paths = corvane_proto::HostDirectPaths::decode(plaintext);
      if (!paths) return Ignore{};
      return HostDirectPaths{std::move(*paths)};
    }
    case mt::E2E_PING:
      return E2ePing{std::move(plaintext)};
    case mt::E2E_PONG:
      return E2ePong{std::move(plaintext)};
    default:
      break;
  }
  if (type >= mt::BLOB_OFFER && type <= mt::BLOB_ABORT) {
    auto message = blob_frame::decode(type, plaintext);
    if (!message) return Ignore{};
    return Blob{std::move(*message)};
  }
  // The types left at this point are the file system ones that sealed_type admits. A new sealed
  // type needs its own branch above, or its plaintext will be decoded as a file system frame.
  auto message = corvane_proto::fs_frame::decode(type, plaintext);
  if (!message) return Ignore{};
  return Fs{std::move(*message)};
}

}  // namespace

ReceiveOutput dispatch(const corvane_proto::FrameHeader& header, ByteView body,
                       corvane_core::crypto::NoiseSession& noise, reassembler::FragmentReassembler& reassembler,
                       ReceiveStats& stats, std::optional<Instant> now) {
  const std::uint8_t type = header.msg_type;
  const std::uint8_t flags = header.flags;
  if (plain_control_type(type)) return ControlFrame{type, Bytes(body.begin(), body.end())};
  if (type == mt::MSG_EVIDENCE_REQUEST) {
    // Any flag at all causes the request to be ignored.
    if (flags != 0) return Ignore{};
    return ControlFrame{type, Bytes(body.begin(), body.end())};
  }
  if (type == mt::CURSOR_SYNC) {
    const auto xy = control::parse_cursor_sync(body);
    if (!xy) return Ignore{};
    return CursorSync{xy->first, xy->second};
  }
  if (type == mt::VIRTUAL_DISPLAY_STATUS) {
    if (!has(flags, FLAG_ENCRYPTED) || !has(flags, FLAG_V2)) return Ignore{};
  } else if (sealed_type(type)) {
    // Without 0x04 the body is plain where only ciphertext may travel;
    // 0x04 without 0x08 names a first sealing version that does not exist.
    if (!has(flags, FLAG_ENCRYPTED) || !has(flags, FLAG_V2)) return Ignore{};
  } else {
    return Ignore{};
  }

  // The plain types have returned by now, so only frames with both flags reach decryption. A
  // failure is ignored and leaves the statistics unchanged.
  auto opened = noise.decrypt_v2_with_skip(body, now);
  if (!opened) return Ignore{};
  // Counted before decoding, so skips are recorded even when the frame itself ends up ignored or
  // reported as a gap.
  stats.add_nonce_skips(opened->skipped);
  return sealed_output(type, flags, std::move(opened->plaintext), opened->skipped, reassembler);
}

ReceiveStats::ReceiveStats(std::uint64_t arrival_bytes) : bytes_baseline_(arrival_bytes) {}

void ReceiveStats::note_video_arrival(Instant now) {
  // The first arrival has nothing to be measured against and only sets the starting point.
  if (last_video_arrival_) {
    const double gap = ms_between(*last_video_arrival_, now);
    if (arrival_gaps_ms_.size() < MAX_WINDOW_SAMPLES) arrival_gaps_ms_.push_back(gap);
    // The maximum is updated even when the sample list is full, so a late long gap still shows.
    max_gap_ms_ = std::max(max_gap_ms_, gap);
  }
  last_video_arrival_ = now;
}

// Delay is measured relative to the first frame, so the sender and receiver clocks need not agree.
// A negative value means the frame took less time than that first one.
void ReceiveStats::note_video_owd(Instant now, std::uint64_t timestamp_us) {
  if (!owd_base_) {
    owd_base_.emplace(now, timestamp_us);
    if (owd_samples_.size() < MAX_WINDOW_SAMPLES) owd_samples_.emplace_back(0.0, 0.0);
    return;
  }
  const auto [base_arrival, base_ts] = *owd_base_;
  // An earlier timestamp would wrap the unsigned subtraction below into a huge value.
  if (timestamp_us < base_ts) return;
  const double elapsed_ms = ms_between(base_arrival, now);
  const double media_ms = static_cast<double>(timestamp_us - base_ts) / 1000.0;
  // A frame arriving 150 ms after the base with a timestamp 100000 µs later gives the sample (0.15
  // s, 50 ms).
  if (owd_samples_.size() < MAX_WINDOW_SAMPLES) owd_samples_.emplace_back(elapsed_ms / 1000.0, elapsed_ms - media_ms);
}

void ReceiveStats::note_plane_residency(Instant enqueued_at, Instant now) {
  const double residency = ms_between(enqueued_at, now);
  max_residency_ms_ = std::max(max_residency_ms_, residency);
  if (residency_ms_.size() < MAX_WINDOW_SAMPLES) residency_ms_.push_back(residency);
}

void ReceiveStats::add_nonce_skips(std::uint64_t skipped) noexcept {
  // Tests the remaining room before adding, so the total stops at the maximum instead of wrapping.
  nonce_skips_ = skipped > std::numeric_limits<std::uint64_t>::max() - nonce_skips_
                     ? std::numeric_limits<std::uint64_t>::max()
                     : nonce_skips_ + skipped;
}

V2Window ReceiveStats::take_v2_window() {
  V2Window w;
  w.nonce_skips = nonce_skips_;
  if (!arrival_gaps_ms_.empty()) {
    const double n = static_cast<double>(arrival_gaps_ms_.size());
    const double mean = std::accumulate(arrival_gaps_ms_.begin(), arrival_gaps_ms_.end(), 0.0) / n;
    double deviation = 0;
    for (double g : arrival_gaps_ms_) deviation += std::abs(g - mean);
    // Jitter is the mean absolute deviation: gaps of 10, 20 and 30 ms have mean 20 and deviations
    // 10, 0 and 10, giving about 6.67.
    w.jitter_ms = deviation / n;
  }
  w.max_gap_ms = max_gap_ms_;
  // If plane_dropped was set during the window, the residency fields keep their defaults.
  if (!plane_dropped) {
    w.max_residency_ms = max_residency_ms_;
    if (!residency_ms_.empty()) {
      const std::size_t n = residency_ms_.size();
      w.mean_residency_ms = std::accumulate(residency_ms_.begin(), residency_ms_.end(), 0.0) / static_cast<double>(n);
      std::vector<double> sorted = residency_ms_;
      std::sort(sorted.begin(), sorted.end());
      // Nearest-rank percentile: 10 samples give ceil(9.5) = 10, so index 9, and 30 samples give
      // ceil(28.5) = 29, so index 28.
      const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
      w.p95_residency_ms = sorted[std::min(rank == 0 ? 0 : rank - 1, n - 1)];
      w.residency_samples = n;
    }
  }
  // The last arrival time is kept, so a gap that spans two windows is counted in the later one.
  // The delay samples belong to take_v3_window and are not touched.
  nonce_skips_ = 0;
  max_gap_ms_ = 0;
  max_residency_ms_ = 0;
  arrival_gaps_ms_.clear();
  residency_ms_.clear();
  plane_dropped = false;
  return w;
}

std::optional<V3Window> ReceiveStats::take_v3_window() {
  if (owd_samples_.empty()) return std::nullopt;
  V3Window w;
  w.samples = owd_samples_.size();
  const double n = static_cast<double>(owd_samples_.size());
  double min_y = std::numeric_limits<double>::infinity();
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const auto& [x, y] : owd_samples_) {
    // NaN is kept out of the minimum only; the sums below would still carry it into the trend.
    if (!std::isnan(y)) min_y = std::min(min_y, y);
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  w.min_owd_ms = min_y;
  const double denominator = n * sxx - sx * sx;
  // Least-squares slope of delay over arrival time. Samples (0, 0), (1, 5) and (2, 10) give 30 / 6
  // = 5 ms per second. A single sample, or samples at practically the same time, make the
  // denominator near zero, so the trend is reported as 0.
  w.trend_ms_per_s = std::abs(denominator) < 1e-9 ? 0.0 : (n * sxy - sx * sy) / denominator;
  // The base frame stays, so later windows measure from the same origin.
  owd_samples_.clear();
  return w;
}

std::uint64_t ReceiveStats::take_bytes_since_last(std::uint64_t arrival_bytes) {
  // A counter that has gone backwards yields 0 rather than a wrapped difference, and the next call
  // measures from the new value.
  const std::uint64_t since = arrival_bytes >= bytes_baseline_ ? arrival_bytes - bytes_baseline_ : 0;
  bytes_baseline_ = arrival_bytes;
  return since;
}

}  // namespace corvane_viewer_core::receive
