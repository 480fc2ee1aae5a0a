// The decode pump: moves video from the session loop through the decoder to
// the display sink on a thread of its own, so that decoding and display
// never wait on the network loop and the network loop never waits on the
// decoder.
//
// The session loop sends access units (Au) into an unbounded channel; the
// pump thread takes them in batches, throws away a stale backlog down to
// the newest keyframe, configures and feeds the decoder, drains decoded
// pictures to the display sink, records per-frame timing and raises the
// shared keyframe-request flag when the stream cannot be decoded. With the
// de-jitter cushion armed (CORVANE_VIEWER_CUSHION) it holds frames and
// releases them paced; otherwise every batch goes to the decoder at once.
//
// The thread ends when every access-unit sender is gone (after flushing
// held frames to the decoder); it then drops the decoder, the display sink
// handle and the channels. Dropping the VideoDecodePump detaches it.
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
#include <thread>
#include <utility>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_viewer_core/traits.h"

namespace corvane_viewer_core::pump {

using Instant = std::chrono::steady_clock::time_point;
using traits::Bytes;
using traits::ByteView;

// The pump thread's name ("corvane-viewer-decode-pump" does not fit the 15
// bytes Linux keeps).
inline constexpr std::string_view THREAD_NAME = "corvane-vdecode";
inline constexpr std::string_view SPAWN_ERROR = "spawn decode-pump thread";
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

// The pump's time and waiting. Owned by the pump thread alone.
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

// The system monotonic clock and the channel's own waits. No state.
class RealClock final : public PumpClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::expected<Au, corvane_core::channel::RecvError> recv_timeout(AuReceiver& rx,
                                                                    std::chrono::nanoseconds timeout) override {
    return rx.recv_timeout(timeout);
  }
  std::optional<Au> recv(AuReceiver& rx) override { return rx.recv(); }
};

enum class CushionMode : std::uint8_t { Off, Lan, Wan };
std::string_view cushion_mode_name(CushionMode mode) noexcept;  // "Off", "Lan", "Wan"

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

  // CORVANE_VIEWER_CUSHION and CORVANE_VIEWER_CUSHION_MS; a value that is
  // not valid UTF-8 counts as unset.
  static CushionConfig from_env();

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

namespace detail {

// The pump's view of its decoder: the compile-time VideoDecoder wrapped once
// at start so the thread body is shared by every decoder type.
class DecoderPort {
 public:
  virtual ~DecoderPort() = default;
  virtual traits::Status configure(ByteView config) = 0;
  virtual traits::Status decode(ByteView au, bool keyframe, std::optional<std::uint64_t> pts_us) = 0;
};

template <traits::VideoDecoder D>
class DecoderHolder final : public DecoderPort {
 public:
  explicit DecoderHolder(D decoder) : decoder_(std::move(decoder)) {}
  traits::Status configure(ByteView config) override { return decoder_.configure(config); }
  traits::Status decode(ByteView au, bool keyframe, std::optional<std::uint64_t> pts_us) override {
    return decoder_.decode(au, keyframe, pts_us);
  }

 private:
  D decoder_;
};

struct PumpParts {
  std::unique_ptr<DecoderPort> decoder;
  AuReceiver au_rx;
  traits::DecodedReceiver decoded_rx;
  std::shared_ptr<traits::VideoDisplaySink> sink;
  KeyframeRequest keyframe_request;
  CushionConfig cushion;
  std::unique_ptr<PumpClock> clock;
};

// Spawns the pump thread that owns `parts`.
std::expected<std::thread, std::string> spawn(PumpParts parts);

}  // namespace detail

class VideoDecodePump {
 public:
  VideoDecodePump(VideoDecodePump&&) noexcept = default;
  VideoDecodePump& operator=(VideoDecodePump&& other) noexcept;
  VideoDecodePump(const VideoDecodePump&) = delete;
  VideoDecodePump& operator=(const VideoDecodePump&) = delete;
  // Detaches the thread; it ends by itself once the access-unit channel has
  // no sender left.
  ~VideoDecodePump();

  // Reads the cushion settings from the environment and starts with the
  // system clock.
  template <traits::VideoDecoder D>
  static std::expected<VideoDecodePump, std::string> start(D decoder, AuReceiver au_rx,
                                                           traits::DecodedReceiver decoded_rx,
                                                           std::shared_ptr<traits::VideoDisplaySink> sink,
                                                           KeyframeRequest keyframe_request) {
    return start_with_cushion_clock(std::move(decoder), std::move(au_rx), std::move(decoded_rx), std::move(sink),
                                    std::move(keyframe_request), CushionConfig::from_env(),
                                    std::make_unique<RealClock>());
  }

  // Spawns the pump thread, which owns every argument. Fails with
  // SPAWN_ERROR when the thread cannot be created.
  template <traits::VideoDecoder D>
  static std::expected<VideoDecodePump, std::string> start_with_cushion_clock(
      D decoder, AuReceiver au_rx, traits::DecodedReceiver decoded_rx, std::shared_ptr<traits::VideoDisplaySink> sink,
      KeyframeRequest keyframe_request, CushionConfig cushion, std::unique_ptr<PumpClock> clock) {
    detail::PumpParts parts{std::make_unique<detail::DecoderHolder<D>>(std::move(decoder)),
                            std::move(au_rx),
                            std::move(decoded_rx),
                            std::move(sink),
                            std::move(keyframe_request),
                            cushion,
                            std::move(clock)};
    auto thread = detail::spawn(std::move(parts));
    if (!thread) return std::unexpected(std::move(thread.error()));
    return VideoDecodePump(std::move(*thread));
  }

  // Waits for the thread to end (it ends once every access-unit sender is
  // gone). For orderly shutdown and tests; dropping the pump never waits.
  void join();

 private:
  explicit VideoDecodePump(std::thread thread) : thread_(std::move(thread)) {}
  std::optional<std::thread> thread_;
};

}  // namespace corvane_viewer_core::pump
