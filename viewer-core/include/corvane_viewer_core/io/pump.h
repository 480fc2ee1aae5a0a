// The decode pump's thread: runs the pump's loops (pump.h) on a thread named
// "corvane-vdecode" that owns the decoder, the channels' receiving ends,
// the display sink handle and the clock, and the real clock they run on.
//
// The thread ends when every access-unit sender is gone (after flushing
// held frames to the decoder); it then drops what it owns. Dropping the
// VideoDecodePump detaches it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "corvane_viewer_core/pump.h"

namespace corvane_viewer_core::pump {

// The pump thread's name ("corvane-viewer-decode-pump" does not fit the 15
// bytes Linux keeps).
inline constexpr std::string_view THREAD_NAME = "corvane-vdecode";
inline constexpr std::string_view SPAWN_ERROR = "spawn decode-pump thread";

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

namespace detail {

// Spawns the pump thread that runs run_loop(parts). An exception that ends
// the loop is logged as the thread's end.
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

  // Starts with the system clock and the cushion the runtime read at start
  // (settings::ViewerSettings).
  static std::expected<VideoDecodePump, std::string> start(std::unique_ptr<traits::VideoDecoder> decoder, AuReceiver au_rx,
                                                           traits::DecodedReceiver decoded_rx,
                                                           std::shared_ptr<traits::VideoDisplaySink> sink,
                                                           KeyframeRequest keyframe_request, CushionConfig cushion) {
    return start_with_cushion_clock(std::move(decoder), std::move(au_rx), std::move(decoded_rx), std::move(sink),
                                    std::move(keyframe_request), cushion, std::make_unique<RealClock>());
  }

  // Spawns the pump thread, which owns every argument. Fails with
  // SPAWN_ERROR when the thread cannot be created.
  static std::expected<VideoDecodePump, std::string> start_with_cushion_clock(
      std::unique_ptr<traits::VideoDecoder> decoder, AuReceiver au_rx, traits::DecodedReceiver decoded_rx, std::shared_ptr<traits::VideoDisplaySink> sink,
      KeyframeRequest keyframe_request, CushionConfig cushion, std::unique_ptr<PumpClock> clock) {
    PumpParts parts{std::move(decoder), std::move(au_rx), std::move(decoded_rx), std::move(sink), std::move(keyframe_request),
                    cushion, std::move(clock)};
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
