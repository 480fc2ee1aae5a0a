// The system audio thread "corvane-audio": idle while no session runs,
// brings the capturer and the AAC encoder up when one does, restarts them
// with a growing back-off after failures, and sends the decoder
// configuration (ASC) with the first packet after every bring-up and
// whenever the loop asks for it again. Also the loop's small state machine
// that schedules a fresh ASC when the relay asks for the configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_host_core/audio.h"
#include "corvane_host_core/platform/audio_capture.h"
#include "corvane_host_core/platform/audio_encoder.h"

namespace corvane_host_runtime::host_runtime {

struct MediaCtl;

using AudioInstant = std::chrono::steady_clock::time_point;
using AudioSender = corvane_core::channel::Sender<corvane_host_core::audio::EncodedAudio>;

inline constexpr std::uint32_t AUDIO_SAMPLE_RATE = 48000;
inline constexpr std::uint16_t AUDIO_CHANNELS = 2;
inline constexpr std::uint32_t AUDIO_BIT_RATE = 128000;
inline constexpr std::string_view AUDIO_FAULT_TEXT =
    "TEST SEAM: synthetic audio capture fault (CORVANE_TEST_AUDIO_FAULT_AFTER_MS)";

// CORVANE_TEST_AUDIO_FAULT_AFTER_MS: trimmed, an optional "+", an unsigned
// decimal; anything else leaves the switch unarmed.
std::optional<std::chrono::milliseconds> parse_audio_fault_after(std::string_view raw) noexcept;
// The back-off after `attempts` failures: min(2 << min(attempts, 4), 30) s.
std::chrono::seconds audio_backoff(std::uint32_t attempts) noexcept;

// A capturer wrapper for the test switch: once per thread life, `after`
// past the first successful start, the capture stops yielding and reports
// the synthetic fault until the next start.
class AudioFaultOnceAfter final : public corvane_host_core::traits::AudioCapturer {
 public:
  AudioFaultOnceAfter(std::unique_ptr<corvane_host_core::traits::AudioCapturer> inner,
                      std::optional<std::chrono::milliseconds> after, corvane_core::clock::ClockPtr clock);
  std::expected<void, std::string> start() override;
  void stop() override;
  std::optional<corvane_host_core::traits::AudioChunk> next_chunk() override;
  std::optional<std::string> fatal_error() override;
  // Trips the fault when it is due.
  void check();

 private:
  std::unique_ptr<corvane_host_core::traits::AudioCapturer> inner_;
  std::optional<std::chrono::milliseconds> after_;
  corvane_core::clock::ClockPtr clock_;
  std::optional<AudioInstant> started_at_;
  bool fired_ = false;
  bool tripped_ = false;
};

struct AudioLoopEnv {
  // What the loop reads the time from and sleeps on.
  corvane_core::clock::ClockPtr clock = corvane_core::clock::steady();
};

enum class AudioWait { AlreadyRunning, Resumed, Closed };

class AudioLoop {
 public:
  using EncoderFactory = std::function<std::unique_ptr<corvane_host_core::audio::AudioEncoder>()>;

  // `capturer` is the wrapped one; `make_encoder` makes a fresh encoder for
  // every bring-up (none: configuring fails).
  AudioLoop(corvane_host_core::traits::AudioCapturer& capturer, AudioFaultOnceAfter* fault, EncoderFactory make_encoder,
            AudioSender packets, std::shared_ptr<std::atomic<bool>> resend, std::shared_ptr<MediaCtl> ctl,
            AudioLoopEnv env = {});

  // Runs until the channel closes or a send fails; the capturer is stopped.
  void run();
  // One pass; false once the loop is to leave. An exception in the pass is
  // logged and the pass retried after 50 ms.
  bool pass();

  AudioWait wait_running();
  // Sleeps in slices of at most 50 ms; false once the channel closed.
  bool wait_backoff(std::chrono::seconds seconds);
  std::uint32_t attempts() const noexcept { return attempts_; }

 private:
  bool pass_inner();
  bool bring_up();
  bool stream_step();
  void drop_encoder();

  corvane_host_core::traits::AudioCapturer& capturer_;
  AudioFaultOnceAfter* fault_;
  EncoderFactory make_encoder_;
  AudioSender packets_;
  std::shared_ptr<std::atomic<bool>> resend_;
  std::shared_ptr<MediaCtl> ctl_;
  AudioLoopEnv env_;
  std::uint32_t attempts_ = 0;
  std::uint64_t packets_sent_ = 0;
  bool streaming_ = false;
  std::unique_ptr<corvane_host_core::audio::AudioEncoder> encoder_;
  std::vector<std::uint8_t> asc_;
};

// The loop's answer to the relay's request for the audio configuration.
struct AudioConfigRecovery {
  std::optional<AudioInstant> pending_until;
  std::optional<AudioInstant> fired_at;
  std::uint8_t attempts = 0;

  // A retry request: a fresh ASC 200 ms from now, unless one is pending or
  // four were scheduled without a quiet period.
  void on_retry(AudioInstant now);
  // The 25 ms tick: a due fresh ASC sets the resend flag.
  void tick(AudioInstant now, std::atomic<bool>& resend);
  // Whether a tick has anything to do: a fresh ASC or the quiet period
  // after one still to come.
  bool waiting() const noexcept { return pending_until || (fired_at && attempts >= 1 && attempts <= 3); }
  void note_quiet_success(AudioInstant now);
  void reset() { *this = {}; }
};

}  // namespace corvane_host_runtime::host_runtime
