// The body of the capture-and-encode thread and its pacer (the system-audio
// thread is in audio_thread.cpp).
//
// Both threads end once the loop has closed their channel while media is
// not running; the runtime does that at its end and joins them.
#include <algorithm>
#include <chrono>
#include <thread>

#include "corvane_host_runtime/media_loop.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace traits = corvane_host_core::traits;

constexpr double kForcedSpacingMs = 250.0;

// Stands in for a capture backend this machine lacks: every start fails.
class NoCapturer final : public traits::ScreenCapturer {
 public:
  std::expected<void, std::string> start() override {
    return std::unexpected(std::string("no screen capture backend came up on this machine"));
  }
  void stop() override {}
  std::optional<traits::CapturedFrame> next_frame() override { return std::nullopt; }
  std::optional<traits::CapturedFrame> next_frame_timeout(std::chrono::nanoseconds) override { return std::nullopt; }
  bool select_display(std::uint32_t) override { return false; }
  void set_cursor_visible(bool) override {}
  void set_frame_rate_ceiling(std::uint32_t) override {}
  std::optional<std::string> fatal_error() override { return std::nullopt; }
};

// Stands in for an encoder backend this machine lacks: every frame fails.
class NoEncoder final : public traits::VideoEncoder {
 public:
  std::expected<traits::EncodedPacket, std::string> encode(const traits::CapturedFrame&, bool) override {
    return std::unexpected(std::string("no video encoder backend came up on this machine"));
  }
  void set_bitrate(std::uint32_t) override {}
  void set_codec(bool) override {}
};

}  // namespace

// A token bucket: each frame costs one token and tokens refill at fps per second, so at 60 fps a
// 10 ms gap earns 0.6. An fps of 0 turns pacing off and passes everything.
bool Pacer::admit(double now_ms, std::uint32_t fps, bool forced, bool burst) noexcept {
  const bool forced_allowed = forced && (!last_forced_ms || now_ms - *last_forced_ms >= kForcedSpacingMs);
  bool pass = true;
  if (fps != 0) {
    const double rate = static_cast<double>(fps);
    tokens += rate * std::max(now_ms - last_eval_ms, 0.0) / 1000.0;
    // The cap limits how many saved-up frames can follow a pause: a quarter second's worth, but at
    // least 8. That is 15 tokens at 60 fps and 8 at 30 fps, where a quarter would be 7.5.
    tokens = std::min(tokens, std::max(rate * 0.25, 8.0));
    // Burst frames and allowed forced frames pass even with an empty bucket. They still pay a
    // token, but the balance stops at zero, so they leave no debt.
    if (burst || forced_allowed) {
      tokens = std::max(tokens - 1.0, 0.0);
    } else if (tokens >= 1.0) {
      tokens -= 1.0;
    } else {
      pass = false;
    }
  }
  // Only a forced frame that was let through on that ground moves the mark. With forced frames at
  // 0, 100 and 260 ms, the first and third skip the bucket, while the one at 100 needs a token
  // like an ordinary frame.
  if (pass && forced_allowed) last_forced_ms = now_ms;
  // Updated after a refusal too, because the elapsed time has already been credited as tokens and
  // would otherwise count twice.
  last_eval_ms = now_ms;
  return pass;
}

// Reports a run of failures once, on reaching three: counts 1, 2, 3, 4 give false, false, true,
// false. A count of 0 clears the latch, so a later run can report again. due has to be worked out
// before the latch changes.
bool capture_death_due(bool& latch, std::uint32_t failures) noexcept {
  const bool due = failures >= 3 && !latch;
  latch = failures != 0 && (failures >= 3 || latch);
  return due;
}

bool raise_capture_encode_thread_priority(hp::HostPlatform& platform, std::string_view role) {
  const bool raised = platform.raise_current_thread_priority();
  logging::info(LOG_TARGET, "[CV-HOST-PRIO] capture/encode thread priority", {{"role", role}, {"raised", raised}});
  return raised;
}

// Only ever sets the flag. With requested false, a keyframe request raised elsewhere stays
// pending.
bool apply_direct_keyframe_request(bool requested, MediaCtl& ctl) {
  if (requested) {
    ctl.keyframe_requested.store(true);
    logging::info(LOG_TARGET, "[CV-HOST-LAN-STALE] direct writer dropped stale video — keyframe requested");
  }
  return requested;
}

std::unique_ptr<traits::VideoEncoder> make_video_encoder(hp::HostPlatform& platform) {
  auto encoder = platform.video_encoder({MEDIA_START_BITRATE, MEDIA_START_FPS, MEDIA_START_KEYFRAME_INTERVAL});
  if (!encoder) encoder = std::make_unique<NoEncoder>();
  return encoder;
}

// Runs on the capture thread itself, since the priority call affects the calling thread. The
// platform may return no capturer and the caller may pass no encoder; both are filled in here, so
// the loop gets valid objects.
void media_loop(hp::HostPlatform& platform, std::unique_ptr<traits::VideoEncoder> encoder,
                corvane_core::channel::Sender<traits::EncodedPacket> packets, std::shared_ptr<MediaCtl> ctl,
                std::optional<ExternalVideo> external, bool media_trace) {
  (void)raise_capture_encode_thread_priority(platform, "media");
  std::unique_ptr<traits::ScreenCapturer> capturer = platform.screen_capturer();
  if (!capturer) capturer = std::make_unique<NoCapturer>();
  if (!encoder) encoder = make_video_encoder(platform);
  // The encoder starts on its first codec until a session negotiates one.
  const auto offered = encoder->offered_codecs();
  // True selects HEVC, which is also the choice when the encoder offers no list.
  encoder->set_codec(offered.empty() || offered.front() == traits::CODEC_HEVC);
  MediaLoopEnv env;
  env.media_trace = media_trace;
  // The loop works on objects this function owns. The capturer is stopped only after run has
  // returned.
  MediaLoop<traits::ScreenCapturer, traits::VideoEncoder> loop(*capturer, *encoder, std::move(packets),
                                                               std::move(ctl), std::move(external), std::move(env));
  loop.run();
  capturer->stop();
}

}  // namespace corvane_host_runtime::host_runtime
