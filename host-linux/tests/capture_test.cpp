// The X11 capturer's rules on a scripted grab source: capture sizes, the
// newest-frame drain and its log line, display switches, in-place changes,
// faults and start failures.
#include "corvane_host_linux/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvane_testkit/log_capture.h"

namespace capture_test {
namespace {

using namespace corvane_host_linux::capture;
using corvane_host_linux::x11::Monitor;
using corvane_testkit::LogCapture;
using namespace std::chrono_literals;

// Monitors as scripted; every grab fills the frame with its grab number
// (first byte) and records whether the cursor was asked for.
class ScriptedSource final : public GrabSource {
 public:
  // The fixture and the source hold this through one shared_ptr, so a test can still script
  // answers and read counters after the source has moved into the capturer. The mutex serialises
  // the source's calls with changes made under it, while the two atomics can be polled without the
  // lock.
  struct State {
    std::mutex mu;
    std::vector<Monitor> monitors;
    std::optional<std::string> monitors_error;
    bool monitors_throw = false;
    std::map<std::uint32_t, std::string> prepare_error;  // by monitor id
    std::optional<std::string> first_grab_error;
    // With -1 no grab fails for this reason. With 2, the first two grabs succeed and the third and
    // later ones fail.
    int fail_after_grabs = -1;  // grabs that succeed before every later one fails
    std::vector<std::string> grab_errors{"connection reset", "second reason"};
    std::vector<std::uint32_t> prepared;
    std::atomic<int> grabs{0};
    std::atomic<bool> last_cursor{false};
    int releases = 0;
  };

  explicit ScriptedSource(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::expected<std::vector<Monitor>, std::string> monitors() override {
    std::lock_guard lock(s_->mu);
    // The exception stands for a query that ends without an answer, which start() has to report
    // differently from one that returns an error text.
    if (s_->monitors_throw) throw std::runtime_error("no answer");
    if (s_->monitors_error) return std::unexpected(*s_->monitors_error);
    return s_->monitors;
  }
  std::expected<void, std::string> prepare(const Monitor& m) override {
    std::lock_guard lock(s_->mu);
    // A refused prepare returns before the id is recorded, so `prepared` lists successful setups
    // in order and a restart shows up as one more entry.
    if (auto it = s_->prepare_error.find(m.id); it != s_->prepare_error.end()) return std::unexpected(it->second);
    s_->prepared.push_back(m.id);
    prepared_ = m;
    return {};
  }
  std::expected<void, std::string> grab(std::vector<std::uint8_t>& bgra, bool with_cursor) override {
    std::lock_guard lock(s_->mu);
    const int n = s_->grabs.load();
    // This failure leaves the counter at 0, so each later grab fails the same way until the test
    // resets the error.
    if (n == 0 && s_->first_grab_error) return std::unexpected(*s_->first_grab_error);
    if (s_->fail_after_grabs >= 0 && n >= s_->fail_after_grabs) {
      // Failed grabs count too, which moves on to the next reason. With fail_after_grabs = 2, the
      // call at n = 2 gives k = 0, "connection reset", and n = 3 gives "second reason". Larger k
      // stays on the last text because the index is clamped to the list's end.
      const int k = n - s_->fail_after_grabs;
      ++s_->grabs;
      return std::unexpected(s_->grab_errors[std::min<std::size_t>(k, s_->grab_errors.size() - 1)]);
    }
    s_->grabs = n + 1;
    s_->last_cursor = with_cursor;
    // The fill value identifies the grab: the first fills with 1, the third with 3. The buffer is
    // sized from the monitor of the last successful prepare(), four bytes a pixel without row
    // padding, so prepare() has to come before grab().
    bgra.assign(std::size_t{prepared_.width} * 4 * prepared_.height, static_cast<std::uint8_t>(n + 1));
    return {};
  }
  void release() override {
    std::lock_guard lock(s_->mu);
    ++s_->releases;
  }

 private:
  std::shared_ptr<State> s_;
  Monitor prepared_{};
};

Monitor monitor(std::uint32_t id, std::uint32_t w, std::uint32_t h, bool primary = false) {
  return {id, "DUMMY" + std::to_string(id), 0, 0, w, h, primary};
}

// Member order matters: the capturer's initialiser uses `state`, and its clock lambda reads `now`
// through `this`, so both are declared before it and a Fixture has to stay where it was built. The
// clock moves only when a test adds to `now`, which makes the log's time limit exact, while sleeps
// and grabs run in real time.
struct Fixture {
  std::shared_ptr<ScriptedSource::State> state = std::make_shared<ScriptedSource::State>();
  std::chrono::steady_clock::time_point now{};
  X11ScreenCapturer capturer{std::make_unique<ScriptedSource>(state), [this] { return now; }};

  explicit Fixture(std::vector<Monitor> monitors = {monitor(10, 64, 48)}) { state->monitors = std::move(monitors); }

  // Polls for about one second (500 times 2 ms). A failed ASSERT in a helper leaves only the
  // helper, so the calling test goes on after it.
  void wait_for_grabs(int n) {
    for (int i = 0; i < 500 && state->grabs.load() < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(state->grabs.load(), n);
  }
};

TEST(Capture, WidthCapAndRungGiveTheFrameSize) {
  struct Case {
    std::uint32_t w, h, rung;
    Size want;
  };
  // The rung works on the size after the width cap. For 3440x1440 the cap gives 1440 * 2560 / 3440
  // = 1071.6, expected as 1072; rung 720 then gives 2560 * 720 / 1072 = 1719.4, cut to the even
  // 1718, where the uncapped size would have given 1720. Rung 481 on 5120x2880 becomes 480 lines
  // and 853.3 columns, cut to 852. Rung 0 sets no limit.
  const Case cases[] = {
      {3440, 1440, 0, {2560, 1072}}, {3440, 1440, 720, {1718, 720}}, {5120, 2880, 0, {2560, 1440}},
      {5120, 2880, 1080, {1920, 1080}}, {5120, 2880, 481, {852, 480}}, {1512, 982, 720, {1108, 720}},
      {2560, 1600, 0, {2560, 1600}},  // not wider than the cap
      {1512, 982, 982, {1512, 982}},  // a rung not below the height keeps the size
      {1512, 982, 1, {2, 2}},         // rung 1 gives a height of 2
      {1512, 982, 721, {1108, 720}},  // odd rungs round down to even
  };
  for (const auto& c : cases) {
    Fixture f({monitor(1, c.w, c.h)});
    f.capturer.set_max_height_lines(c.rung);
    ASSERT_TRUE(f.capturer.start()) << c.w << "x" << c.h;
    auto frame = f.capturer.next_frame_timeout(2s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((Size{frame->width, frame->height}), c.want) << c.w << "x" << c.h << " rung " << c.rung;
    EXPECT_EQ(frame->pixels.size(), std::size_t{c.want.width} * 4 * c.want.height);
    // Native here means the size after the width cap, not the monitor's own. 5120x2880 at rung 0
    // is delivered as 2560x1440 and so counts as unscaled; scaled_native() answers only when the
    // rung shrinks the frame further.
    const Size native = capped_size(c.w, c.h);
    if (native != c.want) {
      EXPECT_EQ(f.capturer.scaled_native(), (std::pair{native.width, native.height}));
    } else {
      EXPECT_EQ(f.capturer.scaled_native(), std::nullopt);
    }
    f.capturer.stop();
  }
}

TEST(Capture, NewestFrameDrainCountsAndLogsOncePerFiveSeconds) {
  LogCapture logs;
  Fixture f;
  f.capturer.set_frame_rate_ceiling(120);
  ASSERT_TRUE(f.capturer.start());
  // At most QUEUE_DEPTH frames wait: the loop grabs no more until one is taken.
  f.wait_for_grabs(3);
  // At a ceiling of 120 a grab is due about every 8.3 ms, so 60 ms would leave room for some seven
  // more if the full queue did not hold the loop back.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(f.state->grabs.load(), 3);
  auto frame = f.capturer.next_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->pixels[0], 3) << "the newest of the three";
  // The call empties the queue, returns grab 3 and counts grabs 1 and 2 as skipped. The first such
  // drain is logged at once, with no five seconds to wait for.
  EXPECT_EQ(f.capturer.skipped_total(), 2u);
  const std::string line = "[CV-HOST-CAPTURE] skipped stale queued frames — encode is slower than capture delivery";
  ASSERT_EQ(logs.count(line), 1u);
  EXPECT_EQ(*logs.find(line)->field("skipped"), "2");

  // Within 5 s: counted, not logged; at 5 s: logged with what piled up.
  f.wait_for_grabs(6);
  // The counter rises inside grab(), before the capturer has the frame to queue. The pause lets
  // the third frame arrive, otherwise the drain could find two and the skipped total would come
  // out lower.
  std::this_thread::sleep_for(30ms);
  f.now += 4999ms;
  ASSERT_TRUE(f.capturer.next_frame().has_value());
  EXPECT_EQ(logs.count(line), 1u);
  EXPECT_EQ(f.capturer.skipped_total(), 4u);
  f.wait_for_grabs(9);
  std::this_thread::sleep_for(30ms);
  // 4999 ms and 1 ms make exactly five seconds since the first line. The new line's `skipped` of 4
  // is two from the silent drain plus two from this one, and the total adds the two already
  // logged.
  f.now += 1ms;
  ASSERT_TRUE(f.capturer.next_frame().has_value());
  ASSERT_EQ(logs.count(line), 2u);
  EXPECT_EQ(*logs.with_message(line)[1].field("skipped"), "4");
  EXPECT_EQ(*logs.with_message(line)[1].field("skipped_total"), "6");
  f.capturer.stop();
  EXPECT_EQ(f.capturer.next_frame(), std::nullopt);
}

TEST(Capture, StoppedCapturerAnswersAtOnce) {
  Fixture f;
  const auto t0 = std::chrono::steady_clock::now();
  // The timeout is five seconds but the answer must come within one, so a stopped capturer may not
  // sit out the wait.
  EXPECT_EQ(f.capturer.next_frame_timeout(5s), std::nullopt);
  EXPECT_EQ(f.capturer.next_frame(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(f.capturer.fatal_error(), std::nullopt);
}

TEST(Capture, SelectDisplay) {
  LogCapture logs;
  Fixture f({monitor(10, 64, 48, true), monitor(11, 32, 32)});
  // Stopped: only stored.
  EXPECT_TRUE(f.capturer.select_display(11));
  EXPECT_TRUE(f.state->prepared.empty());
  ASSERT_TRUE(f.capturer.start());
  EXPECT_EQ(f.capturer.active_display(), 11u);
  // The same display again: nothing restarts.
  EXPECT_TRUE(f.capturer.select_display(11));
  // A restart would have prepared display 11 a second time, so a single entry shows that the
  // running capture was left alone.
  EXPECT_EQ(f.state->prepared, (std::vector<std::uint32_t>{11}));
  // Another one: restart there.
  EXPECT_TRUE(f.capturer.select_display(10));
  EXPECT_EQ(f.capturer.active_display(), 10u);
  EXPECT_TRUE(logs.contains("[CV-HOST-CAPTURE] switched capture to display"));
  auto frame = f.capturer.next_frame_timeout(2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 64u);

  // A switch whose start fails goes back to the previous display.
  f.state->prepare_error[11] = "no segment";
  EXPECT_FALSE(f.capturer.select_display(11));
  EXPECT_EQ(f.capturer.active_display(), 10u);
  auto failed = logs.find("[CV-HOST-CAPTURE] display switch failed — restoring previous");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed->field("error"), "X11 grab setup failed: no segment");
  EXPECT_FALSE(logs.contains("[CV-HOST-CAPTURE] could not restore capture after a failed switch"));

  // When the previous one fails too, nothing runs and that is logged.
  f.state->prepare_error[10] = "gone too";
  EXPECT_FALSE(f.capturer.select_display(11));
  EXPECT_EQ(f.capturer.active_display(), std::nullopt);
  EXPECT_TRUE(logs.contains("[CV-HOST-CAPTURE] could not restore capture after a failed switch"));
  f.capturer.stop();
}

TEST(Capture, VanishedDisplayFallsBackAndReselectingRestarts) {
  LogCapture logs;
  Fixture f({monitor(10, 64, 48, true)});
  // While stopped, the choice is accepted without a look at the monitor list. That display 11 is
  // missing comes out in start(), which takes 10 and logs the id that was asked for.
  EXPECT_TRUE(f.capturer.select_display(11));
  ASSERT_TRUE(f.capturer.start());
  EXPECT_EQ(f.capturer.active_display(), 10u);
  const std::string warning = "[CV-HOST-CAPTURE] requested display is no longer shareable — falling back to the first";
  ASSERT_EQ(logs.count(warning), 1u);
  EXPECT_EQ(*logs.find(warning)->field("requested"), "11");

  // Display 11 is back: asking for it again restarts on it, although it
  // is the display already requested.
  {
    std::lock_guard lock(f.state->mu);
    f.state->monitors.push_back(monitor(11, 32, 32));
  }
  EXPECT_TRUE(f.capturer.select_display(11));
  EXPECT_EQ(f.capturer.active_display(), 11u);
  // The restart found display 11, so no second fallback warning was written.
  EXPECT_EQ(logs.count(warning), 1u);
  f.capturer.stop();
}

TEST(Capture, InPlaceSettings) {
  LogCapture logs;
  Fixture f({monitor(1, 1280, 720)});
  // Stopped.
  f.capturer.set_frame_rate_ceiling(0);
  f.capturer.set_frame_rate_ceiling(30);  // the stored value: nothing
  EXPECT_TRUE(logs.records().empty()) << logs.dump();
  // Values above 120 are cut to 120, and the log carries the value kept, not the one asked for.
  f.capturer.set_frame_rate_ceiling(500);
  auto stored = logs.find("[CV-HOST-CAPTURE] frame-rate ceiling stored for next start");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored->field("fps"), "120");
  f.capturer.set_cursor_visible(false);
  EXPECT_FALSE(logs.contains("[CV-HOST] capture cursor visibility updated in place"));
  f.capturer.set_max_height_lines(480);
  EXPECT_TRUE(logs.contains("[CV-HOST-CAPTURE] ladder rung stored for next start"));

  ASSERT_TRUE(f.capturer.start());
  EXPECT_TRUE(logs.contains("[CV-HOST-CAPTURE] capture started at a ladder rung, not native"));
  auto frame = f.capturer.next_frame_timeout(2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->height, 480u);
  EXPECT_FALSE(f.state->last_cursor.load());

  // Running: the next grab takes the changes.
  f.capturer.set_cursor_visible(true);
  EXPECT_TRUE(logs.contains("[CV-HOST] capture cursor visibility updated in place"));
  f.capturer.set_max_height_lines(720);
  EXPECT_TRUE(logs.contains("[CV-HOST-CAPTURE] resolution ladder rung applied in place"));
  f.capturer.set_frame_rate_ceiling(60);
  EXPECT_TRUE(logs.contains("[CV-HOST-CAPTURE] frame-rate ceiling updated in place"));
  const int before = f.state->grabs.load();
  // Frames grabbed before the rung changed may still be queued at 480 lines. This call takes what
  // waits and frees the loop to grab again; the loop below then allows up to 200 waits of 50 ms
  // for a 720-line frame.
  f.capturer.next_frame();
  std::optional<corvane_host_core::traits::CapturedFrame> later;
  for (int i = 0; i < 200 && !(later && later->height == 720); ++i) later = f.capturer.next_frame_timeout(50ms);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->height, 720u);
  EXPECT_EQ(later->width, 1280u);
  EXPECT_GT(f.state->grabs.load(), before);
  EXPECT_TRUE(f.state->last_cursor.load());
  // The monitor is 720 lines high, so rung 720 shrinks nothing and no native size is reported.
  EXPECT_EQ(f.capturer.scaled_native(), std::nullopt);
  f.capturer.stop();
}

TEST(Capture, FirstFaultWinsAndStopForgetsIt) {
  LogCapture logs;
  Fixture f;
  f.state->fail_after_grabs = 2;
  ASSERT_TRUE(f.capturer.start());
  std::optional<std::string> fault;
  for (int i = 0; i < 500 && !fault; ++i) {
    // Taking frames keeps room in the queue, so that the grab loop can go on to the scripted
    // failure.
    f.capturer.next_frame();
    fault = f.capturer.fatal_error();
    if (!fault) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(fault, "X11 capture stopped: connection reset");
  // Reading the fault does not clear it; stop() does, as checked at the end.
  EXPECT_EQ(f.capturer.fatal_error(), "X11 capture stopped: connection reset");
  EXPECT_EQ(logs.count("X11 capture stopped with error: connection reset"), 1u);
  f.capturer.stop();
  EXPECT_EQ(f.capturer.fatal_error(), std::nullopt);
}

TEST(Capture, StartFailures) {
  struct Case {
    const char* what;
    std::function<void(ScriptedSource::State&)> script;
    std::string text;
  };
  // Source errors are passed on behind a prefix that names the failed stage. The thrown exception
  // differs: its own text, "no answer", does not appear in the result.
  const Case cases[] = {
      {"monitor query failed", [](auto& s) { s.monitors_error = "RandR get_monitors failed: X error 1"; },
       "RandR monitor query failed (X server without RandR 1.5?): RandR get_monitors failed: X error 1"},
      {"query handler dropped", [](auto& s) { s.monitors_throw = true; },
       "RandR monitor query handler dropped without responding"},
      {"no monitors", [](auto& s) { s.monitors.clear(); }, "no shareable displays (no active RandR monitor?)"},
      {"zero size", [](auto& s) { s.monitors = {monitor(1, 0, 1080)}; },
       "primary display reports zero dimensions (0x1080)"},
      {"setup failed", [](auto& s) { s.prepare_error[10] = "shmget failed: No space left on device"; },
       "X11 grab setup failed: shmget failed: No space left on device"},
      {"first grab failed", [](auto& s) { s.first_grab_error = "xcb_shm_get_image failed: X error 8"; },
       "X11 capture start failed: xcb_shm_get_image failed: X error 8"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The script runs after the capturer is built but before start(), which is when the monitors
    // are first asked for.
    c.script(*f.state);
    auto started = f.capturer.start();
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.text) << c.what;
    EXPECT_EQ(f.capturer.active_display(), std::nullopt) << c.what;
    EXPECT_EQ(f.capturer.next_frame_timeout(1ms), std::nullopt) << c.what;
    // Nothing of the attempt is kept: with the fault gone, a start works.
    {
      std::lock_guard lock(f.state->mu);
      // Some cases empty or replace the list, so the usual monitor is put back along with clearing
      // the errors. The same capturer then starts again, which a half-finished first attempt would
      // prevent.
      f.state->monitors = {monitor(10, 64, 48)};
      f.state->monitors_error.reset();
      f.state->monitors_throw = false;
      f.state->prepare_error.clear();
      f.state->first_grab_error.reset();
    }
    EXPECT_TRUE(f.capturer.start()) << c.what;
    f.capturer.stop();
  }
}

TEST(Capture, StreamFaultKeepsTheFirstReason) {
  // Later reasons are usually consequences of the first, so record() must not overwrite it.
  StreamFault fault;
  EXPECT_EQ(fault.message(), std::nullopt);
  fault.record("first");
  fault.record("second");
  EXPECT_EQ(fault.message(), "first");
}

}  // namespace
}  // namespace capture_test
