// The decode pump's loops: they move video from the session loop through
// the decoder to the display sink. The pump runs them on a thread of its own
// (io/pump.h), so that decoding and display never wait on the network loop
// and the network loop never waits on the decoder.
//
// The session loop sends access units (Au) into an unbounded channel; the
// loop takes them in batches, throws away a stale backlog down to the
// newest keyframe, configures and feeds the decoder, drains decoded
// pictures to the display sink, records per-frame timing and raises the
// shared keyframe-request flag when the stream cannot be decoded. With the
// de-jitter cushion armed it holds frames and releases them paced;
// otherwise every batch goes to the decoder at once.
//
// Every instant and every wait goes through the PumpClock it is given, so
// tests drive both modes in virtual time on their own thread. The loop ends
// when every access-unit sender is gone (after flushing held frames to the
// decoder); it then drops the decoder, the display sink handle and the
// channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/instant.h"
#include "corvane_viewer_core/platform/video_decoder.h"
#include "corvane_viewer_core/platform/video_display_sink.h"

namespace corvane_viewer_core::pump {

using Instant = corvane_core::clock::Instant;
using traits::Bytes;
using traits::ByteView;

// Backlog bounds of the batch step without cushion.
inline constexpr std::size_t BATCH_MAX_DEPTH = 4;
inline constexpr double BATCH_MAX_AGE_MS = 100.0;

// One access unit, made by the session loop from a Video or VideoConfig
// dispatch result.
struct Au {
  std::optional<std::uint64_t> timestamp;  // µs, from the frame's timestamp prefix
  Bytes data;                              // Annex-B access unit, or the parameter sets
  std::optional<Instant> arrival;          // when the loop passed the frame on; absent for configuration
  bool keyframe = false;
  bool codec_config = false;
};

using AuSender = corvane_core::channel::Sender<Au>;
using AuReceiver = corvane_core::channel::Receiver<Au>;
inline std::pair<AuSender, AuReceiver> au_channel() { return corvane_core::channel::unbounded<Au>(); }

using KeyframeRequest = std::shared_ptr<std::atomic<bool>>;

// The pump's time and waiting. Owned by the pump's loop alone. The real
// one is RealClock (io/pump.h).
class PumpClock {
 public:
  virtual ~PumpClock() = default;
  virtual Instant now() = 0;
  // The next access unit, or Timeout, or Disconnected once every sender is
  // gone and the channel is empty.
  virtual std::expected<Au, corvane_core::channel::RecvError> recv_timeout(AuReceiver& rx,
                                                                            std::chrono::nanoseconds timeout) = 0;
  // The next access unit (blocking); nothing when disconnected.
  virtual std::optional<Au> recv(AuReceiver& rx) = 0;
};

enum class CushionMode : std::uint8_t { Off, Lan, Wan };
std::string_view cushion_mode_name(CushionMode mode) noexcept;  // "Off", "Lan", "Wan"

// The variables the cushion is armed and pinned by (read by
// settings::ViewerSettings).
inline constexpr std::string_view CUSHION_ENV = "CORVANE_VIEWER_CUSHION";
inline constexpr std::string_view CUSHION_MS_ENV = "CORVANE_VIEWER_CUSHION_MS";

// Absent (or not valid UTF-8) gives Off; otherwise trimmed and
// ASCII-lower-cased: "lan" gives Lan, "wan" or "relay" gives Wan, anything
// else Off.
CushionMode cushion_mode_from_env(std::optional<std::string_view> value);
// A pinned cushion from its text: trimmed, a decimal float above 0, capped
// at 120 ms; anything else (not valid UTF-8 included) nothing.
std::optional<double> pinned_cushion_from_env(std::optional<std::string_view> value);

struct CushionConfig {
  std::optional<double> pinned_ms;  // replaces the measured cushion (Lan and Wan only)
  CushionMode mode = CushionMode::Off;

  friend bool operator==(const CushionConfig&, const CushionConfig&) = default;
};

struct DrainPlan {
  std::size_t keep_from = 0;  // frames before this position go
  bool drop_all = false;      // every frame goes

  friend bool operator==(const DrainPlan&, const DrainPlan&) = default;
};

// The backlog decision over n frames (oldest first; n = keyframes.size()).
// With the oldest age known, drain only when n >= 2 and it is above
// max_age_ms; with it absent, only when n > max_depth. A drain keeps from
// the newest keyframe on, or drops all when there is none.
DrainPlan plan_pump_drain_aged(std::span<const std::optional<double>> ages, std::span<const bool> keyframes,
                               std::size_t max_depth, double max_age_ms);

// Everything the loop owns.
struct PumpParts {
  std::unique_ptr<traits::VideoDecoder> decoder;
  AuReceiver au_rx;
  traits::DecodedReceiver decoded_rx;
  std::shared_ptr<traits::VideoDisplaySink> sink;
  KeyframeRequest keyframe_request;
  CushionConfig cushion;
  std::unique_ptr<PumpClock> clock;
};

// Runs the mode the cushion configuration chooses on the calling thread
// until the access-unit channel is disconnected, then drops the parts.
// Exceptions of the decoder or the sink pass through.
void run_loop(PumpParts parts);

}  // namespace corvane_viewer_core::pump
