// The host-busy notice on a clock of the test's: how long a note stays
// active, what ends it, the bodies that change nothing, when the title
// update is posted, and the watcher thread's one start.
#include "corvane_desktop/viewer_host_busy.h"

#include <dirent.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "corvane_desktop/viewer_commands.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/host_info.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/threads.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_testkit/virtual_clock.h"

namespace viewer_host_busy_test {
namespace {

using corvane_testkit::threads_named;

using namespace corvane_desktop::viewer_host_busy;
namespace vc = corvane_desktop::viewer_commands;
using corvane_proto::Value;
using namespace std::chrono_literals;
using corvane_testkit::LogCapture;

// Only the flag and the severity vary between these tests; the other two fields are the same in
// each body.
corvane_proto::Bytes busy_body(bool busy, std::uint8_t severity) {
  return corvane_proto::HostBusy{busy, "cpu_other_apps", severity, 1200}.encode();
}

void set_state(vc::ViewerConnectionState state) { vc::viewer_status()->connection_state = state; }

// clock_ is declared ahead of notice_ because members are built in that order and notice_ takes
// the pointer in its initializer. Advancing clock_ moves the notice's time, so the tests need no
// sleeps.
class HostBusyTest : public ::testing::Test {
 protected:
  // A read outside Streaming ends a note, so the tests start in that state.
  void SetUp() override { set_state(vc::ViewerConnectionState::Streaming); }
  void TearDown() override { corvane_testkit::reset_viewer_slot(); }

  std::shared_ptr<corvane_testkit::VirtualClock> clock_ = std::make_shared<corvane_testkit::VirtualClock>();
  HostBusyNotice notice_{clock_};
};

TEST_F(HostBusyTest, ANoteIsActiveFor15Seconds) {
  notice_.on_control_payload(busy_body(true, 0));
  EXPECT_EQ(notice_.get_viewer_host_busy(), (ViewerHostBusy{true, 1}));  // severity 0 reads 1
  // The end is exclusive: 14999 ms after the note it is still active, and at 15000 ms it is over.
  clock_->advance(14999ms);
  EXPECT_EQ(notice_.get_viewer_host_busy(), (ViewerHostBusy{true, 1}));
  clock_->advance(1ms);
  EXPECT_EQ(notice_.get_viewer_host_busy(), (ViewerHostBusy{false, 0}));
  EXPECT_EQ(notice_.get_viewer_host_busy().to_json().dump(), R"({"active":false,"severity":0})");
}

TEST_F(HostBusyTest, SeverityAboveTwoReadsTwoAndASecondNoteExtends) {
  notice_.on_control_payload(busy_body(true, 7));
  EXPECT_EQ(notice_.get_viewer_host_busy(), (ViewerHostBusy{true, 2}));
  clock_->advance(10000ms);
  // The second note replaces the first: it runs to 10 + 15 = 25 s, and its severity 1 takes the
  // place of the 2 instead of the higher one being kept.
  notice_.on_control_payload(busy_body(true, 1));
  clock_->advance(14999ms);  // 24.999 s after the first note
  EXPECT_EQ(notice_.get_viewer_host_busy(), (ViewerHostBusy{true, 1}));
  clock_->advance(1ms);
  EXPECT_FALSE(notice_.get_viewer_host_busy().active);
}

TEST_F(HostBusyTest, BusyZeroEndsAtOnceAndAReadWhileNotStreamingClears) {
  notice_.on_control_payload(busy_body(true, 2));
  // The severity in a body that says not busy is ignored: 2 goes in, and the reading is {false,
  // 0}.
  notice_.on_control_payload(busy_body(false, 2));
  EXPECT_EQ(notice_.get_viewer_host_busy(), (ViewerHostBusy{false, 0}));

  notice_.on_control_payload(busy_body(true, 2));
  set_state(vc::ViewerConnectionState::Connecting);
  // The read itself drops the note. No time has passed on the clock, so after the return to
  // Streaming the note would be active again had it only been hidden.
  EXPECT_FALSE(notice_.get_viewer_host_busy().active);
  set_state(vc::ViewerConnectionState::Streaming);  // a new session starts without the old note
  EXPECT_FALSE(notice_.get_viewer_host_busy().active);
}

TEST_F(HostBusyTest, BodiesThatDoNotDecodeChangeNothing) {
  notice_.on_control_payload(busy_body(true, 1));
  // The busy value must be a number in the first place of an array: a map, a text and even a bool
  // are refused, as is a body with no bytes.
  const std::vector<std::pair<std::string, corvane_proto::Bytes>> bodies = {
      {"a map", corvane_proto::msgpack::Writer().value(Value::map({Value::str("busy"), Value::uint(1)})).bytes()},
      {"first element a text", corvane_proto::write_body({Value::str("0")})},
      {"first element a bool", corvane_proto::write_body({Value::boolean(false)})},
      {"empty", {}},
  };
  for (const auto& [what, body] : bodies) {
    // A fresh capture for each body, so that a warning left by the one before cannot pass for this
    // one's.
    LogCapture logs;
    notice_.on_control_payload(body);
    const auto warning = logs.find("[CV-VIEW] unparseable HOST_BUSY \u2014 ignoring");
    ASSERT_TRUE(warning) << what << "\n" << logs.dump();
    EXPECT_EQ(warning->level, corvane_core::logging::Level::Warn);
    EXPECT_EQ(warning->target, "corvane_viewer");
    EXPECT_EQ(*warning->field("bytes"), std::to_string(body.size())) << what;
    EXPECT_FALSE(logs.contains("[CV-VIEW] host busy note")) << what;
    EXPECT_EQ(notice_.get_viewer_host_busy(), (ViewerHostBusy{true, 1})) << what;
  }
  LogCapture logs;
  notice_.on_control_payload(busy_body(true, 2));
  const auto note = logs.find("[CV-VIEW] host busy note");
  ASSERT_TRUE(note) << logs.dump();
  EXPECT_EQ(note->level, corvane_core::logging::Level::Debug);
  EXPECT_EQ(*note->field("busy"), "true");
  EXPECT_EQ(*note->field("severity"), "2");
}

TEST_F(HostBusyTest, TheTitleUpdateIsPostedOnlyWhenWhatItShowsChanges) {
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  corvane_testkit::TempDir data;
  auto app = corvane_testkit::headless_app(main, data.path() / "app");

  // Without an application handle nothing is posted, but the change is
  // noted.
  notice_.on_control_payload(busy_body(true, 1));
  // native_shown is the notice's own record of what the title should show; it changes even when
  // there is nowhere to post the update.
  EXPECT_TRUE(notice_.native_shown());
  notice_.on_control_payload(busy_body(false, 0));
  EXPECT_FALSE(notice_.native_shown());

  {
    std::lock_guard lock(vc::VIEWER_APP.mu);
    vc::VIEWER_APP.value = app;
  }
  notice_.on_control_payload(busy_body(true, 1));
  EXPECT_EQ(main->posts(), 1u);
  // Severity 1 to 2 posts nothing, since the note stays active. The refresh 5 s later posts
  // nothing either; at 5 + 10 = 15 s the note is over, and that change posts.
  notice_.on_control_payload(busy_body(true, 2));
  notice_.refresh_native_now();
  clock_->advance(5000ms);
  notice_.refresh_native_now();
  EXPECT_EQ(main->posts(), 1u);
  clock_->advance(10000ms);  // aged out
  notice_.refresh_native_now();
  EXPECT_EQ(main->posts(), 2u);
  EXPECT_FALSE(notice_.native_shown());

  notice_.on_control_payload(busy_body(true, 1));
  EXPECT_EQ(main->posts(), 3u);
  set_state(vc::ViewerConnectionState::Idle);  // the session left streaming
  notice_.refresh_native_now();
  EXPECT_EQ(main->posts(), 4u);
  notice_.refresh_native_now();
  EXPECT_EQ(main->posts(), 4u);

  // The closure runs on the main thread without a window, and off it.
  main->run_next_off_main();
  // The refresh in Idle left the shown flag false, so this note is a change again and makes the
  // fifth post.
  set_state(vc::ViewerConnectionState::Streaming);
  notice_.on_control_payload(busy_body(true, 1));
  EXPECT_EQ(main->posts(), 5u);
  main->drain();

  app->stop_accepting();  // a refused post is ignored
  // The end of the note is recorded although its post is refused: the count stays at 5 and the
  // shown flag still goes to false.
  notice_.on_control_payload(busy_body(false, 0));
  EXPECT_EQ(main->posts(), 5u);
  EXPECT_FALSE(notice_.native_shown());
  corvane_desktop::app::set_current(nullptr);
}

TEST(HostBusyWatcher, AWatcherThatCannotStartIsLoggedOnceAndNeverRetried) {
  LogCapture logs;
  // A cell of the test's own, so the failed start does not use up the process's one watcher.
  WatcherCell cell;
  int spawns = 0;
  // Throws what std::thread throws when the system has no thread to give. The text "thread"
  // becomes part of what(), which the logged error must carry.
  auto failing = [&] {
    ++spawns;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  cell.ensure(failing);
  cell.ensure(failing);
  EXPECT_EQ(spawns, 1);
  const auto warnings = logs.with_message(
      "[CV-VIEW] host-busy title watcher did not start \u2014 the window tag may linger");
  ASSERT_EQ(warnings.size(), 1u) << logs.dump();
  EXPECT_EQ(warnings[0].level, corvane_core::logging::Level::Warn);
  EXPECT_NE(warnings[0].field("error")->find("thread"), std::string::npos);
}

// The free functions work on the process-wide notice instead of a fixture's, so the state is set
// and reset by hand here. The first payload starts the watcher; the second payload and the
// ensure_watcher call must not add another thread.
TEST(HostBusyWatcher, TheFirstNoteStartsOneNamedWatcherForTheProcess) {
  set_state(vc::ViewerConnectionState::Streaming);
  on_control_payload(busy_body(true, 1));
  EXPECT_TRUE(get_viewer_host_busy().active);
  on_control_payload(busy_body(false, 0));
  EXPECT_FALSE(get_viewer_host_busy().active);
  // Linux keeps the first 15 bytes of "cv-host-busy-title".
  EXPECT_TRUE(corvane_testkit::eventually([] { return threads_named("cv-host-busy-ti") == 1; }));
  ensure_watcher();
  EXPECT_EQ(threads_named("cv-host-busy-ti"), 1);
  corvane_testkit::reset_viewer_slot();
}

}  // namespace
}  // namespace viewer_host_busy_test
