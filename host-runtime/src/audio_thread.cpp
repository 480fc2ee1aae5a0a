// The system audio thread and the relay's audio-configuration retry.
#include "corvane_host_runtime/audio_thread.h"

#include <algorithm>

#include "corvane_core/env.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/media_loop.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace traits = corvane_host_core::traits;
using namespace std::chrono_literals;

// Stands in for a capture backend this machine lacks: every start fails.
class NoAudioCapturer final : public traits::AudioCapturer {
 public:
  // AudioLoop::bring_up logs this text and backs off, so a machine without a backend stays in the
  // retry path and the polling methods below are not reached.
  std::expected<void, std::string> start() override {
    return std::unexpected(std::string("no system audio capture backend on this machine"));
  }
  void stop() override {}
  std::optional<traits::AudioChunk> next_chunk() override { return std::nullopt; }
  std::optional<std::string> fatal_error() override { return std::nullopt; }
};

}  // namespace

// Accepts a whole number of milliseconds with whitespace around it: " 250 " gives 250 ms. Zero is
// a valid delay, distinct from an empty result.
std::optional<std::chrono::milliseconds> parse_audio_fault_after(std::string_view raw) noexcept {
  const auto value = corvane_core::text::parse_u64(corvane_core::text::trim_unicode_whitespace(raw));
  // The upper bound keeps the cast to the signed count type from turning a huge value negative.
  if (!value || *value > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*value));
}

// Doubles from 2 seconds and levels off at 30: attempts 0, 1, 2, 3 give 2, 4, 8, 16, and from 4 on
// the shift gives 32, cut to 30. Capping the shift count keeps it in range however large attempts
// grows.
std::chrono::seconds audio_backoff(std::uint32_t attempts) noexcept {
  return std::chrono::seconds(std::min<std::uint32_t>(2u << std::min<std::uint32_t>(attempts, 4), 30));
}

AudioFaultOnceAfter::AudioFaultOnceAfter(std::unique_ptr<traits::AudioCapturer> inner,
                                         std::optional<std::chrono::milliseconds> after,
                                         corvane_core::clock::ClockPtr clock)
    : inner_(std::move(inner)), after_(after), clock_(std::move(clock)) {}

std::expected<void, std::string> AudioFaultOnceAfter::start() {
  // Clearing the trip lets a restart after the synthetic fault succeed like one after a real
  // fault.
  tripped_ = false;
  auto started = inner_->start();
  // The delay runs from the first successful start; later restarts do not move it.
  if (started && !started_at_) started_at_ = clock_->now();
  return started;
}

void AudioFaultOnceAfter::stop() { inner_->stop(); }

std::optional<traits::AudioChunk> AudioFaultOnceAfter::next_chunk() {
  // Together with fatal_error this shows stream_step the same picture as a dead capture: no chunk,
  // then an error text.
  if (tripped_) return std::nullopt;
  return inner_->next_chunk();
}

std::optional<std::string> AudioFaultOnceAfter::fatal_error() {
  if (tripped_) return std::string(AUDIO_FAULT_TEXT);
  return inner_->fatal_error();
}

// Trips the fault at most once. A later start clears tripped_ but not fired_, so the restarted
// capture runs on undisturbed.
void AudioFaultOnceAfter::check() {
  if (!after_ || fired_ || !started_at_) return;
  if (clock_->now() - *started_at_ >= *after_) {
    fired_ = true;
    tripped_ = true;
  }
}

// Neither the capturer nor the fault pointer is owned here, so both must outlive the loop. They
// may be the same object, as in audio_loop; a null fault skips the check.
AudioLoop::AudioLoop(traits::AudioCapturer& capturer, AudioFaultOnceAfter* fault, EncoderFactory make_encoder,
                     AudioSender packets, std::shared_ptr<std::atomic<bool>> resend, std::shared_ptr<MediaCtl> ctl,
                     AudioLoopEnv env)
    : capturer_(capturer),
      fault_(fault),
      make_encoder_(std::move(make_encoder)),
      packets_(std::move(packets)),
      resend_(std::move(resend)),
      ctl_(std::move(ctl)),
      env_(std::move(env)) {}

// Runs until a pass returns false, which happens once the packet receiver is gone. The final stop
// may reach a capturer that a failed bring-up has already stopped.
void AudioLoop::run() {
  while (pass()) {
  }
  capturer_.stop();
  drop_encoder();
}

// Keeps an exception from ending the thread. streaming_ stays as it was, so the next pass resumes
// in the same state, and the short sleep keeps a repeating failure from spinning.
bool AudioLoop::pass() {
  try {
    return pass_inner();
  } catch (...) {
    logging::error(LOG_TARGET, "[CV-HOST-AUDIO] audio loop pass failed — retrying",
                   {{"error", corvane_core::exception_text(std::current_exception())}});
    env_.clock->sleep_for(50ms);
    return true;
  }
}

// Resumed differs from AlreadyRunning so that pass_inner resets the backoff just for a session
// that began during the wait. The receiver is tested before the session flag, so a closed receiver
// wins.
AudioWait AudioLoop::wait_running() {
  if (!packets_.receiver_alive()) return AudioWait::Closed;
  if (ctl_->running.load()) return AudioWait::AlreadyRunning;
  logging::debug(LOG_TARGET, "[CV-HOST-AUDIO] no session — capture idle (nothing is captured until one establishes)");
  while (true) {
    env_.clock->sleep_for(100ms);
    if (!packets_.receiver_alive()) return AudioWait::Closed;
    if (ctl_->running.load()) return AudioWait::Resumed;
  }
}

// Waits in slices of at most 50 ms so that a vanished receiver is noticed early. Rounding the
// remainder up turns a last 0.4 ms into a 1 ms sleep instead of a zero-length one that would spin.
bool AudioLoop::wait_backoff(std::chrono::seconds seconds) {
  const auto deadline = env_.clock->now() + seconds;
  while (true) {
    if (!packets_.receiver_alive()) return false;
    const auto now = env_.clock->now();
    if (now >= deadline) return true;
    env_.clock->sleep_for(std::min<std::chrono::milliseconds>(
        50ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

void AudioLoop::drop_encoder() {
  encoder_.reset();
  asc_.clear();
}

// Starts capture first, then a new encoder; if either step fails both are undone, so streaming
// begins with a running capturer and a configured encoder or not at all.
bool AudioLoop::bring_up() {
  // The capturer's start sets its stream's format up, so there is no
  // separate wait for the sample stream.
  std::string error;
  if (auto started = capturer_.start(); !started) error = "audio capture start failed: " + started.error();
  if (error.empty()) {
    encoder_ = make_encoder_ ? make_encoder_() : nullptr;
    if (!encoder_) {
      error = "AAC encoder configure failed: no AAC encoder on this machine";
    } else if (auto asc = encoder_->configure(AUDIO_SAMPLE_RATE, AUDIO_CHANNELS, AUDIO_BIT_RATE); !asc) {
      error = "AAC encoder configure failed: " + asc.error();
    } else {
      asc_ = std::move(*asc);
    }
  }
  if (error.empty()) return true;
  // Only the first failure in a row is a warning; the repeats go to debug so that a lasting fault
  // does not fill the log.
  if (attempts_ == 0) {
    logging::warn(LOG_TARGET, "[CV-HOST-AUDIO] capture bring-up failed — video-only until it comes back",
                  {{"error", error}});
  } else {
    logging::debug(LOG_TARGET, "[CV-HOST-AUDIO] capture bring-up failed again",
                   {{"error", error}, {"attempt", attempts_}});
  }
  capturer_.stop();
  drop_encoder();
  return false;
}

// One step of a two-state machine: while not streaming it waits for a session and brings capture
// up, otherwise it hands over to stream_step. False ends run.
bool AudioLoop::pass_inner() {
  if (!streaming_) {
    switch (wait_running()) {
      case AudioWait::Closed: return false;
      case AudioWait::Resumed: attempts_ = 0; break;
      case AudioWait::AlreadyRunning: break;
    }
    if (!bring_up()) {
      // The wait uses the count before it is raised, so the first failure waits 2 seconds and the
      // second 4.
      if (!wait_backoff(audio_backoff(attempts_))) return false;
      if (attempts_ != UINT32_MAX) ++attempts_;
      return true;
    }
    // The encoder is new, so the first packet it yields must carry its configuration to the
    // viewers.
    resend_->store(true);
    if (attempts_ != 0) {
      logging::info(LOG_TARGET, "[CV-HOST-AUDIO] capture restarted — re-arming the ASC resend so viewers reconfigure",
                    {{"attempts", attempts_}});
    }
    logging::info(LOG_TARGET, "[CV-HOST-AUDIO] AAC capture+encode started — streaming packets to the seal consumer",
                  {{"sample_rate", AUDIO_SAMPLE_RATE}, {"channels", AUDIO_CHANNELS}, {"asc_len", asc_.size()}});
    packets_sent_ = 0;
    streaming_ = true;
    return true;
  }
  return stream_step();
}

bool AudioLoop::stream_step() {
  if (!ctl_->running.load()) {
    capturer_.stop();
    drop_encoder();
    logging::info(LOG_TARGET, "[CV-HOST-AUDIO] session ended — capture stopped, idle until the next session",
                  {{"packets", packets_sent_}});
    attempts_ = 0;
    streaming_ = false;
    return true;
  }
  if (fault_ != nullptr) fault_->check();
  auto chunk = capturer_.next_chunk();
  if (!chunk) {
    // No chunk means either a dead capture or simply nothing to read yet; the fatal error tells
    // them apart.
    if (auto fatal = capturer_.fatal_error()) {
      logging::warn(LOG_TARGET, "[CV-HOST-AUDIO] capture died after a successful start — restarting",
                    {{"error", *fatal}, {"packets", packets_sent_}});
      capturer_.stop();
      drop_encoder();
      streaming_ = false;
      if (!wait_backoff(audio_backoff(attempts_))) return false;
      if (attempts_ != UINT32_MAX) ++attempts_;
      return true;
    }
    if (!packets_.receiver_alive()) return false;
    env_.clock->sleep_for(5ms);
    return true;
  }
  // The backoff resets when a chunk arrives, not when start succeeds, so a capturer that starts
  // and dies without delivering anything waits longer each time.
  attempts_ = 0;
  auto encoded = encoder_->encode(*chunk);
  if (!encoded) {
    logging::warn(LOG_TARGET, "AAC encode failed — chunk dropped", {{"error", encoded.error()}});
    return true;
  }
  for (auto& packet : *encoded) {
    // The exchange uses the request up, so one packet carries the configuration. If encoding
    // yields no packet, the flag stays raised for a later chunk.
    if (resend_->exchange(false)) packet.config = asc_;
    // Logs packets 1, 251, 501 and so on, since the counter is tested before it is raised.
    if (packets_sent_ % 250 == 0) {
      logging::info(LOG_TARGET, "[CV-HOST-AUDIO] encoded",
                    {{"packets", packets_sent_ + 1}, {"bytes", packet.payload.size()}});
    }
    ++packets_sent_;
    if (!packets_.blocking_send(std::move(packet))) return false;
  }
  return true;
}

// Schedules one resend 200 ms ahead; further retries before it fires are ignored. Attempts counts
// fired resends, so 0 to 3 pass and a fifth in a row is refused.
void AudioConfigRecovery::on_retry(AudioInstant now) {
  if (!pending_until && attempts <= 3) {
    pending_until = now + 200ms;
    logging::info(LOG_TARGET, "[CV-HOST-AUDIO] relay config delivery retry scheduled");
  } else {
    logging::debug(LOG_TARGET, "[CV-HOST-AUDIO] duplicate or exhausted relay config delivery retry ignored");
  }
}

void AudioConfigRecovery::tick(AudioInstant now, std::atomic<bool>& resend) {
  if (pending_until && *pending_until <= now) {
    pending_until.reset();
    fired_at = now;
    if (attempts != UINT8_MAX) ++attempts;
    resend.store(true);
    logging::info(LOG_TARGET, "[CV-HOST-AUDIO] scheduled fresh config after relay config delivery retry");
  }
  // Right after firing, the elapsed time is zero, so the same tick cannot also clear the count.
  note_quiet_success(now);
}

// Takes 300 ms without a pending retry as delivery and starts the count afresh: fired at 200 ms,
// it resets on a tick at 500 ms. After a fourth firing attempts is 4 and this no longer applies.
void AudioConfigRecovery::note_quiet_success(AudioInstant now) {
  if (attempts >= 1 && attempts <= 3 && !pending_until && fired_at && now - *fired_at >= 300ms) {
    fired_at.reset();
    attempts = 0;
  }
}

void audio_loop(hp::HostPlatform& platform, AudioSender packets, std::shared_ptr<std::atomic<bool>> resend,
                std::shared_ptr<MediaCtl> ctl) {
  (void)raise_capture_encode_thread_priority(platform, "audio");
  std::optional<std::chrono::milliseconds> after;
  if (auto raw = corvane_core::env::text("CORVANE_TEST_AUDIO_FAULT_AFTER_MS")) {
    after = parse_audio_fault_after(*raw);
    if (after) {
      logging::warn(LOG_TARGET, "[CV-HOST-AUDIO] TEST SEAM armed: one synthetic capture fault after the first start",
                    {{"after_ms", after->count()}});
    }
  }
  std::unique_ptr<traits::AudioCapturer> inner = platform.audio_capturer();
  if (!inner) inner = std::make_unique<NoAudioCapturer>();
  AudioLoopEnv env;
  // The wrapper is used even without a delay, in which case check does nothing and calls pass
  // through. The clock is copied out of env before env is moved into the loop.
  AudioFaultOnceAfter capturer(std::move(inner), after, env.clock);
  // The encoder factory holds platform by reference, which lasts because the loop runs to its end
  // inside this call.
  AudioLoop loop(capturer, &capturer, [&platform] { return platform.audio_encoder(); }, std::move(packets),
                 std::move(resend), std::move(ctl), std::move(env));
  loop.run();
}

}  // namespace corvane_host_runtime::host_runtime
