// The host's logind clients against python3-dbusmock's logind template on a
// private bus: the power notifier's sleep hold and wake callback, the
// keep-awake inhibitor, the lock state, and what happens without a bus.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "corvane_host_core/io/keep_awake.h"
#include "corvane_host_linux/keep_awake.h"
#include "corvane_host_linux/power.h"
#include "corvane_host_linux/session_state.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/logind_mock.h"
#include "corvane_testkit/test_ca.h"

namespace logind_test {
namespace {

using namespace std::chrono_literals;
using corvane_host_linux::power::PowerNotifier;
using corvane_testkit::eventually;
using corvane_testkit::LogCapture;
using corvane_testkit::LogindMock;
using Clock = std::chrono::steady_clock;

// The counters are atomic because the notifier may run the callbacks on another thread while the
// test polls. Both callbacks capture this, so a Counts must outlive the notifier; the tests
// declare it first, so that it is destroyed last.
struct Counts {
  std::atomic<int> sleeps{0};
  std::atomic<int> wakes{0};
  std::atomic<Clock::rep> last_sleep{0};
  PowerNotifier::Callback on_sleep() {
    return [this] {
      // The time is stored before the count goes up, so a test that has seen the new count also
      // reads the time that belongs to it.
      last_sleep = Clock::now().time_since_epoch().count();
      ++sleeps;
    };
  }
  PowerNotifier::Callback on_wake() {
    return [this] { ++wakes; };
  }
};

TEST(LogindPower, SleepIsHeldBackThenWakeCallsBackOncePerSleep) {
  LogCapture logs;
  auto logind = LogindMock::start();
  Counts counts;
  auto notifier = PowerNotifier::spawn(counts.on_sleep(), counts.on_wake());
  ASSERT_TRUE(notifier) << notifier.error();
  EXPECT_EQ(logind->count_inhibitors("sleep", "delay"), 1) << logind->list_inhibitors();
  EXPECT_TRUE(eventually([&] { return logs.contains("[CV-HOST-POWER] observing system power transitions (logind)"); }));
  EXPECT_EQ(logs.with_message("[CV-HOST-POWER] logind reports no dark wakes — dark wakes will not be promoted; a "
                              "remote wake will fall back to sleep")
                .size(),
            1u);

  for (int cycle = 1; cycle <= 2; ++cycle) {
    logind->emit_prepare_for_sleep(true);
    ASSERT_TRUE(eventually([&] { return counts.sleeps == cycle; })) << logs.dump();
    // The stored tick count is turned back into a time point, so that the hold is measured from
    // inside on_sleep and not from the moment the poll noticed the call.
    const Clock::time_point slept{Clock::duration(counts.last_sleep.load())};
    // The inhibitor is given up (the sleep acknowledged) 1.5 s after on_sleep.
    ASSERT_TRUE(eventually([&] { return logind->count_inhibitors("sleep", "delay") == 0; }));
    // Polling can see the release late but not early, so a lower bound holds on a slow machine,
    // where an upper bound might not.
    EXPECT_GE(Clock::now() - slept, 1500ms);
    EXPECT_EQ(counts.wakes, cycle - 1);

    logind->emit_prepare_for_sleep(false);
    ASSERT_TRUE(eventually([&] { return counts.wakes == cycle; })) << logs.dump();
    // The delay inhibitor has to be back before the next pass, whose sleep could otherwise not be
    // held back.
    EXPECT_TRUE(eventually([&] { return logind->count_inhibitors("sleep", "delay") == 1; }));
  }
  // A resume without an announced sleep calls nothing.
  logind->emit_prepare_for_sleep(false);
  // There is nothing to poll for when the expected result is no call, so the test waits a fixed
  // time and then checks that the count is still 2, one per cycle.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counts.wakes, 2);
  EXPECT_EQ(logs.count("[CV-HOST-POWER] sleep imminent — announcing MSG_AGENT_SLEEP (holding ack 1500ms)"), 2u);
  EXPECT_EQ(logs.count("[CV-HOST-POWER] FULL wake after an announced sleep — re-registering with the relay"), 2u);

  const auto before = Clock::now();
  *notifier = PowerNotifier::spawn(counts.on_sleep(), counts.on_wake()).value();  // the first one stops
  // The right side is spawned before the assignment replaces the old notifier, so the limit covers
  // both the start of the new one and the stop of the old one.
  EXPECT_LT(Clock::now() - before, 3s);
}

TEST(LogindPower, ANotifierThatArmsTooLateTearsDown) {
  LogCapture logs;
  auto logind = LogindMock::start();
  Counts counts;
  // With a limit of 0 ms, spawn is expected to give up before the thread can report that it is
  // armed.
  auto late = PowerNotifier::spawn(counts.on_sleep(), counts.on_wake(), 0ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "power notifier did not arm within 0s: timed out waiting on channel");
  // The thread comes up, finds nobody waiting and gives its inhibitor back.
  std::this_thread::sleep_for(500ms);
  // Without the pause above, a count of 0 could just mean that the thread had not taken its
  // inhibitor yet.
  EXPECT_TRUE(eventually([&] { return logind->count_inhibitors("sleep", "delay") == 0; }));
  EXPECT_FALSE(logs.contains("[CV-HOST-POWER] observing system power transitions (logind)"));
}

TEST(LogindKeepAwake, IdleSleepInhibitorIsHeldForTheSession) {
  LogCapture logs;
  auto logind = LogindMock::start();
  auto keep = corvane_host_linux::keep_awake::spawn();
  keep.acquire();
  // A second acquire adds no second inhibitor, and the single release below drops the one that is
  // held: acquires are not counted.
  keep.acquire();
  ASSERT_TRUE(eventually([&] { return logind->count_inhibitors("idle:sleep", "block") == 1; }))
      << logind->list_inhibitors();
  EXPECT_NE(logind->list_inhibitors().find("'Corvane remote session active'"), std::string::npos);
  keep.release();
  ASSERT_TRUE(eventually([&] { return logind->count_inhibitors("idle:sleep", "block") == 0; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[CV-HOST] keep-awake assertion released (display + system)"); }));
}

TEST(LogindSession, LockedHintOfTheSession) {
  auto logind = LogindMock::start();
  const std::string session = logind->add_session("auto");
  // The result is an optional, and an empty one does not equal false, so this also proves that the
  // session's state could be read.
  EXPECT_EQ(corvane_host_linux::session_state::screen_locked(), false);
  logind->set_locked_hint(session, true);
  EXPECT_EQ(corvane_host_linux::session_state::screen_locked(), true);
  logind->set_locked_hint(session, false);
  EXPECT_EQ(corvane_host_linux::session_state::screen_locked(), false);
}

TEST(LogindAbsent, PowerNotifierFailsWhileKeepAwakeStillStarts) {
  LogCapture logs;
  // The bus address has to be set before spawn, which is where the failure to connect is reported.
  corvane_testkit::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
  Counts counts;
  auto notifier = PowerNotifier::spawn(counts.on_sleep(), counts.on_wake());
  ASSERT_FALSE(notifier);
  EXPECT_TRUE(notifier.error().starts_with("logind sleep notices unavailable: ")) << notifier.error();
  EXPECT_EQ(corvane_host_linux::session_state::screen_locked(), std::nullopt);

  auto keep = corvane_host_core::keep_awake::KeepAwake::spawn_with(
      std::make_unique<corvane_host_linux::keep_awake::LogindKeepAwake>());
  keep.acquire();
  const std::string acquired = "[CV-HOST] keep-awake assertion acquired (display + system held for the session)";
  ASSERT_TRUE(eventually([&] { return logs.contains(acquired); }));
  // The acquired line is logged even when no inhibitor could be had, and its ok field tells the
  // two cases apart. The ASSERT above has to come first, because the result of find is
  // dereferenced unchecked.
  EXPECT_EQ(*logs.find(acquired)->field("ok"), "false");
}

}  // namespace
}  // namespace logind_test
