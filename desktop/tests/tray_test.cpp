// The tray's reads and its Update entry over a fake update source: the
// snapshot from the host status, the start latch and the source, and what a
// click on Update does in each phase, with and without a live session.
#include "corvane_desktop/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "corvane_desktop/viewer_commands.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_update_source.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"

namespace tray_test {
namespace {

using namespace std::chrono_literals;
namespace tray = corvane_desktop::tray;
namespace hr = corvane_host_runtime::host_runtime;
namespace vc = corvane_desktop::viewer_commands;
using tray::UpdatePhase;

// The process-wide states a case sets, put back afterwards.
struct States {
  // Clears on entry as well, so a case does not depend on what an earlier test in this process
  // left behind.
  States() { clear(); }
  // Also takes the fake source out of the tray's global slot, so that later tests do not see this
  // case's phase and queue.
  ~States() {
    clear();
    tray::set_update_source(nullptr);
    corvane_testkit::reset_viewer_slot();
  }
  // Resets what counts as a live session on either side: the host's status with its session, and
  // the viewer's connection state.
  static void clear() {
    hr::HOST_STARTED.store(false);
    *hr::status() = hr::HostStatus{};
    vc::viewer_status()->connection_state = vc::ViewerConnectionState::Idle;
  }
  // Makes this machine look like a host that is being watched. The name is a parameter because one
  // test needs an awkward one.
  static void host_streams(std::string name) {
    hr::status()->session = {hr::SessionStatus::Streaming{std::move(name), "device-1", "lan", 1}};
  }
};

// Takes one snapshot with everything at rest and one with each source set, so a field read from
// the wrong place shows up.
TEST(Tray, SnapshotReadsTheStatesInTurn) {
  States states;
  auto source = std::make_shared<corvane_testkit::FakeUpdateSource>();
  tray::set_update_source(source);
  const auto idle = tray::current_snapshot();
  // A default snapshot plus the version is all that an idle machine may report; an extra flag set
  // anywhere fails the comparison.
  tray::TraySnapshot nothing;
  nothing.version = "0.0.103";
  EXPECT_EQ(idle, nothing);

  hr::HOST_STARTED.store(true);
  // The name is 80 characters long: a right-to-left override followed by 79 letters. The snapshot
  // replaces the override with U+FFFD and cuts the rest, leaving 1 + 63 = 64 characters. The limit
  // counts characters, not bytes, since the result is 66 bytes long.
  States::host_streams("\u202E" + std::string(79, 'n'));
  hr::status()->accepting = true;
  hr::status()->fs_transfers = 3;
  hr::status()->fs_browsing = true;
  source->phase_now = UpdatePhase::Countdown;
  source->set_countdown(42);
  const auto s = tray::current_snapshot();
  EXPECT_TRUE(s.hosting);
  EXPECT_TRUE(s.accepting);
  EXPECT_EQ(s.viewer_name, "\xEF\xBF\xBD" + std::string(63, 'n')) << "the name as plain text";
  EXPECT_EQ(s.fs_transfers, 3u);
  EXPECT_TRUE(s.fs_browsing);
  EXPECT_EQ(s.countdown_s, 42u);
  // A countdown counts as an offered update, but not as a queued one; the two flags are separate.
  EXPECT_TRUE(s.update_offered);
  EXPECT_FALSE(s.update_queued);
  EXPECT_EQ(tray::view_of(s, std::nullopt).countdown, "Installing in 42s");
}

// The entry can be clicked when the phase offers an update or when one is queued. A click then
// installs at once if no session is live and otherwise leaves the update queued.
TEST(Tray, UpdateEntry) {
  struct Case {
    const char* what;
    UpdatePhase phase;
    bool queued;
    // Viewing and Connecting set the viewer side and Hosting the host side. All three count as a
    // live session, even a connection that is not up yet.
    enum Session { None, Hosting, Viewing, Connecting } session;
    std::string entry;  // the entry before the click
    bool enabled;
    int installs;       // after the click
    bool queued_after;
  };
  // The two Failed rows differ in the queue: with nothing queued the entry is disabled and the
  // click does nothing, while a queued update keeps it enabled and the click keeps it queued.
  const Case cases[] = {
      {"available", UpdatePhase::Available, false, Case::None, "Update", true, 1, false},
      {"postponed", UpdatePhase::Postponed, false, Case::None, "Update", true, 1, false},
      {"queued", UpdatePhase::Idle, true, Case::None, "Update queued", true, 1, true},
      {"failed, nothing queued", UpdatePhase::Failed, false, Case::None, "Update", false, 0, false},
      {"installing", UpdatePhase::Installing, false, Case::None, "Update", false, 0, false},
      {"available while this machine views another", UpdatePhase::Available, false, Case::Viewing, "Update", true, 0,
       true},
      {"countdown while connecting to another", UpdatePhase::Countdown, false, Case::Connecting, "Update", true, 0,
       true},
      {"downloading while a viewer streams from here", UpdatePhase::Downloading, false, Case::Hosting, "Update", true, 0,
       true},
      {"queued, failed, with a session", UpdatePhase::Failed, true, Case::Viewing, "Update queued", true, 0, true},
  };
  corvane_testkit::TempDir dir;
  auto app = corvane_testkit::headless_app(std::make_shared<corvane_testkit::HeadlessMainThread>(), dir.path() / "app");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so a session set by one case is gone before the next one begins.
    States states;
    corvane_testkit::LogCapture log;
    auto source = std::make_shared<corvane_testkit::FakeUpdateSource>();
    source->phase_now = c.phase;
    source->queued_now = c.queued;
    tray::set_update_source(source);
    if (c.session == Case::Hosting) States::host_streams("desk");
    if (c.session == Case::Viewing) vc::viewer_status()->connection_state = vc::ViewerConnectionState::Streaming;
    if (c.session == Case::Connecting) vc::viewer_status()->connection_state = vc::ViewerConnectionState::Connecting;

    // Taken before the click, because the click itself can change the queue and with it the
    // entry's text.
    const auto view = tray::view_of(tray::current_snapshot(), std::nullopt);
    EXPECT_EQ(view.update, c.entry);
    EXPECT_EQ(view.update_enabled, c.enabled);

    tray::on_tray_update(app);
    // The install is not necessarily finished, or even started, when the click returns, so an
    // expected one is waited for. The count is compared exactly further down, which also catches a
    // second install.
    if (c.installs > 0) {
      EXPECT_TRUE(corvane_testkit::eventually([&] { return source->installs.load() == c.installs; }, 10s));
    }
    std::this_thread::sleep_for(50ms);  // an install that should not start has had its chance
    EXPECT_EQ(source->installs.load(), c.installs);
    EXPECT_EQ(source->queued(), c.queued_after);
    // The line is expected just when the click ended in the queue. "Queued" with no session has
    // queued_after set but installs once, so it expects none; "failed, nothing queued" has no
    // install and no queue, so it expects none either.
    EXPECT_EQ(log.count("[CV-UPDATE] tray Update queued — a session is live"), c.installs == 0 && c.queued_after ? 1u : 0u)
        << log.dump();
  }
}

// The click has no caller to hand an error to, so the log is where a failed install is reported.
TEST(Tray, AFailedInstallIsLogged) {
  States states;
  corvane_testkit::TempDir dir;
  auto app = corvane_testkit::headless_app(std::make_shared<corvane_testkit::HeadlessMainThread>(), dir.path() / "app");
  corvane_testkit::LogCapture log;
  auto source = std::make_shared<corvane_testkit::FakeUpdateSource>();
  source->phase_now = UpdatePhase::Available;
  source->install_error = "the feed did not answer";
  tray::set_update_source(source);
  tray::on_tray_update(app);
  // The message may be written after the click has returned, hence the wait; the lookup below
  // relies on the line being there.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return log.contains("[CV-UPDATE] tray Update install failed"); }, 10s));
  const auto line = log.find("[CV-UPDATE] tray Update install failed");
  // Stops here if the field is missing, because the next line dereferences it.
  ASSERT_TRUE(line->field("error"));
  EXPECT_EQ(*line->field("error"), "the feed did not answer");
}

// With no host runtime there is nothing to pause. The toggle must return normally and leave a log
// line with the reason.
TEST(Tray, PauseWithoutAHostRuntimeIsIgnored) {
  States states;
  corvane_testkit::LogCapture log;
  tray::toggle_pause();
  const auto line = log.find("tray pause/resume ignored — host runtime not running");
  ASSERT_TRUE(line) << log.dump();
  EXPECT_TRUE(line->field("error"));
}

}  // namespace
}  // namespace tray_test
