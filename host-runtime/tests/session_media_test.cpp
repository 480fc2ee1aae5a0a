// The host runtime's session, media and input parts on their own: the
// frame pacer and the capture-death latch in virtual time, the media
// thread's passes over fake capture and encode backends with a virtual
// clock, the injector chain over a recording injector with the input
// accounting, display wake on connect, the topology message, the route
// trace window and the viewer's ping payload.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "corvane_host_core/control.h"
#include "corvane_host_core/session.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/media_loop.h"
#include "corvane_host_runtime/media_trace.h"
#include "corvane_testkit/host_platform_fakes.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/recording_injector.h"
#include "corvane_testkit/virtual_clock.h"

namespace session_media_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;
namespace mtr = corvane_host_runtime::media_trace;
namespace traits = corvane_host_core::traits;
using corvane_host_core::session::InjectReject;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;
using corvane_testkit::LogCapture;
using namespace std::chrono_literals;

// Puts the process-wide status back as the test found it.
struct StatusRestore {
  // The snapshot is taken when the object is built and written back whole when it goes out of
  // scope. Declare it first in a test, so that it is destroyed last and also undoes what the rig's
  // loop reported.
  hr::HostStatus saved = hr::status_snapshot();
  ~StatusRestore() { *hr::status() = saved; }
};

// ---------------------------------------------------------------- pacer and latch

TEST(Pacer, UnpacedBurstAndForcedBypassInVirtualTime) {
  // fps 0: every frame passes, however close together.
  hr::Pacer unpaced;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unpaced.admit(i * 0.1, 0, false, false));

  // 30 fps, frames every 5 ms: the bucket (8 frames at most) drains, then
  // about one frame in 6.7 passes.
  hr::Pacer p;
  int passed = 0;
  double t = 0;
  // Frames come 5 ms apart for 400 steps, 2 s in all. At 30 fps each step earns 0.15 token, about
  // 60 over the run. The upper bound leaves room for tokens held at the start.
  for (int i = 0; i < 400; ++i, t += 5) passed += p.admit(t, 30, false, false) ? 1 : 0;
  EXPECT_GE(passed, 59);
  EXPECT_LE(passed, 70);  // 2 s at 30 fps plus the first token

  // With the bucket empty, the four burst frames of an input pass; the
  // fifth does not.
  hr::Pacer b;
  // An empty bucket last evaluated at the very time of the calls below: no time passes, so nothing
  // refills. The four passes can come only from the last argument, which the fifth call leaves
  // false.
  b.tokens = 0;
  b.last_eval_ms = 1000;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.admit(1000, 30, false, true)) << i;
  EXPECT_FALSE(b.admit(1000, 30, false, false));

  // A keyframe request bypasses an empty bucket once per 250 ms.
  hr::Pacer k;
  // At 1 fps the 250 ms up to time 750 earn only about a quarter of a token, so the pass at 750 is
  // the forced bypass and not the bucket.
  k.tokens = 0;
  k.last_eval_ms = 500;
  EXPECT_TRUE(k.admit(500, 1, true, false));
  EXPECT_FALSE(k.admit(600, 1, true, false));   // 100 ms later: waits for a token
  EXPECT_FALSE(k.admit(749, 1, true, false));
  EXPECT_TRUE(k.admit(750, 1, true, false));    // 250 ms after the first
  // The refused requests at 600 and 749 did not move this time. Had they restarted the 250 ms, a
  // viewer asking again and again would keep its own keyframe from coming.
  EXPECT_EQ(k.last_forced_ms, 750.0);
}

TEST(CaptureDeath, FailuresOneTwoThreeFourZeroThreeEndTwoSessions) {
  bool latch = false;
  std::vector<bool> due;
  // The latch is carried from call to call. 3 fires and sets it, 4 stays quiet because of it, and
  // 0 clears it, so the next 3 fires again. Only the count passed in matters: the second 3 follows
  // 0 directly, with no 1 or 2 between.
  for (std::uint32_t n : {1u, 2u, 3u, 4u, 0u, 3u}) due.push_back(hr::capture_death_due(latch, n));
  EXPECT_EQ(due, (std::vector<bool>{false, false, true, false, false, true}));
}

// ---------------------------------------------------------------- the media thread's passes

// A clock the loop sleeps on: time moves only in its sleeps (the idle
// waits among them), each one noted.
struct VirtualEnv {
  // Shared, because the environment given to the loop and its idle function each hold the clock
  // too.
  std::shared_ptr<corvane_testkit::SteppedClock> clock = std::make_shared<corvane_testkit::SteppedClock>();
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;  // runs after each sleep
  VirtualEnv() {
    clock->on_sleep = [this](std::chrono::nanoseconds d) {
      // The sleep is noted before the test's hook runs, so a hook that checks for a size of 3 acts
      // just after the third sleep. Fractions of a millisecond are cut off.
      sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      if (on_sleep) on_sleep();
    };
  }
  // The clock's hook holds this object's address, so a copy would leave its sleeps being noted in
  // the original.
  VirtualEnv(const VirtualEnv&) = delete;
  VirtualEnv& operator=(const VirtualEnv&) = delete;
  hr::MediaLoopEnv env() {
    hr::MediaLoopEnv e;
    e.clock = clock;
    // Stands in for the real idle wait and ignores the control object, so a pass that idles
    // returns at once in real time and moves only the virtual clock. The real wait has its own
    // test, with a thread, further down.
    e.idle = [c = clock](hr::MediaCtl&, std::chrono::milliseconds d) { c->sleep_for(d); };
    return e;
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    clock->advance(d);
  }
};

traits::CapturedFrame frame_of(std::uint8_t fill, std::uint32_t w = 64, std::uint32_t h = 36) {
  traits::CapturedFrame f;
  f.width = w;
  f.height = h;
  // Sixteen bytes whatever the width and height say: enough for the fakes, but not a full picture
  // for code that reads every pixel. The fill value makes one frame differ from the next.
  f.pixels.assign(16, fill);
  return f;
}

// A media loop with all it touches, driven one pass at a time on the test's own thread. The loop
// works on the rig's own capturer and encoder, which the tests then inspect. It is declared last,
// so it is destroyed before the objects it uses.
struct MediaRig {
  corvane_testkit::FakeScreenCapturer capturer;
  corvane_testkit::FakeVideoEncoder encoder;
  std::shared_ptr<hr::MediaCtl> ctl = std::make_shared<hr::MediaCtl>();
  VirtualEnv clock;
  std::optional<corvane_core::channel::Receiver<traits::EncodedPacket>> rx;
  std::optional<hr::MediaLoop<corvane_testkit::FakeScreenCapturer, corvane_testkit::FakeVideoEncoder>> loop;

  MediaRig() {
    // Starts on HEVC so that a switch to H.264 shows as a change of this flag.
    encoder.hevc = true;
    // 64 places hold more than the 40 frames of the largest test here, so a packet missing from
    // the queue was dropped by pacing or encoding and not for want of room.
    auto [tx, r] = corvane_core::channel::bounded<traits::EncodedPacket>(64);
    rx = std::move(r);
    loop.emplace(capturer, encoder, std::move(tx), ctl, std::nullopt, clock.env());
  }
  std::vector<traits::EncodedPacket> drain() {
    // Passes run on this same thread, so their packets are already queued. The receive does not
    // wait, and an empty queue ends the collection.
    std::vector<traits::EncodedPacket> out;
    while (auto p = rx->try_recv()) out.push_back(std::move(*p));
    return out;
  }
};

TEST(MediaLoop, StartsReportingTheBackendAndEncodesEveryFrameUnpaced) {
  MediaRig rig;
  // Checked before any pass, so these values can be read without a session having started.
  EXPECT_EQ(rig.ctl->encoder_backend.load(), static_cast<std::uint8_t>(traits::EncoderBackendKind::SoftwareSync));
  EXPECT_TRUE(rig.ctl->scaler_available.load());
  EXPECT_EQ(rig.ctl->enc_pps_cap.load(), std::numeric_limits<std::uint64_t>::max());

  // Not running: the loop idles in 200 ms sleeps and starts nothing.
  EXPECT_TRUE(rig.loop->pass());
  // The braces make a list of one element. This compares the whole record, so one sleep of another
  // length, or a second sleep, would fail.
  EXPECT_EQ(rig.clock.sleeps, std::vector<std::chrono::milliseconds>{200ms});
  EXPECT_EQ(rig.capturer.starts, 0);

  rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
  rig.ctl->keyframe_requested.store(true);
  // All ten are queued up front and each pass takes one, so ten passes must give ten packets.
  for (std::uint8_t i = 0; i < 10; ++i) rig.capturer.frames.push_back(frame_of(i));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rig.loop->pass());
  const auto packets = rig.drain();
  ASSERT_EQ(packets.size(), 10u);  // fps 0: no pacing
  EXPECT_TRUE(packets[0].keyframe);
  EXPECT_TRUE(packets[0].codec_config);
  EXPECT_EQ(rig.encoder.forced.front(), true);
  EXPECT_EQ(rig.ctl->frames_captured.load(), 10u);
  EXPECT_EQ(rig.ctl->encoded_packets.load(), 10u);
  // Width is in the upper 32 bits and height in the lower 32. Both fit one value, so a reader gets
  // a matching pair from a single load.
  EXPECT_EQ(rig.ctl->frame_size->load(), (std::uint64_t{64} << 32) | 36);
  EXPECT_EQ(rig.ctl->capture_size.load(), (std::uint64_t{64} << 32) | 36);
  // The frame-rate ceiling and the encoder's timing stay as they were.
  EXPECT_FALSE(rig.capturer.frame_rate_ceiling);
  EXPECT_TRUE(rig.encoder.timings.empty());
  EXPECT_TRUE(rig.encoder.bitrates.empty());
  // The wait for a frame is bounded, so on a still screen the loop still gets back to look at its
  // control values.
  EXPECT_EQ(rig.capturer.waits.back(), 100ms);
}

// A capturer that delivers only changes must still give the frame a
// keyframe or configuration request waits for on a still screen.
TEST(MediaLoop, APendingKeyframeOrConfigurationRequestAsksTheCapturerForAFrame) {
  MediaRig rig;
  rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
  EXPECT_TRUE(rig.loop->pass());  // no request, no frame
  EXPECT_EQ(rig.capturer.frame_requests, 0);
  rig.ctl->keyframe_requested.store(true);
  EXPECT_TRUE(rig.loop->pass());  // still no frame: asked again next pass
  EXPECT_TRUE(rig.loop->pass());
  // One request for each of the two passes with the flag set. The first pass, without a flag,
  // added none.
  EXPECT_EQ(rig.capturer.frame_requests, 2);
  rig.capturer.frames.push_back(frame_of(1));
  EXPECT_TRUE(rig.loop->pass());
  const auto packets = rig.drain();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].keyframe);
  EXPECT_TRUE(rig.loop->pass());  // the request was served
  // The pass that delivered the frame also asked, as the flag was still set when it began: 2 + 1 =
  // 3. The pass after it found the flag cleared and added nothing.
  EXPECT_EQ(rig.capturer.frame_requests, 3);
  // The configuration flag alone is enough to ask for a frame; no keyframe request is pending
  // here.
  rig.ctl->resend_config.store(true);
  EXPECT_TRUE(rig.loop->pass());
  EXPECT_EQ(rig.capturer.frame_requests, 4);
}

TEST(MediaLoop, CodecZeroOrThreeKeepsHevcAndOneOrTwoIsAppliedOnce) {
  LogCapture logs;
  MediaRig rig;
  rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
  // Neither value names a codec to switch to, so the encoder must not be called at all. These two
  // frames become packets 0 and 1.
  for (std::uint8_t c : {std::uint8_t{0}, std::uint8_t{3}}) {
    rig.ctl->codec.store(c);
    rig.capturer.frames.push_back(frame_of(c));
    rig.loop->pass();
  }
  EXPECT_TRUE(rig.encoder.hevc);
  EXPECT_TRUE(rig.encoder.codecs.empty());
  EXPECT_EQ(logs.count("[CV-HOST] negotiated codec applied to encoder"), 0u);
  rig.ctl->codec.store(1);
  // Three frames with the same codec value: the switch and its log line must happen on the first
  // only, or each frame would become a forced keyframe.
  for (int i = 0; i < 3; ++i) {
    rig.capturer.frames.push_back(frame_of(9));
    rig.loop->pass();
  }
  EXPECT_FALSE(rig.encoder.hevc);
  EXPECT_EQ(rig.encoder.codecs, std::vector<bool>{false});
  const auto applied = logs.with_message("[CV-HOST] negotiated codec applied to encoder");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(*applied[0].field("codec"), "h264");
  // The change forced a keyframe with the configuration.
  const auto packets = rig.drain();
  // Two packets from codec values 0 and 3, then three from value 1. Index 2 is thus the first
  // after the switch and index 3 the first ordinary one.
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(packets[2].keyframe);
  EXPECT_TRUE(packets[2].codec_config);
  EXPECT_FALSE(packets[3].keyframe);
}

TEST(MediaLoop, TargetsReachTheEncoderAndTheCapturerOnTheNextFrame) {
  MediaRig rig;
  rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
  // All targets are set before the first frame, so a single pass has to carry every one of them
  // through.
  rig.ctl->target_bitrate.store(3'000'000);
  rig.ctl->target_fps.store(60);
  rig.ctl->keyframe_interval.store(120);
  rig.ctl->max_height_lines->store(720);
  rig.ctl->hide_cursor.store(true);
  rig.capturer.frames.push_back(frame_of(1));
  rig.loop->pass();
  // Braces, not parentheses: in parentheses the number would be a length, giving three million
  // zeros.
  EXPECT_EQ(rig.encoder.bitrates, std::vector<std::uint32_t>{3'000'000});
  EXPECT_EQ(rig.encoder.timings, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{60, 120}}));
  EXPECT_EQ(rig.capturer.frame_rate_ceiling, 60u);
  EXPECT_EQ(rig.capturer.height_caps.back(), 720u);
  EXPECT_EQ(rig.capturer.cursor_visible, false);
  // Unchanged targets are not applied again.
  rig.capturer.frames.push_back(frame_of(2));
  // One second at 60 fps earns more than the one token the second frame needs, so that frame is
  // not held back by the pacer and really tests the unchanged targets.
  rig.clock.advance(1s);
  rig.loop->pass();
  EXPECT_EQ(rig.encoder.bitrates.size(), 1u);
  EXPECT_EQ(rig.encoder.timings.size(), 1u);
}

TEST(MediaLoop, CaptureErrorsCarryTheHintAndAGoodStartClearsThem) {
  // The error checked below is kept in process-wide status. This comes before the rig so that it
  // is restored after the loop is gone.
  StatusRestore restore;
  LogCapture logs;
  MediaRig rig;
  rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
  // Stays set until reset, so both this pass and the next one fail to start.
  rig.capturer.start_error = "cannot open display";
  rig.loop->pass();
  auto error = hr::status_snapshot().last_error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, hr::HostErrorKind::Capture);
  EXPECT_EQ(error->message, "screen capture failed: cannot open display");
  EXPECT_EQ(error->hint, "Screen capture needs an X11 display with MIT-SHM (Wayland is not supported), then reconnect");
  // The failure wait: 2 s in 50 ms slices.
  EXPECT_EQ(rig.clock.sleeps.size(), 40u);
  EXPECT_FALSE(rig.loop->capture_started());

  // A display switch ends the wait early and is applied at the top of the
  // next pass.
  rig.clock.sleeps.clear();
  // Acts after the third slice, 150 ms into the 2 s wait. The loop must look for a new display
  // between slices; sleeping the 2 s in one go would hold the user's switch back that long.
  rig.clock.on_sleep = [&] {
    if (rig.clock.sleeps.size() == 3) rig.ctl->pending_display.store(8);
  };
  rig.loop->pass();
  EXPECT_EQ(rig.clock.sleeps.size(), 3u);
  // With the error gone the next pass can show two things together: the display stored during the
  // wait is applied, and a good start clears the reported error.
  rig.capturer.start_error.reset();
  rig.loop->pass();
  EXPECT_EQ(rig.capturer.display, 8u);
  EXPECT_FALSE(hr::status_snapshot().last_error);
  EXPECT_TRUE(rig.loop->capture_started());

  // A stream that dies after starting.
  rig.capturer.fault = "the X server went away";
  rig.clock.sleeps.clear();
  // Ending the session must also cut the failure wait short, here after two slices of 50 ms.
  rig.clock.on_sleep = [&] {
    if (rig.clock.sleeps.size() == 2) rig.ctl->set_running(false, hr::MediaReason::SessionEnded);
  };
  rig.loop->pass();
  error = hr::status_snapshot().last_error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "screen capture stopped: the X server went away");
  EXPECT_EQ(error->hint, "Capture failed after starting: the X display closed or changed — see the host log.");
  // Reads 1 although two starts failed earlier, so by now those are not part of the count.
  EXPECT_EQ(rig.ctl->capture_failures.load(), 1u);
  EXPECT_FALSE(rig.capturer.running);
  EXPECT_TRUE(logs.contains("capture died after a successful start"));
  // Cleared running ended the failure wait, and the next pass starts nothing.
  EXPECT_EQ(rig.clock.sleeps.size(), 2u);
  // Taken after the failure, so the next check sees only a start made while media is not running.
  const int starts = rig.capturer.starts;
  rig.loop->pass();
  EXPECT_EQ(rig.capturer.starts, starts);
}

TEST(MediaLoop, EmptyPacketsAndEncodeErrorsDropOnlyTheirFrame) {
  LogCapture logs;
  MediaRig rig;
  rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
  rig.encoder.empty_packets = true;
  for (int i = 0; i < 2; ++i) {
    rig.capturer.frames.push_back(frame_of(1));
    rig.loop->pass();
  }
  const auto empty = logs.with_message("[CV-HOST] empty video packet from encoder — treating as monitor-off candidate");
  ASSERT_EQ(empty.size(), 2u);
  // The run of empty packets is counted across passes, so the second line says 2.
  EXPECT_EQ(*empty[1].field("consecutive"), "2");
  rig.encoder.empty_packets = false;
  rig.encoder.encode_error = "encoder busy";
  rig.capturer.frames.push_back(frame_of(2));
  rig.loop->pass();
  EXPECT_EQ(*logs.find("encode failed")->field("error"), "encoder busy");
  rig.encoder.encode_error.reset();
  rig.capturer.frames.push_back(frame_of(3));
  rig.loop->pass();
  // Four frames went in: two gave empty packets, one failed to encode, and only the last was sent.
  // The failures neither queued anything nor stopped the loop.
  EXPECT_EQ(rig.drain().size(), 1u);
  EXPECT_EQ(rig.ctl->encoded_packets.load(), 1u);
}

// After a quiet spell a burst of changed frames is paced from a full
// bucket: a quarter second of frames, never fewer than 8 however low the
// frame rate.
TEST(MediaLoop, AQuietSpellLetsAQuarterSecondOfFramesThroughAndNeverFewerThanEight) {
  struct Case {
    std::uint32_t fps;
    std::size_t burst;
  };
  // The burst is the larger of 8 and fps / 4. At 60 it is 15 and at 120 it is 30; at 10 a quarter
  // second would be 2.5 frames, so 8 applies. 32 is where the two rules meet.
  for (const Case c : {Case{1, 8}, Case{10, 8}, Case{32, 8}, Case{60, 15}, Case{120, 30}}) {
    SCOPED_TRACE(c.fps);
    MediaRig rig;
    rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
    rig.ctl->target_fps.store(c.fps);
    // Long enough to fill the bucket even in the slowest case: 1 fps needs 8 s to earn 8 tokens.
    rig.clock.advance(10s);
    // 40 frames exceed the largest burst of 30, so the count shows the bucket's limit and not the
    // end of the supply.
    for (std::uint8_t i = 0; i < 40; ++i) rig.capturer.frames.push_back(frame_of(i));
    while (!rig.capturer.frames.empty()) rig.loop->pass();
    EXPECT_EQ(rig.drain().size(), c.burst);
  }
}

TEST(MediaLoop, EndsOnceTheReceiverIsGoneAndMediaIsNotRunning) {
  MediaRig rig;
  rig.ctl->set_running(true, hr::MediaReason::SessionEstablished);
  rig.capturer.frames.push_back(frame_of(1));
  EXPECT_TRUE(rig.loop->pass());
  EXPECT_TRUE(rig.capturer.running);
  rig.rx.reset();  // the loop let go of the channel
  rig.capturer.frames.push_back(frame_of(2));
  EXPECT_TRUE(rig.loop->pass());  // still running: the packet is only discarded
  // The thread ends only when both hold: the receiver is gone and media is not running. The pass
  // above, with just the first, went on. The last pass also has to stop the capturer.
  rig.ctl->set_running(false, hr::MediaReason::Teardown);
  EXPECT_FALSE(rig.loop->pass());
  EXPECT_FALSE(rig.capturer.running);
}

// The media thread idles on this wait between sessions: a session that
// has started ends it at once rather than after the idle period; a wake
// without a session does not.
TEST(MediaCtl, AStartedSessionEndsTheIdleWaitAndAWakeAloneDoesNot) {
  auto ctl = std::make_shared<hr::MediaCtl>();
  EXPECT_FALSE(ctl->wait_running_for(1ms));
  ctl->set_running(false, hr::MediaReason::SessionEnded);
  ctl->wake_idle();
  // The wake came while running was false, so the wait must use up its time and report no session.
  EXPECT_FALSE(ctl->wait_running_for(1ms));

  std::atomic<bool> waiting{false}, woke{false};
  // A plain variable is enough: the waiter writes it before it ends and the test reads it only
  // after the join.
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    // Set before the wait begins, so the session may start before the waiter is really waiting.
    // That is harmless, because a wait with media already running returns true at once, as the
    // last check shows with 0 ms.
    waiting = true;
    const auto t0 = std::chrono::steady_clock::now();
    woke = ctl->wait_running_for(60s);
    waited = std::chrono::steady_clock::now() - t0;
  });
  while (!waiting) std::this_thread::yield();
  // Running is set before the wake. The other way round, a woken waiter could find no session and
  // go back to waiting.
  ctl->set_running(true, hr::MediaReason::SessionEstablished);
  ctl->wake_idle();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(waited, 30s);  // not the limit
  EXPECT_TRUE(ctl->wait_running_for(0ms));
}

// ---------------------------------------------------------------- the injector chain

struct Chain {
  // Shared between the test, which reads what arrived, and the forwarder, which the chain owns.
  std::shared_ptr<corvane_testkit::RecordingInjector> recorded = std::make_shared<corvane_testkit::RecordingInjector>();
  std::unique_ptr<hr::CountingInjector> chain;

  explicit Chain(const traits::DisplayGeometry& g) {
    // The recording injector stays the test's: the chain gets a forwarder.
    struct Forward final : traits::InputInjector {
      // Each call passes the recorder's result back unchanged, so a refusal set on the recorder
      // looks to the chain like one from the platform.
      std::shared_ptr<corvane_testkit::RecordingInjector> to;
      std::expected<void, corvane_host_core::Error> inject_key(const corvane_proto::KeyEvent& k) override {
        return to->inject_key(k);
      }
      std::expected<void, corvane_host_core::Error> inject_mouse(const MouseEvent& m) override {
        return to->inject_mouse(m);
      }
      std::expected<void, corvane_host_core::Error> release_held_input() override { return to->release_held_input(); }
      std::expected<void, corvane_host_core::Error> wake_display() override { return to->wake_display(); }
    };
    auto forward = std::make_unique<Forward>();
    forward->to = recorded;
    chain = hr::make_injector_chain(std::move(forward), corvane_core::clock::steady());
    chain->remapping().set_geometry(g, 1);
  }
};

MouseEvent mouse(double x, double y, MouseEventType type = MouseEventType::Move, double sx = 0, double sy = 0) {
  return MouseEvent{x, y, type, 0, sx, sy};
}

TEST(InjectorChain, PositionsMapOntoTheDisplayAndAreClampedToIt) {
  struct Case {
    const char* name;
    // In order: source width and height, display width and height, then the display's origin.
    traits::DisplayGeometry g;
    std::pair<double, double> in;
    std::pair<double, double> out;
  };
  // A position is scaled by display over source, limited to the display, then moved by its origin.
  // In the first case 1280 * 1280 / 2560 = 640; in the second 3000 scales to 1500 and stops at
  // 1280, so the far edge itself is allowed. A source of 0 means no scaling, so 500 stays and 900
  // stops at 720. With width -50, 30 would become -15 and ends at 0, while 30 * 20 / 100 gives 6.
  const std::vector<Case> cases = {
      {"scaled to the display", {2560, 1440, 1280, 720, 0, 0}, {1280, 720}, {640, 360}},
      {"clamped to its edges", {2560, 1440, 1280, 720, 0, 0}, {3000, -10}, {1280, 0}},
      {"a display left of the main one", {1920, 1080, 1920, 1080, -1920, 0}, {0, 0}, {-1920, 0}},
      {"source size unknown", {0, 0, 1280, 720, 0, 0}, {500, 900}, {500, 720}},
      {"a rectangle of negative size stays harmless", {100, 100, -50, 20, 0, 0}, {30, 30}, {0, 6}},
  };
  for (const auto& c : cases) {
    Chain chain(c.g);
    ASSERT_TRUE(chain.chain->inject_mouse(mouse(c.in.first, c.in.second))) << c.name;
    ASSERT_EQ(chain.recorded->pointer.size(), 1u) << c.name;
    EXPECT_EQ(chain.recorded->pointer[0].x, c.out.first) << c.name;
    EXPECT_EQ(chain.recorded->pointer[0].y, c.out.second) << c.name;
  }
}

TEST(InjectorChain, RefusalsAreCountedWhileTheEngineSeesSuccess) {
  LogCapture logs;
  Chain chain({2560, 1440, 1280, 720, 0, 0});
  hr::input_acct_begin("s-1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN scroll is refused with code 4 and never reaches the platform.
  EXPECT_TRUE(chain.chain->inject_mouse(mouse(10, 10, MouseEventType::Scroll, 0, nan)));
  EXPECT_TRUE(chain.chain->inject_mouse(mouse(nan, 10)));
  EXPECT_TRUE(chain.recorded->pointer.empty());
  EXPECT_TRUE(logs.contains("rejecting mouse event with non-finite scroll deltas"));
  EXPECT_TRUE(logs.contains("rejecting mouse event with non-finite coords"));
  // A press and its release are two clicks; the platform's refusal counts.
  EXPECT_TRUE(chain.chain->inject_mouse(mouse(1, 1, MouseEventType::LeftDown)));
  EXPECT_TRUE(chain.chain->inject_mouse(mouse(1, 1, MouseEventType::LeftUp)));
  // From here on the recorder refuses all it gets, so the key and the drag are the platform's two
  // refusals.
  chain.recorded->refuse = InjectReject::AxNotTrusted;
  EXPECT_TRUE(chain.chain->inject_key({0, true, 0}));
  EXPECT_TRUE(chain.chain->inject_mouse(mouse(5, 5, MouseEventType::LeftDragged)));
  EXPECT_EQ(chain.chain->input_release_evidence(), std::nullopt);
  hr::InputAcct a;
  {
    // The lock covers just the copy and is released before the accounting is ended below, which
    // works on the same account.
    std::lock_guard lock(hr::INPUT_ACCT.mu);
    a = hr::INPUT_ACCT.value;
  }
  // Six events, each counted by kind even if refused. The moves are the NaN move and the drag.
  // Injected are the press and the release; rejected are the NaN scroll, the NaN move, the key and
  // the drag. 2 + 4 = 6.
  EXPECT_EQ(a.scrolls, 1u);
  EXPECT_EQ(a.clicks, 2u);
  EXPECT_EQ(a.keys, 1u);
  EXPECT_EQ(a.mouse_moves, 2u);
  EXPECT_EQ(a.injected, 2u);
  EXPECT_EQ(a.rejected, 4u);
  // Code 0 is a real refusal, printed as ax_not_trusted. It must not be read as "nothing refused",
  // which is printed as "none".
  EXPECT_EQ(a.last_reject, 0u);
  hr::input_acct_end();
  const auto line = logs.find("[CV-HOST-INPUT] session input accounting");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->line(),
            "[CV-HOST-INPUT] session input accounting session=s-1 mouse_moves=2 clicks=2 scrolls=1 keys=1 injected=2 "
            "rejected=4 last_reject=ax_not_trusted view_only_dropped_key=0 view_only_dropped_pointer=0 "
            "view_only_dropped_scroll=0 view_only_dropped_other=0");
}

TEST(InputAccounting, APeriodicLineEveryThirtySecondsAndOneAtTheEnd) {
  LogCapture logs;
  constexpr auto kLine = "[CV-HOST-INPUT] session input accounting";
  hr::input_acct_begin("s-2");
  std::uint64_t start = 0;
  {
    std::lock_guard lock(hr::INPUT_ACCT.mu);
    // The interval runs from the time noted at the start of the session, so the times below are
    // offsets in milliseconds from it.
    start = hr::INPUT_ACCT.value.last_log;
  }
  hr::input_acct_note_at(hr::InputKind::Keys, hr::INPUT_ACCEPTED, start + 10'000);
  hr::input_acct_note_at(hr::InputKind::Keys, hr::INPUT_ACCEPTED, start + 20'000);
  EXPECT_EQ(logs.count(kLine), 0u);
  // Exactly 30 s is enough; the limit itself counts as due.
  hr::input_acct_note_at(hr::InputKind::Keys, hr::INPUT_ACCEPTED, start + 30'000);
  EXPECT_EQ(logs.count(kLine), 1u);
  // This time lies 25 s before the last line. The times are unsigned, so a plain subtraction would
  // wrap to a huge interval and log again.
  hr::input_acct_note_at(hr::InputKind::Keys, hr::INPUT_ACCEPTED, start + 5'000);  // the clock went back
  EXPECT_EQ(logs.count(kLine), 1u);
  hr::input_acct_end();
  EXPECT_EQ(logs.count(kLine), 2u);
  // No session: no line at the end.
  hr::input_acct_end();
  EXPECT_EQ(logs.count(kLine), 2u);

  // A session with nothing injected ends with zeros and "none".
  logs.clear();
  hr::input_acct_begin("s-3");
  hr::input_acct_end();
  EXPECT_EQ(*logs.find(kLine)->field("injected"), "0");
  EXPECT_EQ(*logs.find(kLine)->field("last_reject"), "none");
}

// ---------------------------------------------------------------- display wake

TEST(DisplayWake, WakesOnceRateLimitsANewSessionAndRechecksQuietly) {
  LogCapture logs;
  corvane_testkit::RecordingInjector injector;
  // Well away from the clock's zero, so a time left at its default cannot pass for a recent wake.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  auto start_session = [&](std::chrono::steady_clock::time_point at) {
    {
      std::lock_guard lock(hr::WAKE_ON_CONNECT.mu);
      // Resets everything, including the memory of the last wake, so the rate limit starts afresh.
      // The second session below does not use this helper, because it needs that memory kept.
      hr::WAKE_ON_CONNECT.value = {};
      hr::WAKE_ON_CONNECT.value.session_established(at);
    }
  };
  start_session(t0);
  // False marks the attempt made when the session starts, true the later re-check.
  hr::display_wake_on_connect_at(false, injector, t0);
  EXPECT_EQ(injector.wakes, 1);
  auto line = logs.find("[CV-HOST] display wake on connect method=user-activity result=sent");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Info);
  EXPECT_EQ(*line->field("trigger"), "established");
  EXPECT_EQ(*line->field("power"), "unknown");
  EXPECT_EQ(*line->field("plan"), "wake-physical");

  // The session ends and a new one starts 1 s after the wake.
  {
    std::lock_guard lock(hr::WAKE_ON_CONNECT.mu);
    // Ending one session and starting another keeps the time of the last wake, which is what
    // limits the rate across quick reconnects.
    hr::WAKE_ON_CONNECT.value.session_ended();
    hr::WAKE_ON_CONNECT.value.session_established(t0 + 1s);
  }
  hr::display_wake_on_connect_at(false, injector, t0 + 1s);
  EXPECT_EQ(injector.wakes, 1);
  line = logs.find("[CV-HOST] display wake on connect method=none result=skipped: rate-limited");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Info);

  // The re-check 3 s in leaves the display alone, at debug.
  {
    std::lock_guard lock(hr::WAKE_ON_CONNECT.mu);
    // The 3 s count from the new session's start at t0 + 1 s. At t0 + 3 s only 2 s have passed; at
    // t0 + 4 s the re-check is due.
    EXPECT_FALSE(hr::WAKE_ON_CONNECT.value.recheck_due(t0 + 3s));
    EXPECT_TRUE(hr::WAKE_ON_CONNECT.value.recheck_due(t0 + 4s));
  }
  hr::display_wake_on_connect_at(true, injector, t0 + 4s);
  line = logs.find("[CV-HOST] display wake on connect method=none result=display already on");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, corvane_core::logging::Level::Debug);
  {
    std::lock_guard lock(hr::WAKE_ON_CONNECT.mu);
    // Still the same session and well past the time, but the re-check was already handed out, so
    // it is given once for each session.
    EXPECT_FALSE(hr::WAKE_ON_CONNECT.value.recheck_due(t0 + 10s));
    hr::WAKE_ON_CONNECT.value.session_ended();
  }
  // After the session: skipped, no session.
  hr::display_wake_on_connect_at(true, injector, t0 + 11s);
  EXPECT_TRUE(logs.contains("[CV-HOST] display wake on connect method=none result=skipped: no session"));

  // A failing wake is a warning with its text.
  start_session(t0 + 20s);
  struct FailingWake final : traits::InputInjector {
    std::expected<void, corvane_host_core::Error> inject_key(const corvane_proto::KeyEvent&) override { return {}; }
    std::expected<void, corvane_host_core::Error> inject_mouse(const MouseEvent&) override { return {}; }
    std::expected<void, corvane_host_core::Error> release_held_input() override { return {}; }
    std::expected<void, corvane_host_core::Error> wake_display() override {
      return std::unexpected(corvane_host_core::Error("X user activity: no DPMS"));
    }
  } failing;
  // No wait is needed after the earlier wake, since the helper above cleared the rate limit. The
  // error's text must follow "failed: " in the log line.
  hr::display_wake_on_connect_at(false, failing, t0 + 20s);
  line = logs.find("[CV-HOST] display wake on connect method=user-activity result=failed: X user activity: no DPMS");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
  std::lock_guard lock(hr::WAKE_ON_CONNECT.mu);
  // The state is process-wide, so a session left in it would reach later tests.
  hr::WAKE_ON_CONNECT.value = {};
}

// ---------------------------------------------------------------- topology and the fixed answers

TEST(Topology, SingleAndMultiDisplayFormsWithTheSelectedIndex) {
  namespace hc = corvane_host_core::control;
  corvane_testkit::FakeDisplays displays;
  displays.displays = {{"Display 1 (1920x1080)", 5, 1920, 1080, true}};
  // The size sent is the one passed in, not the display's own 1920x1080, and the last two figures
  // are half of it: 2560 / 2 and 1440 / 2. The expected bytes come from the core's own builder, so
  // this checks the choice of form and values and not the encoding.
  EXPECT_EQ(hr::build_topology_message(displays, 2560, 1440, "host-name", 0),
            hc::build_display_info(2560, 1440, "host-name", 1280.0, 720.0));

  displays.displays = {{"A", 11, 1920, 1080, false}, {"B", 12, 1920, 1080, true}, {"C", 13, 1280, 720, false}};
  const std::vector<hc::DisplayEntry> entries = {{"A", false}, {"B", true}, {"C", false}};
  struct Case {
    std::uint32_t captured;
    std::uint64_t selected;
  };
  // 0 matches no display, so the main one, B at index 1, is selected. 13 is C at index 2. 99 is
  // not in the list and falls back to the main one too.
  for (const auto& c : {Case{0, 1}, Case{13, 2}, Case{99, 1}}) {
    EXPECT_EQ(hr::build_topology_message(displays, 1920, 1080, "h", c.captured),
              hc::build_display_info_multi(1920, 1080, entries, c.selected, 960.0, 540.0))
        << c.captured;
  }
  // A captured id no longer present and no main display: the first.
  displays.displays[1].is_main = false;
  const std::vector<hc::DisplayEntry> none_main = {{"A", false}, {"B", false}, {"C", false}};
  EXPECT_EQ(hr::build_topology_message(displays, 1920, 1080, "h", 99),
            hc::build_display_info_multi(1920, 1080, none_main, 0, 960.0, 540.0));
}

TEST(Topology, TakeoverAndVirtualDisplayAnswers) {
  const auto takeover = hr::topology_request_takeover();
  EXPECT_FALSE(takeover.applied);
  EXPECT_EQ(takeover.detail, "Blanking the local screen is only available on Windows hosts.");
  // Rules out a zero and a time counted from boot: the stamp has to be wall-clock time.
  EXPECT_GT(takeover.at_unix, 1'700'000'000u);
  EXPECT_EQ(hr::vdd_toggle(),
            (hr::VirtualDisplayStatus{false, false, std::nullopt, "Virtual displays are a Windows service-host feature."}));
}

// ---------------------------------------------------------------- route trace and ping payload

TEST(RouteTrace, WindowKeepsFirstCountersEarliestTiesAndEmitsOnlyWhenUsed) {
  LogCapture logs;
  mtr::HostRouteTraceWindow w;
  hr::flush_host_route_trace(w);
  EXPECT_FALSE(logs.contains("[CV-TRACE-HOST] route stages"));

  w.note_rejected();
  // A refused frame counts only as refused and adds nothing to the bytes sent.
  EXPECT_EQ(w.route_rejected, 1u);
  EXPECT_EQ(w.wire_bytes, 0u);
  // The counters are 16 bits wide and wrap between these two lists, so the low and high marks are
  // the first and last seen, 65534 and 1. A plain minimum and maximum would give 0 and 65535.
  const std::vector<std::uint16_t> first = {65534, 65535};
  const std::vector<std::uint16_t> second = {0, 1};
  // The arguments are the routing time, the frame's stamp, the duration, bytes, messages and
  // counters. Ages are 100, 50 and 0, gaps between routing times 300 and 100. Bytes add up to 1200
  // + 800 + 100 = 2100.
  w.note_routed(1'000, 900, 50, 1200, 2, first);
  w.note_routed(1'300, 1'250, 50, 800, 2, second);  // same duration: the earlier stays
  w.note_routed(1'400, 1'500, 10, 100, 1, {});      // stamped later than routed: age 0
  // The third frame brought no counters and must leave both marks alone.
  EXPECT_EQ(w.vseq_lo, 65534);
  EXPECT_EQ(w.vseq_hi, 1);
  EXPECT_EQ(w.routed_frames, 3u);
  EXPECT_EQ(w.wire_bytes, 2100u);
  EXPECT_EQ(w.wire_messages, 5u);
  EXPECT_EQ(w.route_duration_max_us, 50u);
  EXPECT_EQ(w.route_duration_pts_us, 900u);
  EXPECT_EQ(w.route_age_max_us, 100u);
  EXPECT_EQ(w.route_gap_max_us, 300u);
  EXPECT_EQ(w.route_gap_pts_us, 1'250u);
  // The largest gap is noted at the frame that ended it: routed at 1300, with stamp 1250.
  EXPECT_EQ(w.route_gap_event_qpc_us, 1'300u);

  // Prints without clearing the window, which is why the flush below still has something to print.
  // The flush is what empties it.
  hr::emit_host_route_trace(42, w);
  EXPECT_EQ(logs.find("[CV-TRACE-HOST] route stages")->line(),
            "[CV-TRACE-HOST] route stages t_qpc_us=42 routed_frames=3 route_rejected=1 wire_bytes=2100 wire_messages=5 "
            "vseq_lo=65534 vseq_hi=1 route_age_max_us=100 route_age_pts_us=900 route_duration_max_us=50 "
            "route_duration_pts_us=900 route_gap_max_us=300 route_gap_pts_us=1250 route_gap_event_qpc_us=1300");
  logs.clear();
  hr::flush_host_route_trace(w);
  EXPECT_EQ(logs.count("[CV-TRACE-HOST] route stages"), 1u);
  EXPECT_TRUE(w.empty());
  EXPECT_FALSE(w.vseq_lo);
  // Unlike the flush, this prints an empty window too, with -1 for a counter that was never set.
  hr::emit_host_route_trace(1, w);
  EXPECT_EQ(*logs.with_message("[CV-TRACE-HOST] route stages").back().field("vseq_lo"), "-1");
}

TEST(RouteTrace, ViewerPingPayloadIsPlainOrTheClockTracePing) {
  // Without tracing the payload is the number alone in eight bytes, highest first. The time, 99,
  // is left out.
  EXPECT_EQ(mtr::viewer_clock_ping_payload(false, 0x0102030405060708ULL, 99),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const auto traced = mtr::viewer_clock_ping_payload(true, 1, 0x1122334455667788ULL);
  // Four bytes of tag, two single bytes and an eight-byte time: 4 + 2 + 8 = 14. The time starts at
  // index 6, again with its highest byte first.
  ASSERT_EQ(traced.size(), 14u);
  EXPECT_EQ(std::string(traced.begin(), traced.begin() + 4), "CVCT");
  EXPECT_EQ(traced[4], 1);
  EXPECT_EQ(traced[5], 1);
  EXPECT_EQ(traced[6], 0x11);
  EXPECT_EQ(traced[13], 0x88);
}

TEST(TraceClock, IsTheSystemMonotonicClockInMicroseconds) {
  // The reading is caught between two of the same clock, all cut to whole microseconds, so the
  // order holds without any tolerance. A clock with another starting point would fall outside.
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const auto read = static_cast<std::int64_t>(hr::host_trace_mach_us());
  const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
}

}  // namespace
}  // namespace session_media_test

namespace session_media_test {
namespace {

TEST(PreEstablishDrain, PacketsQueuedBeforeTheSessionAreDroppedWithTheirLine) {
  LogCapture logs;
  auto [tx, rx] = corvane_core::channel::bounded<traits::EncodedPacket>(4);
  // With nothing queued the drain returns 0 without waiting and writes no line.
  EXPECT_EQ(hr::drain_stale_media(rx), 0u);
  EXPECT_FALSE(logs.contains("dropped stale pre-establish media packets"));
  // Three packets fit the four places, so each send succeeds with no one receiving.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(traits::EncodedPacket{}));
  EXPECT_EQ(hr::drain_stale_media(rx), 3u);
  const auto line = logs.find("dropped stale pre-establish media packets");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("drained"), "3");
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace session_media_test
