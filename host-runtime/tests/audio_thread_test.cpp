// The system audio thread's loop on a virtual clock (bring-up failures and
// their back-offs, the ASC on the first packet after every bring-up, the
// synthetic fault and its restart, a session's end, a failing pass) and the
// relay's audio-configuration retry.
#include <gtest/gtest.h>

#include <memory>

#include "corvane_host_runtime/audio_thread.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/host_platform_fakes.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/virtual_clock.h"

namespace audio_thread_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;
namespace traits = corvane_host_core::traits;
using corvane_host_core::audio::EncodedAudio;
using namespace std::chrono_literals;
using Instant = hr::AudioInstant;

TEST(AudioSwitches, FaultAfterAndBackoff) {
  EXPECT_EQ(hr::parse_audio_fault_after(" 1500 "), 1500ms);
  EXPECT_EQ(hr::parse_audio_fault_after("+0"), 0ms);
  for (const char* unarmed : {"", "-5", "abc", "1.5", "99999999999999999999"}) {
    EXPECT_EQ(hr::parse_audio_fault_after(unarmed), std::nullopt) << unarmed;
  }
  const std::pair<std::uint32_t, std::chrono::seconds> backoffs[] = {{0, 2s}, {1, 4s}, {2, 8s}, {3, 16s}, {4, 30s},
                                                                     {9, 30s}, {UINT32_MAX, 30s}};
  for (const auto& [attempts, wait] : backoffs) EXPECT_EQ(hr::audio_backoff(attempts), wait) << attempts;
}

TEST(AudioConfigRecovery, SchedulesAndLimitsFreshConfigs) {
  corvane_testkit::LogCapture logs;
  hr::AudioConfigRecovery r;
  std::atomic<bool> resend{false};
  const Instant t0{std::chrono::seconds(10)};
  // Two requests 100 ms apart: one fresh ASC, 200 ms after the first.
  r.on_retry(t0);
  r.on_retry(t0 + 100ms);
  r.tick(t0 + 175ms, resend);
  EXPECT_FALSE(resend.load());
  r.tick(t0 + 200ms, resend);
  EXPECT_TRUE(resend.exchange(false));
  EXPECT_EQ(logs.count("[CV-HOST-AUDIO] relay config delivery retry scheduled"), 1u);
  EXPECT_EQ(logs.count("[CV-HOST-AUDIO] duplicate or exhausted relay config delivery retry ignored"), 1u);
  // A quiet 300 ms resets the count.
  r.tick(t0 + 500ms, resend);
  EXPECT_EQ(r.attempts, 0);
  // Four fresh ASCs, each followed by the next request within 300 ms: the
  // fifth request is ignored until a reset.
  Instant t = t0 + 1s;
  for (int i = 0; i < 4; ++i) {
    r.on_retry(t);
    t += 200ms;
    r.tick(t, resend);
    EXPECT_TRUE(resend.exchange(false)) << i;
    t += 50ms;
    r.tick(t, resend);
  }
  EXPECT_EQ(r.attempts, 4);
  r.on_retry(t);
  EXPECT_FALSE(r.pending_until);
  r.tick(t + 1s, resend);
  EXPECT_EQ(r.attempts, 4);
  r.reset();
  r.on_retry(t + 2s);
  EXPECT_TRUE(r.pending_until);
}

// A capturer that yields one 10 ms chunk per 10 ms of virtual time.
class TickingCapturer final : public traits::AudioCapturer {
 public:
  explicit TickingCapturer(std::function<Instant()> now) : now_(std::move(now)) {}
  std::expected<void, std::string> start() override {
    ++starts;
    if (start_error) return std::unexpected(*start_error);
    running_ = true;
    next_ = now_();
    return {};
  }
  void stop() override { running_ = false; }
  std::optional<traits::AudioChunk> next_chunk() override {
    if (!running_ || now_() < next_) return std::nullopt;
    next_ += 10ms;
    traits::AudioChunk c;
    c.samples.assign(16, 1);
    c.timestamp_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    now_().time_since_epoch())
                                                    .count());
    return c;
  }
  std::optional<std::string> fatal_error() override { return std::nullopt; }

  std::optional<std::string> start_error;
  int starts = 0;

 private:
  std::function<Instant()> now_;
  bool running_ = false;
  Instant next_{};
};

// An encoder that throws on its first encode when asked to.
class ThrowingOnceEncoder final : public corvane_host_core::audio::AudioEncoder {
 public:
  std::expected<traits::Bytes, std::string> configure(std::uint32_t r, std::uint16_t c, std::uint32_t b) override {
    return inner.configure(r, c, b);
  }
  std::expected<std::vector<EncodedAudio>, std::string> encode(const traits::AudioChunk& chunk) override {
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("encoder blew up");
    }
    return inner.encode(chunk);
  }
  corvane_testkit::FakeAudioEncoder inner;
  bool throw_next = false;
};

// The loop on a virtual clock: time moves only in the loop's sleeps; each
// sleep drains the channel, and `script` runs at every sleep to steer the
// session (running) and end the run (closing the channel).
struct Rig {
  std::shared_ptr<corvane_testkit::SteppedClock> clock = std::make_shared<corvane_testkit::SteppedClock>();
  std::shared_ptr<hr::MediaCtl> ctl = std::make_shared<hr::MediaCtl>();
  std::shared_ptr<std::atomic<bool>> resend = std::make_shared<std::atomic<bool>>(true);
  std::optional<corvane_core::channel::Receiver<EncodedAudio>> rx;
  std::vector<std::pair<Instant, EncodedAudio>> received;
  std::function<void(Rig&)> script;
  bool throw_first_encode = false;

  void drain() {
    if (!rx) return;
    while (auto p = rx->try_recv()) received.emplace_back(now(), std::move(*p));
  }
  Instant now() const { return clock->now(); }

  void run(traits::AudioCapturer& inner_ref, std::optional<std::chrono::milliseconds> fault_after) {
    auto [tx, r] = corvane_core::channel::bounded<EncodedAudio>(64);
    rx = std::move(r);
    hr::AudioLoopEnv env;
    env.clock = clock;
    clock->on_sleep = [this](std::chrono::nanoseconds) {
      drain();
      if (script) script(*this);
    };
    // The wrapper owns its inner capturer: hand it a forwarding one.
    struct Forward final : traits::AudioCapturer {
      traits::AudioCapturer& to;
      explicit Forward(traits::AudioCapturer& t) : to(t) {}
      std::expected<void, std::string> start() override { return to.start(); }
      void stop() override { to.stop(); }
      std::optional<traits::AudioChunk> next_chunk() override { return to.next_chunk(); }
      std::optional<std::string> fatal_error() override { return to.fatal_error(); }
    };
    hr::AudioFaultOnceAfter capturer(std::make_unique<Forward>(inner_ref), fault_after, clock);
    hr::AudioLoop loop(
        capturer, &capturer,
        [this] {
          auto e = std::make_unique<ThrowingOnceEncoder>();
          e->throw_next = std::exchange(throw_first_encode, false);
          return e;
        },
        std::move(tx), resend, ctl, env);
    loop.run();
  }
  // Closes the channel (the runtime let go of it).
  void close() { rx.reset(); }
};

TEST(AudioLoop, MissingServerBacksOff) {
  corvane_testkit::LogCapture logs;
  Rig rig;
  TickingCapturer capturer([&rig] { return rig.now(); });
  capturer.start_error = "Connection refused";
  rig.ctl->running.store(true);
  const Instant t0 = rig.now();
  std::vector<double> starts_at;
  int seen = 0;
  rig.script = [&](Rig& r) {
    if (capturer.starts != seen) {
      seen = capturer.starts;
      starts_at.push_back(std::chrono::duration<double>(r.now() - t0).count());
    }
    if (r.now() - t0 > 20s) r.close();
  };
  rig.run(capturer, std::nullopt);
  // Started at 0, then after 2, 4 and 8 s (seen at the next 50 ms slice).
  ASSERT_GE(starts_at.size(), 4u);
  EXPECT_NEAR(starts_at[0], 0.0, 0.06);
  EXPECT_NEAR(starts_at[1], 2.0, 0.06);
  EXPECT_NEAR(starts_at[2], 6.0, 0.06);
  EXPECT_NEAR(starts_at[3], 14.0, 0.06);
  EXPECT_EQ(logs.count("[CV-HOST-AUDIO] capture bring-up failed — video-only until it comes back"), 1u);
  const auto again = logs.with_message("[CV-HOST-AUDIO] capture bring-up failed again");
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(*again[0].field("error"), "audio capture start failed: Connection refused");
  EXPECT_EQ(*again[0].field("attempt"), "1");
  EXPECT_TRUE(rig.received.empty());
}

// A runtime that lets go of the channel during a back-off ends the thread
// within one 50 ms slice, not at the back-off's end: after a failed
// bring-up and after a capture that died.
TEST(AudioLoop, AClosedChannelEndsABackOffAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> start_error;
    std::optional<std::chrono::milliseconds> fault_after;
  };
  for (const Case& c : {Case{"bring-up failed", "Connection refused", std::nullopt},
                        Case{"capture died", std::nullopt, 100ms}}) {
    SCOPED_TRACE(c.name);
    corvane_testkit::LogCapture logs;
    Rig rig;
    TickingCapturer capturer([&rig] { return rig.now(); });
    capturer.start_error = c.start_error;
    rig.ctl->running.store(true);
    const Instant t0 = rig.now();
    std::optional<Instant> closed_at;
    rig.script = [&](Rig& r) {
      if (!closed_at && r.now() - t0 >= 600ms) {
        closed_at = r.now();
        r.close();
      }
    };
    rig.run(capturer, c.fault_after);
    ASSERT_TRUE(closed_at);
    EXPECT_LE(rig.now() - *closed_at, 50ms);
    EXPECT_EQ(capturer.starts, 1);
  }
}

TEST(AudioLoop, ConfigTravelsAfterEveryBringUpAndTheFaultRestarts) {
  corvane_testkit::LogCapture logs;
  Rig rig;
  TickingCapturer capturer([&rig] { return rig.now(); });
  rig.ctl->running.store(true);
  const Instant t0 = rig.now();
  rig.script = [&](Rig& r) {
    if (r.now() - t0 > 6s) r.close();
  };
  rig.run(capturer, 1500ms);
  ASSERT_GT(rig.received.size(), 300u);
  std::vector<double> with_config;
  for (const auto& [at, packet] : rig.received) {
    if (packet.config) {
      EXPECT_EQ(*packet.config, (std::vector<std::uint8_t>{0x11, 0x90}));
      with_config.push_back(std::chrono::duration<double>(at - t0).count());
    }
  }
  // The first packet, and the first after the restart 2 s after the fault.
  ASSERT_EQ(with_config.size(), 2u);
  EXPECT_LT(with_config[0], 0.1);
  EXPECT_NEAR(with_config[1], 3.5, 0.1);
  const auto died = logs.find("[CV-HOST-AUDIO] capture died after a successful start — restarting");
  ASSERT_TRUE(died);
  EXPECT_EQ(*died->field("error"), std::string(hr::AUDIO_FAULT_TEXT));
  const auto restarted = logs.with_message(
      "[CV-HOST-AUDIO] capture restarted — re-arming the ASC resend so viewers reconfigure");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(*restarted[0].field("attempts"), "1");
  EXPECT_EQ(logs.count("[CV-HOST-AUDIO] AAC capture+encode started — streaming packets to the seal consumer"), 2u);
  EXPECT_EQ(*logs.find("[CV-HOST-AUDIO] encoded")->field("packets"), "1");
  EXPECT_EQ(capturer.starts, 2);
}

TEST(AudioLoop, SessionEndIdlesAndAFailedPassIsRetried) {
  corvane_testkit::LogCapture logs;
  Rig rig;
  rig.throw_first_encode = true;
  TickingCapturer capturer([&rig] { return rig.now(); });
  const Instant t0 = rig.now();
  rig.script = [&](Rig& r) {
    const auto t = r.now() - t0;
    r.ctl->running.store((t >= 1s && t < 2s) || (t >= 3s && t < 4s));
    // The loop asks for the configuration again mid-stream.
    if (t >= 1500ms && t < 1505ms) r.resend->store(true);
    if (t > 5s) r.close();
  };
  rig.run(capturer, std::nullopt);
  EXPECT_TRUE(logs.contains("[CV-HOST-AUDIO] no session — capture idle (nothing is captured until one establishes)"));
  EXPECT_EQ(logs.count("[CV-HOST-AUDIO] session ended — capture stopped, idle until the next session"), 2u);
  EXPECT_EQ(logs.count("[CV-HOST-AUDIO] audio loop pass failed — retrying"), 1u);
  std::vector<double> with_config;
  for (const auto& [at, packet] : rig.received) {
    const double s = std::chrono::duration<double>(at - t0).count();
    EXPECT_TRUE((s >= 1.0 && s < 2.1) || (s >= 3.0 && s < 4.1)) << s;
    if (packet.config) with_config.push_back(s);
  }
  ASSERT_EQ(with_config.size(), 3u);
  EXPECT_NEAR(with_config[0], 1.0, 0.1);
  EXPECT_NEAR(with_config[1], 1.5, 0.02);
  EXPECT_NEAR(with_config[2], 3.0, 0.1);
  EXPECT_EQ(capturer.starts, 2);
}

}  // namespace
}  // namespace audio_thread_test
