// The host self test over fake backends.
#include "corvane_desktop/host_self_test.h"

#include <gtest/gtest.h>

#include "corvane_testkit/host_platform_fakes.h"
#include "corvane_testkit/recording_injector.h"

namespace host_self_test_test {
namespace {

namespace hc = corvane_desktop::host_commands;
namespace htraits = corvane_host_core::traits;
using corvane_testkit::FakeAudioCapturer;
using corvane_testkit::FakeScreenCapturer;
using corvane_testkit::FakeVideoEncoder;
using corvane_testkit::RecordingInjector;

// What the fakes were asked, shared with the backends that make them.
struct Seen {
  // Counted when the factory is called, before it may refuse, so a refused capturer counts too.
  int capturers = 0;
  int encoders = 0;
  std::vector<hc::SelfTestBackends::VideoEncoderSettings> settings;
  std::vector<bool> forced;
  // The waits the self test asked for. They are recorded instead of slept, so a full run of empty
  // polls takes no real time.
  std::vector<std::chrono::milliseconds> sleeps;
  bool capture_stopped = false;
  bool audio_stopped = false;
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
};

// Forwards to the shared recording injector so the test can read it after
// the self test released its own instance.
class ForwardingInjector final : public htraits::InputInjector {
  using Result = std::expected<void, corvane_host_core::Error>;

 public:
  // The self test owns and destroys the forwarder, while the recorder is shared with Seen and
  // outlives it.
  explicit ForwardingInjector(std::shared_ptr<RecordingInjector> to) : to_(std::move(to)) {}
  Result inject_key(const corvane_proto::KeyEvent& key) override { return to_->inject_key(key); }
  Result inject_mouse(const corvane_proto::MouseEvent& pointer) override { return to_->inject_mouse(pointer); }
  Result release_held_input() override { return to_->release_held_input(); }
  Result wake_display() override { return to_->wake_display(); }

 private:
  std::shared_ptr<RecordingInjector> to_;
};

// Passes each call on to a fake and notes only that stop() was called. It holds Seen by reference,
// so the test's Seen must outlive the self test's run.
class SpyCapturer final : public htraits::ScreenCapturer {
 public:
  SpyCapturer(FakeScreenCapturer fake, Seen& seen) : fake_(std::move(fake)), seen_(seen) {}
  std::expected<void, std::string> start() override { return fake_.start(); }
  void stop() override {
    seen_.capture_stopped = true;
    fake_.stop();
  }
  std::optional<htraits::CapturedFrame> next_frame() override { return fake_.next_frame(); }
  std::optional<htraits::CapturedFrame> next_frame_timeout(std::chrono::nanoseconds t) override {
    return fake_.next_frame_timeout(t);
  }
  bool select_display(std::uint32_t id) override { return fake_.select_display(id); }
  void set_cursor_visible(bool v) override { fake_.set_cursor_visible(v); }
  void set_frame_rate_ceiling(std::uint32_t fps) override { fake_.set_frame_rate_ceiling(fps); }
  std::optional<std::string> fatal_error() override { return fake_.fatal_error(); }

 private:
  FakeScreenCapturer fake_;
  Seen& seen_;
};

// Records whether each encode call asked for a keyframe. The error, if set, goes to the fake, so
// the encoder is made normally and fails only when it is used.
class SpyEncoder final : public htraits::VideoEncoder {
 public:
  SpyEncoder(std::optional<std::string> error, Seen& seen) : seen_(seen) { fake_.encode_error = std::move(error); }
  std::expected<htraits::EncodedPacket, std::string> encode(const htraits::CapturedFrame& f, bool key) override {
    // Noted before the fake is called, so a failing encode is recorded as well.
    seen_.forced.push_back(key);
    return fake_.encode(f, key);
  }
  void set_bitrate(std::uint32_t b) override { fake_.set_bitrate(b); }
  void set_codec(bool hevc) override { fake_.set_codec(hevc); }

 private:
  FakeVideoEncoder fake_;
  Seen& seen_;
};

// The audio counterpart of SpyCapturer: a given error makes start() fail, not the construction,
// and a stop is noted in Seen.
class SpyAudio final : public htraits::AudioCapturer {
 public:
  SpyAudio(std::optional<std::string> error, Seen& seen) : seen_(seen) { fake_.start_error = std::move(error); }
  std::expected<void, std::string> start() override { return fake_.start(); }
  void stop() override {
    seen_.audio_stopped = true;
    fake_.stop();
  }
  std::optional<htraits::AudioChunk> next_chunk() override { return fake_.next_chunk(); }
  std::optional<std::string> fatal_error() override { return fake_.fatal_error(); }

 private:
  FakeAudioCapturer fake_;
  Seen& seen_;
};

htraits::CapturedFrame frame(std::uint32_t w, std::uint32_t h, std::uint64_t ts) {
  htraits::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.timestamp_us = ts;
  // Four bytes for each pixel, so 64 x 32 gives 8192 bytes. Widening the first factor makes the
  // whole product std::size_t and keeps it from wrapping at 32 bits.
  f.pixels.assign(std::size_t{w} * h * 4, 0x7f);
  return f;
}

// A field left unset means that step succeeds, so a default Script fails nowhere but also delivers
// no frames.
struct Script {
  std::optional<std::string> capturer_refusal;  // the factory refuses
  std::optional<std::string> capture_error;     // start() fails
  std::deque<htraits::CapturedFrame> frames;
  int empty_polls_first = 0;  // polls that come back empty before the frames
  std::optional<std::string> encode_error;
  std::optional<std::string> audio_refusal;
  std::optional<std::string> audio_error;
  std::optional<std::string> injector_refusal;
  std::optional<corvane_host_core::session::InjectReject> inject_reject;
};

// The factories keep references to both arguments and read the script only when they are called.
// Script and Seen must therefore outlive the returned backends, and later changes to the script
// take effect.
hc::SelfTestBackends backends(const Script& setup, Seen& seen) {
  hc::SelfTestBackends b;
  b.capturer = [&setup, &seen]() -> hc::SelfTestBackends::Made<htraits::ScreenCapturer> {
    ++seen.capturers;
    if (setup.capturer_refusal) return std::unexpected(*setup.capturer_refusal);
    FakeScreenCapturer fake;
    fake.start_error = setup.capture_error;
    // The frames are copied, so the same script can serve a second run with its frames still in
    // place.
    fake.frames = setup.frames;
    return std::make_unique<SpyCapturer>(std::move(fake), seen);
  };
  b.encoder = [&setup, &seen](const hc::SelfTestBackends::VideoEncoderSettings& s)
      -> hc::SelfTestBackends::Made<htraits::VideoEncoder> {
    ++seen.encoders;
    seen.settings.push_back(s);
    return std::make_unique<SpyEncoder>(setup.encode_error, seen);
  };
  b.audio_capturer = [&setup, &seen]() -> hc::SelfTestBackends::Made<htraits::AudioCapturer> {
    if (setup.audio_refusal) return std::unexpected(*setup.audio_refusal);
    return std::make_unique<SpyAudio>(setup.audio_error, seen);
  };
  b.injector = [&setup, &seen]() -> hc::SelfTestBackends::Made<htraits::InputInjector> {
    if (setup.injector_refusal) return std::unexpected(*setup.injector_refusal);
    // The refusal is set on the shared recorder each time an injector is made, so it follows the
    // script's value at that moment.
    seen.injector->refuse = setup.inject_reject;
    return std::make_unique<ForwardingInjector>(seen.injector);
  };
  b.sleep = [&seen](std::chrono::milliseconds d) { seen.sleeps.push_back(d); };
  return b;
}

TEST(HostSelfTest, EverythingWorks) {
  Script setup;
  setup.frames.push_back(frame(64, 32, 1234));
  Seen seen;
  const auto report = hc::run_self_test(backends(setup, seen));
  EXPECT_EQ(report.platform, "linux");
  EXPECT_EQ(report.capture_start, "ok");
  ASSERT_TRUE(report.frame);
  // The third number is the size of the pixel data, 64 * 32 * 4 = 8192, and the last is the
  // timestamp given to frame().
  EXPECT_EQ(*report.frame, (hc::FrameInfo{64, 32, 64u * 32u * 4u, 1234}));
  EXPECT_EQ(report.encode, "ok keyframe=true 8 bytes");
  EXPECT_EQ(report.audio_start, "ok");
  EXPECT_EQ(report.input_inject, "ok");
  EXPECT_TRUE(report.notes.empty());
  // A new encoder at 8 Mbit/s, 30 fps, a keyframe every 30, asked for a
  // keyframe; capture and audio stopped again.
  EXPECT_EQ(seen.settings, (std::vector<hc::SelfTestBackends::VideoEncoderSettings>{{8'000'000, 30, 30}}));
  EXPECT_EQ(seen.forced, std::vector<bool>{true});
  EXPECT_TRUE(seen.capture_stopped);
  EXPECT_TRUE(seen.audio_stopped);
  // The frame is there at the first poll, so the self test has no reason to wait.
  EXPECT_TRUE(seen.sleeps.empty());
  // One move to (200, 200), nothing else.
  ASSERT_EQ(seen.injector->pointer.size(), 1u);
  corvane_proto::MouseEvent move;
  move.x = 200;
  move.y = 200;
  EXPECT_EQ(seen.injector->pointer[0], move);
  EXPECT_TRUE(seen.injector->keys.empty());
  // The whole text is compared, which fixes the order of the keys and the absence of spaces as
  // well as the values.
  EXPECT_EQ(hc::self_test_json(report),
            "{\"platform\":\"linux\",\"capture_start\":\"ok\",\"frame\":{\"width\":64,\"height\":32,\"bytes\":8192,"
            "\"pts_micros\":1234},\"encode\":\"ok keyframe=true 8 bytes\",\"audio_start\":\"ok\",\"input_inject\":"
            "\"ok\",\"notes\":[]}");
}

TEST(HostSelfTest, ARefusedCaptureLeavesFrameAndEncodeEmptyAndAddsNoNote) {
  // Capture can fail when the backend is made or when it is started. The report treats both alike:
  // "ERR " and the reason.
  for (const bool at_factory : {false, true}) {
    Script setup;
    if (at_factory) {
      setup.capturer_refusal = "no screen capture backend came up on this machine";
    } else {
      setup.capture_error = "cannot open the X display";
    }
    Seen seen;
    const auto report = hc::run_self_test(backends(setup, seen));
    EXPECT_EQ(report.capture_start,
              at_factory ? "ERR no screen capture backend came up on this machine" : "ERR cannot open the X display");
    EXPECT_FALSE(report.frame);
    EXPECT_EQ(report.encode, "");
    EXPECT_TRUE(report.notes.empty());
    // Without a frame there is nothing to encode, so the encoder isn't even made.
    EXPECT_EQ(seen.encoders, 0);
    // The other steps still run.
    EXPECT_EQ(report.audio_start, "ok");
    EXPECT_EQ(report.input_inject, "ok");
    // A missing frame is written as null, but a skipped encode as an empty string.
    EXPECT_NE(hc::self_test_json(report).find("\"frame\":null,\"encode\":\"\","), std::string::npos);
  }
}

TEST(HostSelfTest, NoFrameWithinTheHundredAndTwentyPollsIsTheOneNote) {
  Script setup;
  Seen seen;
  const auto report = hc::run_self_test(backends(setup, seen));
  EXPECT_EQ(report.capture_start, "ok");
  EXPECT_FALSE(report.frame);
  EXPECT_EQ(report.encode, "");
  EXPECT_EQ(report.notes, std::vector<std::string>{"no frame within 2s (grant? display?)"});
  // One wait of 16 ms follows each empty poll, the last one included: 120 * 16 ms = 1920 ms, the
  // "2s" of the note.
  EXPECT_EQ(seen.sleeps, std::vector<std::chrono::milliseconds>(120, std::chrono::milliseconds(16)));
  // Capture did start, so it must be stopped even though it delivered nothing.
  EXPECT_TRUE(seen.capture_stopped);
  EXPECT_EQ(seen.encoders, 0);
}

// A capturer whose frames arrive only after some empty polls.
TEST(HostSelfTest, AFrameAfterEmptyPollsIsTaken) {
  Script setup;
  Seen seen;
  auto b = backends(setup, seen);
  // Only the capturer's factory is replaced; the encoder, audio, injector and sleep are still the
  // ones from backends().
  b.capturer = [&seen]() -> hc::SelfTestBackends::Made<htraits::ScreenCapturer> {
    class Late final : public htraits::ScreenCapturer {
     public:
      explicit Late(Seen& s) : seen_(s) {}
      std::expected<void, std::string> start() override { return {}; }
      void stop() override { seen_.capture_stopped = true; }
      std::optional<htraits::CapturedFrame> next_frame() override {
        // The counter goes up before the comparison, so polls 1 to 118 come back empty and the
        // 119th brings the frame, one short of the limit of 120.
        if (++polls_ < 119) return std::nullopt;
        return frame(8, 8, 5);
      }
      std::optional<htraits::CapturedFrame> next_frame_timeout(std::chrono::nanoseconds) override {
        // Both ways of polling share one counter, so the result doesn't depend on which of them
        // the self test uses.
        return next_frame();
      }
      bool select_display(std::uint32_t) override { return true; }
      void set_cursor_visible(bool) override {}
      void set_frame_rate_ceiling(std::uint32_t) override {}
      std::optional<std::string> fatal_error() override { return std::nullopt; }

     private:
      Seen& seen_;
      int polls_ = 0;
    };
    return std::make_unique<Late>(seen);
  };
  const auto report = hc::run_self_test(b);
  ASSERT_TRUE(report.frame);
  EXPECT_EQ(report.frame->pts_micros, 5u);
  // One wait for each of the 118 empty polls and none after the frame.
  EXPECT_EQ(seen.sleeps.size(), 118u);
  EXPECT_TRUE(report.notes.empty());
}

TEST(HostSelfTest, EachFailureIsWrittenAndTheTestGoesOn) {
  Script setup;
  setup.frames.push_back(frame(4, 4, 9));
  setup.encode_error = "the encoder refused the frame";
  setup.audio_error = "Connection refused";
  setup.inject_reject = corvane_host_core::session::InjectReject::EventCreateFailed;
  Seen seen;
  auto report = hc::run_self_test(backends(setup, seen));
  EXPECT_EQ(report.capture_start, "ok");
  // A failed encode doesn't take back the captured frame; the report keeps both results.
  EXPECT_TRUE(report.frame);
  EXPECT_EQ(report.encode, "ERR the encoder refused the frame");
  EXPECT_EQ(report.audio_start, "ERR Connection refused");
  EXPECT_TRUE(report.input_inject.starts_with("ERR ")) << report.input_inject;
  // "ERR construct" is kept for an injector that could not be made. This one was made and then
  // refused the move, so the report must tell the two apart.
  EXPECT_FALSE(report.input_inject.starts_with("ERR construct")) << report.input_inject;

  // Cleared so that the refusal set next is the only audio failure in the script.
  setup.audio_error.reset();
  setup.audio_refusal = "no system audio capture backend came up on this machine";
  setup.injector_refusal = "no input injector backend came up on this machine";
  // A fresh Seen brings its own recording injector, so nothing from the first run carries over.
  Seen again;
  report = hc::run_self_test(backends(setup, again));
  // A refused audio backend has no extra word after "ERR", unlike the refused injector below.
  EXPECT_EQ(report.audio_start, "ERR no system audio capture backend came up on this machine");
  EXPECT_EQ(report.input_inject, "ERR construct no input injector backend came up on this machine");
}

}  // namespace
}  // namespace host_self_test_test
