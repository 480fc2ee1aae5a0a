// The transfer window's life over a fake window and a headless main thread:
// single-flight creation, the session checks before and after the build,
// the guard of CREATING, fronting, closing and the two commands.
#include "corvane_desktop/transfer_window.h"

#include <gtest/gtest.h>

#include <functional>

#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_fs_commands.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"

namespace transfer_window_test {
namespace {

namespace tw = corvane_desktop::transfer_window;
namespace vf = corvane_desktop::viewer_files;
namespace vc = corvane_desktop::viewer_commands;

// Replaces the real window with an open flag and call counters, so the tests can tell building,
// fronting, focusing and closing apart without a display.
class FakeWindows final : public tw::TransferWindows {
 public:
  bool exists() const override { return open.load(); }
  void front() override { ++fronts; }
  // The hook runs while open is still false, so a session change made in it falls inside the
  // build. A set build_error then returns with the window still closed, and the next request
  // builds again instead of fronting.
  std::expected<void, std::string> build() override {
    ++builds;
    if (during_build) during_build();
    if (build_error) return std::unexpected(*build_error);
    open = true;
    return {};
  }
  void focus() override { ++focuses; }
  // The window counts as closed even when close_error is set; the error only changes what the
  // caller is told.
  std::expected<void, std::string> post_close() override {
    ++closes;
    open = false;
    if (close_error) return std::unexpected(*close_error);
    return {};
  }

  std::atomic<bool> open{false};
  std::atomic<int> builds{0}, fronts{0}, focuses{0}, closes{0};
  std::function<void()> during_build;
  std::optional<std::string> build_error, close_error;
};

constexpr std::string_view kJoins = "[CV-VIEW-FS] transfer window already being created \u2014 this request joins it";
constexpr std::string_view kCreated = "[CV-VIEW-FS] transfer window created";
// One line covers several causes: the session ended, was replaced, or offers no file transfer. The
// offered field is what tells them apart.
constexpr std::string_view kNoSession =
    "[CV-VIEW-FS] no file-capable session for this request (it ended or changed, or the host does not offer file "
    "transfer) \u2014 not creating the transfer window";
constexpr std::string_view kClosedDuringBuild =
    "[CV-VIEW-FS] session ended or changed while the transfer window was being built \u2014 closed it";

// The code under test keeps its state in globals, so the fixture resets them both before and after
// each test and installs its own fake, app and main thread.
class TransferWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
    app_ = corvane_testkit::headless_app(main_, temp_.path() / "app-data");
    windows_ = std::make_shared<FakeWindows>();
    tw::set_windows(windows_);
  }
  // Order matters: holding is lifted and the queue drained while the fake and the app are still
  // installed, so no leftover task runs against the next test's state. Only then are the globals
  // cleared.
  void TearDown() override {
    main_->set_holding(false);
    main_->drain();
    tw::set_windows(nullptr);
    corvane_desktop::app::set_current(nullptr);
    reset();
  }
  static void reset() { corvane_testkit::reset_viewer_files(); }
  // Every call starts a new generation. Calling it while a request is pending therefore acts as
  // one session replacing another, even though the capabilities and the live flag look the same.
  static void file_session(std::uint8_t caps = 0x06) {
    ++vf::SESSION_GENERATION;
    vf::PEER_CAPS = caps;
    vf::SESSION_LIVE = true;
  }

  // Declared first and so destroyed last: the directory outlives the fixture's hold on the app
  // whose data lies in it.
  corvane_testkit::TempDir temp_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_;
  std::shared_ptr<corvane_desktop::app::App> app_;
  std::shared_ptr<FakeWindows> windows_;
  corvane_testkit::LogCapture logs_;
};

TEST_F(TransferWindowTest, TwoQuickShowsBuildOnce) {
  file_session();
  // Leaves an old event in the queue, so that the check below can show that a request for a new
  // window clears it.
  vf::push_event(vf::FsUiEvent::failed(0, vf::DIR_SEND, "cancelled"));
  // Holding keeps the creation task queued, so the second request is sure to arrive while the
  // first is still pending. It must add no task of its own, so one stays held.
  main_->set_holding(true);
  tw::show_transfer_window(*app_);
  EXPECT_TRUE(tw::CREATING.load());
  tw::show_transfer_window(*app_);
  EXPECT_EQ(logs_.count(kJoins), 1u);
  EXPECT_EQ(main_->held(), 1u);
  EXPECT_TRUE(vf::take_events().empty());  // the new window starts from no events

  main_->run_held();
  main_->drain();
  EXPECT_EQ(windows_->builds.load(), 1);
  EXPECT_EQ(windows_->focuses.load(), 1);
  EXPECT_EQ(logs_.count(kCreated), 1u);
  EXPECT_FALSE(tw::CREATING.load());

  // The next request fronts the window.
  tw::show_transfer_window(*app_);
  main_->run_held();
  main_->drain();
  EXPECT_EQ(windows_->fronts.load(), 1);
  EXPECT_EQ(logs_.count("[CV-VIEW-FS] transfer window fronted"), 1u);
  EXPECT_EQ(windows_->builds.load(), 1);
}

// Each row places a session change at one point of the creation and gives the expected builds,
// closes and log line. A change before the task means no build at all; a change during the build
// means one build and one close.
TEST_F(TransferWindowTest, TheSessionIsCheckedBeforeAndAfterTheBuild) {
  struct Case {
    const char* name;
    std::function<void()> before_task;   // between the request and the main-thread task
    std::function<void()> during_build;  // inside the build
    int builds;
    int closes;
    std::string_view line;
  } cases[] = {
      {"gone before the task", [] { vf::session_ended(); }, nullptr, 0, 0, kNoSession},
      {"a new generation before the task", [] { file_session(); }, nullptr, 0, 0, kNoSession},
      {"gone during the build", nullptr, [] { vf::session_ended(); }, 1, 1, kClosedDuringBuild},
      {"replaced during the build", nullptr, [] { file_session(); }, 1, 1, kClosedDuringBuild},
      {"the same session", nullptr, nullptr, 1, 0, kCreated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    logs_.clear();
    // A fresh fake for each case starts the counters at zero, so the expected numbers are
    // absolute.
    windows_ = std::make_shared<FakeWindows>();
    windows_->during_build = c.during_build;
    tw::set_windows(windows_);
    file_session();
    // With the task held, before_task lands exactly between the request and its execution.
    main_->set_holding(true);
    tw::show_transfer_window(*app_);
    if (c.before_task) c.before_task();
    main_->run_held();
    main_->set_holding(false);
    main_->drain();
    EXPECT_EQ(windows_->builds.load(), c.builds);
    EXPECT_EQ(windows_->closes.load(), c.closes);
    // The window may stay open only in the case that logs its creation; in the others it was never
    // built or has been closed again.
    EXPECT_EQ(windows_->exists(), c.line == kCreated);
    EXPECT_EQ(logs_.count(c.line), 1u) << logs_.dump();
    EXPECT_FALSE(tw::CREATING.load());
  }
  // The line about no session says whether the session is file-capable now.
  reset();
  logs_.clear();
  windows_ = std::make_shared<FakeWindows>();
  tw::set_windows(windows_);
  main_->set_holding(true);
  file_session();
  tw::show_transfer_window(*app_);
  vf::session_ended();
  main_->run_held();
  main_->drain();
  // The session has ended by the time the task runs, so the field reads false. It describes the
  // session at that moment, not at the time of the request.
  const auto no = logs_.find(kNoSession);
  ASSERT_TRUE(no);
  EXPECT_EQ(*no->field("offered"), "false");
}

TEST_F(TransferWindowTest, FailuresAreLoggedAndCreatingNeverStaysSet) {
  file_session();
  windows_->build_error = "no display";
  tw::show_transfer_window(*app_);
  main_->drain();
  const auto failed = logs_.find("[CV-VIEW-FS] transfer window could not be created");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, corvane_core::logging::Level::Error);
  EXPECT_EQ(*failed->field("error"), "no display");
  EXPECT_FALSE(tw::CREATING.load());

  // The session from above is still live and the failed build left no window, so this request
  // builds. The hook then ends the session, and the close it causes reports an error, so both
  // lines are logged.
  windows_->build_error.reset();
  windows_->close_error = "gone";
  windows_->during_build = [] { vf::session_ended(); };
  tw::show_transfer_window(*app_);
  main_->drain();
  EXPECT_TRUE(logs_.contains("[CV-VIEW-FS] could not close a transfer window whose session ended during its build"));
  EXPECT_TRUE(logs_.contains(kClosedDuringBuild));

  // The main thread takes no more work: the dropped task clears CREATING.
  windows_->during_build = nullptr;
  // The hook above ended the session, so a new one is needed to get past the session check and
  // reach the refused post.
  file_session();
  app_->stop_accepting();
  tw::show_transfer_window(*app_);
  EXPECT_TRUE(logs_.contains("[CV-VIEW-FS] could not hop to the main thread to create the transfer window"));
  EXPECT_FALSE(tw::CREATING.load());
}

TEST_F(TransferWindowTest, TickAndOpenCommand) {
  constexpr std::string_view kClosed = "[CV-VIEW-FS] transfer window closed with the session";
  // Without a file-capable session the press is consumed and nothing opens.
  vf::PANEL_REQUESTED = true;
  tw::transfer_panel_tick(*app_);
  EXPECT_FALSE(vf::PANEL_REQUESTED.load());
  EXPECT_EQ(logs_.count(kClosed), 0u);  // no window: nothing logged
  file_session();
  // The earlier press was used up without a session, so the session's arrival alone opens nothing.
  // The tick only updates the glyph.
  tw::transfer_panel_tick(*app_);
  main_->drain();
  EXPECT_EQ(windows_->builds.load(), 0);
  EXPECT_TRUE(vc::LAST_TRANSFER_VISIBLE.load());  // the glyph follows the session

  // Success means that the request was accepted; the build itself happens when the main thread is
  // drained.
  EXPECT_TRUE(tw::open_transfer_window(*app_));
  main_->drain();
  EXPECT_EQ(windows_->builds.load(), 1);

  vf::PANEL_REQUESTED = true;
  tw::transfer_panel_tick(*app_);  // a press with a window fronts it
  main_->drain();
  EXPECT_EQ(windows_->fronts.load(), 1);

  // With the session gone and a window open, the tick posts one close, logs it and turns the glyph
  // off.
  vf::session_ended();
  tw::transfer_panel_tick(*app_);
  main_->drain();
  EXPECT_EQ(windows_->closes.load(), 1);
  EXPECT_EQ(logs_.count(kClosed), 1u);
  EXPECT_FALSE(vc::LAST_TRANSFER_VISIBLE.load());

  const auto refused = tw::open_transfer_window(*app_);
  // The assertion guards the next line, since error() may only be read when the result holds no
  // value. The refusal comes back at once, and the build count stays at one.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This host does not offer file transfer.");
  main_->drain();
  EXPECT_EQ(windows_->builds.load(), 1);
}

TEST_F(TransferWindowTest, TheViewerWindowsButton) {
  file_session();
  // The press does two things: it requests the window at once and sets PANEL_REQUESTED. The later
  // tick finds the window already there, so the same press leads to one build and one front, not
  // two builds.
  tw::on_transfer_button(*app_);
  main_->drain();
  EXPECT_TRUE(logs_.contains("[CV-VIEW-FS] transfer window requested from the viewer titlebar"));
  EXPECT_EQ(windows_->builds.load(), 1);
  // The press stays for the next tick, which fronts the window and takes it.
  EXPECT_TRUE(vf::PANEL_REQUESTED.load());
  tw::transfer_panel_tick(*app_);
  main_->drain();
  EXPECT_FALSE(vf::PANEL_REQUESTED.load());
  EXPECT_EQ(windows_->fronts.load(), 1);
}

}  // namespace
}  // namespace transfer_window_test
