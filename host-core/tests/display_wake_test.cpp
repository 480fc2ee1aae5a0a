/*
 * Tests the decisions about waking a sleeping display when a session connects, and the filter for
 * display change notices. Each decision pairs a plan, chosen from the display power and the
 * virtual monitor state, with an admission that says whether it may go ahead. WakeOnConnect keeps
 * the wake count, the last wake time and the recheck state between calls, so session_established()
 * has to come first and the order and times of later calls change the outcome.
 */
#include "corvane_host_core/display_wake.h"

#include <gtest/gtest.h>

#include "corvane_host_core/display_notify.h"

namespace display_wake_test {
namespace {

using namespace corvane_host_core::display_wake;
using namespace std::chrono_literals;
namespace dn = corvane_host_core::display_notify;

// Time is passed in as an argument, so the tests move it by adding to T0 and never sleep.
constexpr Instant T0 = Instant{} + 500s;
constexpr auto EST = WakeTrigger::Established;
constexpr auto RECHECK = WakeTrigger::Recheck;

WakeDecision d(WakeTrigger t, DisplayPower p, WakeAdmission a, WakePlan plan) { return {t, p, a, plan}; }

TEST(DisplayNotifyFilter, BeginAndEmptyNoticesAreDropped) {
  EXPECT_FALSE(dn::notifies(0));
  EXPECT_FALSE(dn::notifies(dn::BEGIN_CONFIGURATION));
  // The begin flag wins: a notice that carries it is dropped even when it also names a change.
  EXPECT_FALSE(dn::notifies(dn::BEGIN_CONFIGURATION | dn::ADDED));
  EXPECT_TRUE(dn::notifies(dn::ADDED));
  EXPECT_TRUE(dn::notifies(dn::REMOVED));
  EXPECT_TRUE(dn::notifies(dn::SET_MODE | dn::MOVED));
  EXPECT_TRUE(dn::notifies(dn::DESKTOP_SHAPE_CHANGED));
}

TEST(WakeOnConnect, OutsideASessionNothingChanges) {
  for (auto power : {DisplayPower::Unknown, DisplayPower::Off, DisplayPower::On, DisplayPower::Dimmed}) {
    WakeOnConnect w;
    const auto decision = w.decide(T0, EST, power, false, false);
    EXPECT_EQ(decision.admission, WakeAdmission::SkippedNoSession);
    EXPECT_EQ(label(decision.admission), "skipped: no session");
    EXPECT_EQ(w.wakes, 0);
    EXPECT_FALSE(w.last_wake_at);
  }
  WakeOnConnect w;
  // The plan is still worked out and returned, but with no session it is not carried into the
  // state, so virtual_used stays false.
  EXPECT_EQ(w.decide(T0, EST, DisplayPower::Off, true, true),
            d(EST, DisplayPower::Off, WakeAdmission::SkippedNoSession, WakePlan::UseVirtual));
  EXPECT_FALSE(w.virtual_used);
}

TEST(WakeOnConnect, UnknownPowerWakesAtEstablishmentAndLeavesTheRecheckAlone) {
  WakeOnConnect w;
  w.session_established(T0);
  EXPECT_EQ(w.decide(T0, EST, DisplayPower::Unknown, false, false),
            d(EST, DisplayPower::Unknown, WakeAdmission::Admitted, WakePlan::WakePhysical));
  // The recheck falls due three seconds after the session is established, and 3000 ms itself
  // counts.
  EXPECT_FALSE(w.recheck_due(T0 + 2900ms));
  EXPECT_TRUE(w.recheck_due(T0 + 3000ms));
  EXPECT_EQ(w.decide(T0 + 3s, RECHECK, DisplayPower::Unknown, false, false),
            d(RECHECK, DisplayPower::Unknown, WakeAdmission::Admitted, WakePlan::LeaveAlone));
  // Making the recheck decision is what marks it done, after which it is not due again. Its plan
  // was to leave the display alone, so although admitted it does not add to wakes.
  EXPECT_TRUE(w.rechecked);
  EXPECT_FALSE(w.recheck_due(T0 + 10s));
  EXPECT_EQ(w.wakes, 1);
}

TEST(WakeOnConnect, SpacingAndPerSessionCap) {
  WakeOnConnect w;
  w.session_established(T0);
  const auto off = DisplayPower::Off;
  EXPECT_EQ(w.decide(T0, EST, off, false, false).admission, WakeAdmission::Admitted);
  // Spacing is two seconds and inclusive: 1999 ms after the last wake is refused and 2 s is
  // admitted. The refused attempt does not restart the wait, nor does it count towards the cap of
  // two.
  EXPECT_EQ(w.decide(T0 + 1999ms, RECHECK, off, false, false).admission, WakeAdmission::SkippedRateLimited);
  EXPECT_EQ(w.decide(T0 + 2s, EST, off, false, false).admission, WakeAdmission::Admitted);
  // Waiting far longer than the spacing does not lift the cap.
  const auto third = w.decide(T0 + 1000s, EST, off, false, false);
  EXPECT_EQ(third.admission, WakeAdmission::SkippedCapReached);
  EXPECT_EQ(label(third.admission), "skipped: per-session wake cap reached");
  EXPECT_EQ(w.wakes, 2);
}

TEST(WakeOnConnect, NewSessionWithinTwoSecondsOfTheLastWakeIsRateLimited) {
  WakeOnConnect w;
  w.session_established(T0);
  EXPECT_EQ(w.decide(T0, EST, DisplayPower::Unknown, false, false).admission, WakeAdmission::Admitted);
  // Ending the session cancels the pending recheck but keeps the last wake time. The next session
  // starts 1.5 s after that wake, under the two seconds needed, so its first wake is refused.
  w.session_ended();
  EXPECT_FALSE(w.recheck_due(T0 + 10s));
  w.session_established(T0 + 1500ms);
  EXPECT_EQ(w.decide(T0 + 1500ms, EST, DisplayPower::Unknown, false, false).admission,
            WakeAdmission::SkippedRateLimited);
  EXPECT_EQ(label(WakeAdmission::SkippedRateLimited), "skipped: rate-limited");
}

TEST(WakeOnConnect, DisplayOnOrDimmedIsLeftAlone) {
  for (auto power : {DisplayPower::On, DisplayPower::Dimmed}) {
    WakeOnConnect w;
    w.session_established(T0);
    EXPECT_EQ(w.decide(T0, EST, power, false, false), d(EST, power, WakeAdmission::Admitted, WakePlan::LeaveAlone));
    EXPECT_FALSE(w.rechecked);
    // The recheck is used up even when the display needs no wake.
    w.decide(T0 + 3s, RECHECK, power, false, false);
    EXPECT_TRUE(w.rechecked);
    EXPECT_EQ(w.wakes, 0);
  }
}

TEST(WakeOnConnect, VirtualMonitorBranches) {
  {  // Setting on, nothing plugged in.
    // The last two arguments of decide() are the virtual monitor setting and whether such a
    // monitor is plugged in.
    WakeOnConnect w;
    w.session_established(T0);
    EXPECT_EQ(w.decide(T0, EST, DisplayPower::Off, true, false),
              d(EST, DisplayPower::Off, WakeAdmission::Admitted, WakePlan::VirtualUnavailable));
    EXPECT_EQ(label(WakePlan::VirtualUnavailable), "virtual-unavailable");
  }
  {  // Unknown power with the setting on: left alone.
    WakeOnConnect w;
    w.session_established(T0);
    // With the setting off, unknown power at establishment would plan a physical wake instead.
    EXPECT_EQ(w.decide(T0, EST, DisplayPower::Unknown, true, true).plan, WakePlan::LeaveAlone);
  }
  {  // The first virtual wake is admitted even past the cap and the spacing.
    WakeOnConnect w;
    w.session_established(T0);
    // Seeds a session that is at its cap and has just woken a display, so both limits would refuse
    // an ordinary wake.
    w.wakes = 2;
    w.last_wake_at = T0;
    EXPECT_EQ(w.decide(T0, EST, DisplayPower::Off, true, true),
              d(EST, DisplayPower::Off, WakeAdmission::Admitted, WakePlan::UseVirtual));
    EXPECT_TRUE(w.virtual_used);
    // The exempt wake is still counted. Ten seconds later the spacing has passed, so the cap is
    // what stops the next one.
    EXPECT_EQ(w.wakes, 3);
    EXPECT_EQ(w.decide(T0 + 10s, RECHECK, DisplayPower::Off, true, true),
              d(RECHECK, DisplayPower::Off, WakeAdmission::SkippedCapReached, WakePlan::WakeVirtual));
    EXPECT_TRUE(w.rechecked);
  }
  {  // Later virtual wakes follow the admission rules.
    WakeOnConnect w;
    w.session_established(T0);
    EXPECT_EQ(w.decide(T0, EST, DisplayPower::Off, true, true).plan, WakePlan::UseVirtual);
    // The first virtual wake also sets the last wake time: one second later is too soon, two
    // seconds is enough.
    EXPECT_EQ(w.decide(T0 + 1s, EST, DisplayPower::Off, true, true).admission, WakeAdmission::SkippedRateLimited);
    EXPECT_EQ(w.decide(T0 + 2s, EST, DisplayPower::Off, true, true),
              d(EST, DisplayPower::Off, WakeAdmission::Admitted, WakePlan::WakeVirtual));
  }
}

TEST(WakeOnConnect, Labels) {
  EXPECT_EQ(label(WakeTrigger::Established), "established");
  EXPECT_EQ(label(WakeTrigger::Recheck), "recheck");
  EXPECT_EQ(label(DisplayPower::Dimmed), "dimmed");
  EXPECT_EQ(label(WakePlan::WakePhysical), "wake-physical");
  EXPECT_EQ(label(WakePlan::UseVirtual), "use-virtual");
  EXPECT_EQ(label(WakePlan::WakeVirtual), "wake-virtual");
  EXPECT_EQ(label(WakePlan::LeaveAlone), "leave-alone");
  EXPECT_EQ(label(WakeAdmission::Admitted), "admitted");
}

TEST(ConsoleDisplayPower, ReadsUnknownUntilStoredAndAboveThree) {
  // The stored power is global, so it is saved here and put back at the end for other tests.
  // Values above 3 read as Unknown, the same as 0.
  const auto saved = CONSOLE_DISPLAY_POWER.load();
  CONSOLE_DISPLAY_POWER = 0;
  EXPECT_EQ(console_display_power(), DisplayPower::Unknown);
  CONSOLE_DISPLAY_POWER = 3;
  EXPECT_EQ(console_display_power(), DisplayPower::Dimmed);
  CONSOLE_DISPLAY_POWER = 4;
  EXPECT_EQ(console_display_power(), DisplayPower::Unknown);
  CONSOLE_DISPLAY_POWER = saved;
}

}  // namespace
}  // namespace display_wake_test
