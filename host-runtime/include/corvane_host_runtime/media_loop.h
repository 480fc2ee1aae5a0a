// The capture-and-encode thread's body: one pass after another over the
// shared MediaCtl, capturing and encoding while `running` is set and
// handing each packet to the loop's channel of 4 with a blocking send.
//
// MediaLoop is written over what it needs of a capturer and an encoder
// (CaptureBackend, EncodeBackend): the thread runs it over the platform's
// interfaces; tests run it over testkit's fakes with a clock and sleeps of
// their own, pass by pass. The pacer is a plain value tested in virtual
// time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/platform/screen_capture.h"
#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

template <class C>
concept CaptureBackend = requires(C& c, const C& cc, std::uint32_t n, bool b, std::chrono::nanoseconds wait) {
  { c.start() } -> std::same_as<std::expected<void, std::string>>;
  c.stop();
  { c.next_frame_timeout(wait) } -> std::same_as<std::optional<corvane_host_core::traits::CapturedFrame>>;
  { c.select_display(n) } -> std::same_as<bool>;
  c.set_cursor_visible(b);
  c.set_frame_rate_ceiling(n);
  { c.fatal_error() } -> std::same_as<std::optional<std::string>>;
  c.set_max_height_lines(n);
  { cc.scaled_native() } -> std::same_as<std::optional<std::pair<std::uint32_t, std::uint32_t>>>;
  { cc.current_display() } -> std::same_as<std::optional<std::uint32_t>>;
  { cc.stale_skipped() } -> std::same_as<std::uint64_t>;
  c.request_frame();
};

template <class E>
concept EncodeBackend = requires(E& e, const E& ce, const corvane_host_core::traits::CapturedFrame& frame,
                                 std::uint32_t n, bool b) {
  {
    e.encode(frame, b)
  } -> std::same_as<std::expected<corvane_host_core::traits::EncodedPacket, std::string>>;
  e.set_bitrate(n);
  e.set_codec(b);
  e.set_frame_timing(n, n);
  e.resend_codec_config();
  { ce.backend_kind() } -> std::same_as<corvane_host_core::traits::EncoderBackendKind>;
};

// The encoder's settings before any target arrives.
inline constexpr std::uint32_t MEDIA_START_FPS = 30;
inline constexpr std::uint32_t MEDIA_START_KEYFRAME_INTERVAL = 30;
inline constexpr std::uint32_t MEDIA_START_BITRATE = 8'000'000;

// The user-facing texts of capture failures on this platform.
inline constexpr std::string_view CAPTURE_START_HINT =
    "Screen capture needs an X11 display with MIT-SHM (Wayland is not supported), then reconnect";
inline constexpr std::string_view CAPTURE_DIED_HINT =
    "Capture failed after starting: the X display closed or changed — see the host log.";

// A token bucket with a quarter second of burst (at least 8 frames) and two
// bypasses: the frames an injected input asks for, and a pending keyframe
// or configuration request at most once per 250 ms.
struct Pacer {
  double tokens = 1.0;
  double last_eval_ms = 0;               // ms since the thread started
  std::optional<double> last_forced_ms;  // the last forced bypass

  // Whether the frame reaching the pacer at `now_ms` is encoded, at `fps`
  // (0: every frame), with a keyframe or configuration request pending
  // (`forced`) and whether it is one of an input's burst frames.
  bool admit(double now_ms, std::uint32_t fps, bool forced, bool burst) noexcept;
};

// What the loop counts since a session's capture-death handling: the 100 ms
// duty's latch. True exactly at the first tick at which `failures` reaches
// 3 since it last was 0.
bool capture_death_due(bool& latch, std::uint32_t failures) noexcept;

struct MediaLoopEnv {
  // What the loop reads the time from and sleeps on (its trace stamps are
  // the clock's monotonic microseconds).
  corvane_core::clock::ClockPtr clock = corvane_core::clock::steady();
  // A pass's wait while no session runs: `limit` at most, ended as soon as
  // a running session has negotiated its codec (MediaCtl::wake_idle), so
  // its first frame is not held back.
  std::function<void(MediaCtl&, std::chrono::milliseconds)> idle = [](MediaCtl& ctl, std::chrono::milliseconds limit) {
    (void)ctl.wait_running_for(limit);
  };
  bool media_trace = false;
};

template <CaptureBackend C, EncodeBackend E>
class MediaLoop {
 public:
  using Packet = corvane_host_core::traits::EncodedPacket;

  MediaLoop(C& capturer, E& encoder, corvane_core::channel::Sender<Packet> packets, std::shared_ptr<MediaCtl> ctl,
            std::optional<ExternalVideo> external, MediaLoopEnv env = {})
      : capturer_(capturer),
        encoder_(encoder),
        packets_(std::move(packets)),
        ctl_(std::move(ctl)),
        external_(std::move(external)),
        env_(std::move(env)) {
    // Start of the thread, in order.
    last_height_ = ctl_->max_height_lines->load();
    capturer_.set_max_height_lines(last_height_);
    ctl_->scaler_available.store(true);
    started_ = env_.clock->now();
    trace_window_start_ = started_;
    ctl_->enc_pps_cap.store(~std::uint64_t{0});
    const auto kind = encoder_.backend_kind();
    ctl_->encoder_backend.store(static_cast<std::uint8_t>(
        kind == corvane_host_core::traits::EncoderBackendKind::Unreported
            ? corvane_host_core::traits::EncoderBackendKind::SoftwareSync
            : kind));
    if (external_ && external_->on_attach) std::exchange(external_->on_attach, {})(ctl_);
  }

  // Runs passes until the loop has nothing left to serve.
  void run() {
    while (pass()) {
    }
  }

  // One pass; false once the receiver is gone while `running` is clear (the
  // thread then ends). An exception in the pass is logged and the pass
  // retried after 50 ms.
  bool pass() {
    try {
      return pass_inner();
    } catch (...) {
      corvane_core::logging::error(LOG_TARGET, "[CV-HOST] media loop pass failed — retrying",
                                   {{"error", corvane_core::exception_text(std::current_exception())}});
      env_.clock->sleep_for(std::chrono::milliseconds(50));
      return true;
    }
  }

  bool capture_started() const noexcept { return capture_started_; }
  const Pacer& pacer() const noexcept { return pacer_; }

 private:
  bool pass_inner();
  void wait_after_failure();
  void stop_capture(std::string_view path);
  void encode_frame(corvane_host_core::traits::CapturedFrame frame);
  void send(Packet packet);
  void trace_window(std::uint64_t now_us);

  C& capturer_;
  E& encoder_;
  corvane_core::channel::Sender<Packet> packets_;
  std::shared_ptr<MediaCtl> ctl_;
  std::optional<ExternalVideo> external_;
  MediaLoopEnv env_;

  std::chrono::steady_clock::time_point started_;
  bool capture_started_ = false;
  std::uint32_t last_bitrate_ = 0;
  std::pair<std::uint32_t, std::uint32_t> last_timing_{0, 0};
  std::uint32_t last_ceiling_ = 0;
  std::uint32_t last_height_ = 0;
  std::uint8_t last_codec_ = 0;
  bool last_hidden_ = false;
  Pacer pacer_;
  std::uint32_t consecutive_empty_ = 0;

  // The media trace's window.
  std::chrono::steady_clock::time_point trace_window_start_;
  struct TraceCounters {
    std::uint64_t delivered = 0, age_max_us = 0, age_pts_us = 0, admitted = 0, dropped = 0, produced = 0, empty = 0,
                  errors = 0, bytes = 0, encode_max_us = 0, encode_pts_us = 0;
  } trace_;
};

// ---------------------------------------------------------------- the passes

template <CaptureBackend C, EncodeBackend E>
bool MediaLoop<C, E>::pass_inner() {
  namespace logging = corvane_core::logging;
  using namespace std::chrono_literals;
  auto& ctl = *ctl_;

  // 1. Cursor.
  const bool hidden = ctl.hide_cursor.load();
  if (hidden != last_hidden_) {
    capturer_.set_cursor_visible(!hidden);
    last_hidden_ = hidden;
  }
  // 2. Display switch.
  if (const std::uint32_t pending = ctl.pending_display.exchange(0); pending != 0) {
    if (!capturer_.select_display(pending)) {
      logging::warn(LOG_TARGET, "[CV-HOST] capturer refused the display switch — still streaming the previous display",
                    {{"display_id", pending}});
    }
  }
  // 3. Not running.
  if (!ctl.running.load()) {
    if (capture_started_) stop_capture("not-running path");
    capture_started_ = false;
    // Nothing is left to capture for once the loop let go of the channel.
    if (!packets_.receiver_alive()) return false;
    env_.idle(ctl, 200ms);
    return true;
  }
  // 4. The external source while it sees the screen.
  if (external_ && external_->sees_screen && external_->sees_screen->load()) {
    if (capture_started_) capturer_.stop();
    capture_started_ = false;
    auto packet = external_->packet_rx.try_recv();
    if (packet) {
      const std::uint64_t bytes = packet->payload.size() + (packet->codec_config ? packet->codec_config->size() : 0);
      ctl.encoded_bytes.fetch_add(bytes);
      ctl.encoded_packets.fetch_add(1);
      (void)packets_.blocking_send(std::move(*packet));
      return true;
    }
    if (packet.error() == corvane_core::channel::RecvError::Disconnected) {
      logging::error(LOG_TARGET, "external video source disconnected - falling back to local capture");
      external_.reset();
      return true;
    }
    env_.clock->sleep_for(5ms);
    return true;
  }
  // 5. Start.
  if (!capture_started_) {
    logging::debug(LOG_TARGET, "[CV-WEDGE] media_loop: calling capturer.start");
    auto started = capturer_.start();
    if (!started) {
      logging::error(LOG_TARGET, "capture start failed (X11 display with MIT-SHM?)", {{"error", started.error()}});
      set_error(HostErrorKind::Capture, "screen capture failed: " + started.error(), std::string(CAPTURE_START_HINT));
      wait_after_failure();
      return true;
    }
    clear_error();
  }
  // 6. The display streamed.
  ctl.current_display.store(capturer_.current_display().value_or(0));
  // 7. The next frame. A pending keyframe or configuration request needs a
  // frame even when the screen is still.
  if (ctl.keyframe_requested.load() || ctl.resend_config.load()) capturer_.request_frame();
  auto frame = capturer_.next_frame_timeout(100ms);
  if (!frame) {
    if (auto fatal = capturer_.fatal_error()) {
      logging::error(LOG_TARGET, "capture died after a successful start", {{"error", *fatal}});
      set_error(HostErrorKind::Capture, "screen capture stopped: " + *fatal, std::string(CAPTURE_DIED_HINT));
      std::uint32_t failures = ctl.capture_failures.load();
      while (failures != UINT32_MAX && !ctl.capture_failures.compare_exchange_weak(failures, failures + 1)) {
      }
      stop_capture("fatal-error path");
      capture_started_ = false;
      wait_after_failure();
      return true;
    }
    capture_started_ = true;
    return true;
  }
  encode_frame(std::move(*frame));
  // 18.
  capture_started_ = true;
  return true;
}

template <CaptureBackend C, EncodeBackend E>
void MediaLoop<C, E>::encode_frame(corvane_host_core::traits::CapturedFrame frame) {
  namespace logging = corvane_core::logging;
  auto& ctl = *ctl_;
  // 8. The frame's age and the capturer's stale count.
  const std::uint64_t now_us = env_.clock->monotonic_us();
  std::uint64_t age = 0;
  if (frame.timestamp_us != 0 && frame.timestamp_us <= now_us) {
    age = now_us - frame.timestamp_us;
    std::uint64_t seen = ctl.max_capture_age_us.load();
    while (age > seen && !ctl.max_capture_age_us.compare_exchange_weak(seen, age)) {
    }
  }
  ctl.stale_skipped.store(capturer_.stale_skipped());
  ctl.frame_seen.store(true);
  // 9. The trace window.
  if (env_.media_trace) {
    ++trace_.delivered;
    if (age > trace_.age_max_us) {
      trace_.age_max_us = age;
      trace_.age_pts_us = frame.timestamp_us;
    }
    trace_window(now_us);
  }
  // 10. Sizes.
  const auto pack = [](std::uint32_t w, std::uint32_t h) { return (std::uint64_t{w} << 32) | h; };
  const auto native = capturer_.scaled_native().value_or(std::pair{frame.width, frame.height});
  if (native.first != 0 && native.second != 0 && pack(native.first, native.second) != ctl.native_size->load()) {
    ctl.native_size->store(pack(native.first, native.second));
  }
  const std::uint64_t stored_native = ctl.native_size->load();
  const bool native_known = (stored_native >> 32) != 0 && (stored_native & 0xffffffffu) != 0;
  ctl.capture_size.store(native_known ? stored_native : pack(frame.width, frame.height));
  ctl.frames_captured.fetch_add(1);
  ctl.frame_size->store(pack(frame.width, frame.height));
  ctl.capture_failures.store(0);
  // 11. Pacer.
  const double now_ms = std::chrono::duration<double, std::milli>(env_.clock->now() - started_).count();
  const bool forced = ctl.keyframe_requested.load() || ctl.resend_config.load();
  std::uint32_t burst_left = ctl.input_burst.load();
  bool burst = false;
  while (burst_left > 0) {
    if (ctl.input_burst.compare_exchange_weak(burst_left, burst_left - 1)) {
      burst = true;
      break;
    }
  }
  if (!pacer_.admit(now_ms, ctl.target_fps.load(), forced, burst)) {
    if (env_.media_trace) ++trace_.dropped;
    return;
  }
  if (env_.media_trace) ++trace_.admitted;
  // 12. Bitrate.
  if (const std::uint32_t bitrate = ctl.target_bitrate.load(); bitrate != 0 && bitrate != last_bitrate_) {
    encoder_.set_bitrate(bitrate);
    last_bitrate_ = bitrate;
    logging::info(LOG_TARGET, "[CV-HOST] abr applied encoder bitrate", {{"target_bitrate", bitrate}});
  }
  // 13. Frame rate.
  if (const std::uint32_t fps = ctl.target_fps.load(); fps != 0) {
    const std::uint32_t interval = ctl.keyframe_interval.load();
    if (interval != 0 && std::pair{fps, interval} != last_timing_) {
      encoder_.set_frame_timing(fps, interval);
      last_timing_ = {fps, interval};
    }
    if (fps != last_ceiling_) {
      capturer_.set_frame_rate_ceiling(fps);
      last_ceiling_ = fps;
    }
  }
  // 14. Height.
  if (const std::uint32_t height = ctl.max_height_lines->load(); height != last_height_) {
    capturer_.set_max_height_lines(height);
    last_height_ = height;
  }
  // 15. Codec.
  if (const std::uint8_t codec = ctl.codec.load(); codec != last_codec_) {
    last_codec_ = codec;
    if (codec == 1 || codec == 2) {
      encoder_.set_codec(codec == 2);
      ctl.keyframe_requested.store(true);
      logging::info(LOG_TARGET, "[CV-HOST] negotiated codec applied to encoder", {{"codec", codec == 2 ? "hevc" : "h264"}});
    }
  }
  // 16. Requests.
  if (ctl.resend_config.exchange(false)) encoder_.resend_codec_config();
  const bool keyframe = ctl.keyframe_requested.exchange(false);
  // 17. Encode.
  const auto encode_started = env_.clock->now();
  auto packet = encoder_.encode(frame, keyframe);
  if (env_.media_trace) {
    const auto took = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(env_.clock->now() - encode_started).count());
    if (took > trace_.encode_max_us) {
      trace_.encode_max_us = took;
      trace_.encode_pts_us = frame.timestamp_us;
    }
  }
  if (!packet) {
    if (env_.media_trace) ++trace_.errors;
    logging::warn(LOG_TARGET, "encode failed", {{"error", packet.error()}});
    return;
  }
  if (packet->payload.empty()) {
    if (env_.media_trace) ++trace_.empty;
    if (consecutive_empty_ != UINT32_MAX) ++consecutive_empty_;
    logging::warn(LOG_TARGET, "[CV-HOST] empty video packet from encoder — treating as monitor-off candidate",
                  {{"consecutive", consecutive_empty_}});
    return;
  }
  consecutive_empty_ = 0;
  send(std::move(*packet));
}

template <CaptureBackend C, EncodeBackend E>
void MediaLoop<C, E>::send(Packet packet) {
  const std::uint64_t bytes = packet.payload.size() + (packet.codec_config ? packet.codec_config->size() : 0);
  ctl_->encoded_bytes.fetch_add(bytes);
  ctl_->encoded_packets.fetch_add(1);
  if (env_.media_trace) {
    ++trace_.produced;
    trace_.bytes += bytes;
  }
  // A closed channel only discards the packet.
  (void)packets_.blocking_send(std::move(packet));
}

template <CaptureBackend C, EncodeBackend E>
void MediaLoop<C, E>::wait_after_failure() {
  using namespace std::chrono_literals;
  // At most 2 s, ended early by a display switch or a stop.
  for (int slice = 0; slice < 40; ++slice) {
    if (ctl_->pending_display.load() != 0 || !ctl_->running.load()) return;
    env_.clock->sleep_for(50ms);
  }
}

template <CaptureBackend C, EncodeBackend E>
void MediaLoop<C, E>::stop_capture(std::string_view path) {
  namespace logging = corvane_core::logging;
  logging::debug(LOG_TARGET, fmt::format("[CV-WEDGE] media_loop: calling capturer.stop ({})", path));
  capturer_.stop();
  logging::debug(LOG_TARGET, fmt::format("[CV-WEDGE] media_loop: capturer.stop returned ({})", path));
}

template <CaptureBackend C, EncodeBackend E>
void MediaLoop<C, E>::trace_window(std::uint64_t now_us) {
  using namespace std::chrono_literals;
  const auto now = env_.clock->now();
  if (now - trace_window_start_ < 1s) return;
  corvane_core::logging::info(LOG_TARGET, "[CV-TRACE-HOST] producer stages",
                              {{"t_qpc_us", now_us},
                               {"channel_delivered", trace_.delivered},
                               {"channel_age_max_us", trace_.age_max_us},
                               {"channel_age_pts_us", trace_.age_pts_us},
                               {"pacer_admitted", trace_.admitted},
                               {"pacer_dropped", trace_.dropped},
                               {"encoder_produced", trace_.produced},
                               {"encoder_empty", trace_.empty},
                               {"encoder_errors", trace_.errors},
                               {"encoder_bytes", trace_.bytes},
                               {"encode_max_us", trace_.encode_max_us},
                               {"encode_pts_us", trace_.encode_pts_us}});
  trace_ = {};
  trace_window_start_ = now;
}

}  // namespace corvane_host_runtime::host_runtime
