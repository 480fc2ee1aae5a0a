/*
 * Drives the power state machine with made-up sleep announcements, capability changes and
 * powered-on notices, and checks the Step each one returns. Time, wake reason and the value of the
 * promotion switch are passed in as arguments, so nothing sleeps and no environment is read.
 * PowerEdges remembers the previous capabilities, whether a sleep was announced and whether this
 * cycle has had its promotion. The first capability notice only sets the baseline, so a test of a
 * wake edge feeds one before the sequence it is about: will_sleep, then ASLEEP, then the wake.
 */
#include "corvane_host_core/power.h"

#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace power_test {
namespace {

using namespace corvane_host_core::power;
using namespace std::chrono_literals;
using corvane_core::clock::Instant;
using corvane_testkit::LogCapture;

// Lies 1000 s after the clock's epoch, which keeps it distinct from a default-constructed Instant.
constexpr Instant T0 = Instant{} + 1000s;
constexpr std::uint32_t ASLEEP = 0;
// Processor and network without the display. The two bits together are 0x9, the value the
// dark-wake log line is checked for.
constexpr std::uint32_t DARK = CAP_CPU | CAP_NETWORK;
constexpr std::uint32_t FULL = OBSERVED_CAPS;
// The reason is mixed case and has text around the words, so it also exercises the loose matching
// tested below.
const WakeReason MAGIC = WakeReason::named("EC.MagicPacket/UserActivity Assertion");
const WakeReason NONE = WakeReason::unavailable();
// These stand for the value of CORVANE_DARK_WAKE_PROMOTION; nullopt means the variable is not set.
constexpr std::optional<std::string_view> ARMED = "1";
constexpr std::optional<std::string_view> OFF = std::nullopt;

// The value is trimmed at both ends and compared without regard to case, so " TRUE " counts as
// true. The rest must match a whole word: "true!" and "t rue" stay off, as do "2" and "enabled".
TEST(PowerSwitches, PromotionEnvironmentValues) {
  struct Case {
    std::optional<std::string_view> value;
    bool armed;
  } cases[] = {{std::nullopt, false}, {"", false},        {"1", true},     {" TRUE ", true}, {"On", true},
               {"yes", true},         {"2", false},       {"enabled", false}, {"0", false},  {"true!", false},
               {"\ttrue\n", true},    {"t rue", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(dark_wake_promotion_enabled(c.value), c.armed) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

// The match is a case-blind search inside the text, so "xMAGICPACKETx" qualifies, but "magic
// packet" with a space does not. A reason that could not be read is never deliberate.
TEST(PowerSwitches, DeliberateNetworkWakeInAnyCase) {
  EXPECT_TRUE(is_deliberate_network_wake("EC.MagicPacket"));
  EXPECT_TRUE(is_deliberate_network_wake("magicpacket"));
  EXPECT_TRUE(is_deliberate_network_wake("xMAGICPACKETx"));
  EXPECT_FALSE(is_deliberate_network_wake("magic packet"));
  EXPECT_FALSE(is_deliberate_network_wake(""));
  EXPECT_FALSE(is_deliberate(WakeReason::unavailable()));
  EXPECT_EQ(reason_log_text(WakeReason::unavailable()), "<wake-reason-unavailable>");
  EXPECT_EQ(reason_log_text(WakeReason::no_wake_since_boot()), "<no-wake-since-boot>");
}

// The sleep was announced, the reason is a magic packet and promotion is armed. Only the missing
// baseline holds the callback and the promotion back.
TEST(PowerEdges, FirstNoticeAfterStartIsNeverAWake) {
  for (std::uint32_t caps : {ASLEEP, DARK, FULL, CAP_CPU | CAP_VIDEO}) {
    PowerEdges edges;
    edges.will_sleep(T0);
    const Step s = edges.capabilities_changed(T0 + 10s, caps, MAGIC, ARMED);
    EXPECT_FALSE(s.call_on_full_wake) << caps;
    EXPECT_FALSE(s.promote) << caps;
    // The notice is still recorded, so the next one is judged against it.
    EXPECT_EQ(edges.previous_capabilities(), caps);
  }
}

TEST(PowerEdges, AnnouncedSleepThenFullWakeCallsBackOnce) {
  PowerEdges edges;
  edges.capabilities_changed(T0, FULL, NONE, OFF);
  const Step sleep = edges.will_sleep(T0 + 1s);
  EXPECT_TRUE(sleep.call_on_sleep);
  EXPECT_FALSE(edges.capabilities_changed(T0 + 2s, ASLEEP, NONE, OFF).call_on_full_wake);
  // The callback needs both the announcement and the rise from ASLEEP to FULL; this edge uses the
  // announcement up.
  EXPECT_TRUE(edges.capabilities_changed(T0 + 60s, FULL, NONE, OFF).call_on_full_wake);
  // A second full-wake edge of the same sleep does not call back again.
  EXPECT_FALSE(edges.capabilities_changed(T0 + 61s, ASLEEP, NONE, OFF).call_on_full_wake);
  EXPECT_FALSE(edges.capabilities_changed(T0 + 62s, FULL, NONE, OFF).call_on_full_wake);
  // The next announced sleep arms it again.
  edges.will_sleep(T0 + 100s);
  edges.capabilities_changed(T0 + 101s, ASLEEP, NONE, OFF);
  EXPECT_TRUE(edges.capabilities_changed(T0 + 200s, FULL, NONE, OFF).call_on_full_wake);
}

// Has the same edges as the test above but no will_sleep, so there is no announcement for the full
// wake to use.
TEST(PowerEdges, FullWakeWithoutAnnouncedSleepDoesNotCallBack) {
  PowerEdges edges;
  edges.capabilities_changed(T0, FULL, NONE, OFF);
  edges.capabilities_changed(T0 + 1s, ASLEEP, NONE, OFF);
  EXPECT_FALSE(edges.capabilities_changed(T0 + 2s, FULL, NONE, OFF).call_on_full_wake);
}

TEST(PowerEdges, DarkWakeThenFullWake) {
  LogCapture logs;
  PowerEdges edges;
  edges.capabilities_changed(T0, FULL, NONE, OFF);
  edges.will_sleep(T0);
  edges.capabilities_changed(T0, ASLEEP, NONE, OFF);
  // Processor and network return but the display stays off, so the full-wake callback has to wait
  // for a later edge.
  const Step dark = edges.capabilities_changed(T0 + 30s, DARK, NONE, OFF);
  EXPECT_FALSE(dark.call_on_full_wake);
  const auto line = logs.find("[CV-HOST-POWER] DARK wake");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("capabilities"), "0x9");
  EXPECT_EQ(*line->field("prev"), "0x0");
  // The dark notice comes at T0 + 30s and the sleep began at T0, which makes 30000 ms.
  EXPECT_EQ(*line->field("dwell_ms"), "30000");
  EXPECT_EQ(*line->field("real_sleep"), "true");
  EXPECT_EQ(*line->field("reason"), "<wake-reason-unavailable>");
  // Dark (processor on, display off) to full: the display edge calls back.
  EXPECT_TRUE(edges.capabilities_changed(T0 + 31s, FULL, NONE, OFF).call_on_full_wake);
}

// Reason, switch and 30 s of sleep would all allow a promotion. There is nothing to promote,
// though, because the display came on in the same step as the processor.
TEST(PowerEdges, SleepStraightIntoFullWakeTakesNoDarkPath) {
  LogCapture logs;
  PowerEdges edges;
  edges.capabilities_changed(T0, FULL, MAGIC, ARMED);
  edges.will_sleep(T0);
  edges.capabilities_changed(T0, ASLEEP, MAGIC, ARMED);
  const Step s = edges.capabilities_changed(T0 + 30s, FULL, MAGIC, ARMED);
  EXPECT_TRUE(s.call_on_full_wake);
  EXPECT_FALSE(s.promote);
  EXPECT_FALSE(logs.contains("[CV-HOST-POWER] DARK wake"));
}

// Starting from the first row, which promotes, the others spoil one condition: sleep length, wake
// reason or switch. 4900 ms counts as 4 whole seconds and falls short of the 5 required.
TEST(PowerEdges, DarkWakePromotionNeedsAMagicPacketAndARealSleep) {
  struct Case {
    std::chrono::milliseconds dwell;
    WakeReason reason;
    std::optional<std::string_view> env;
    bool promotes;
  } cases[] = {
      {5000ms, MAGIC, ARMED, true},
      {4900ms, MAGIC, ARMED, false},  // under 5 whole seconds
      {60s, WakeReason::named("RTC (Alarm)"), ARMED, false},
      {60s, MAGIC, OFF, false},
      {60s, MAGIC, "enabled", false},
      {60s, WakeReason::unavailable(), ARMED, false},
  };
  for (const auto& c : cases) {
    PowerEdges edges;
    edges.capabilities_changed(T0, FULL, NONE, OFF);
    edges.will_sleep(T0);
    edges.capabilities_changed(T0, ASLEEP, NONE, OFF);
    const Step s = edges.capabilities_changed(T0 + c.dwell, DARK, c.reason, c.env);
    EXPECT_EQ(s.promote.has_value(), c.promotes) << c.dwell.count() << " " << reason_log_text(c.reason);
    if (s.promote) {
      // The promotion is a text naming the path that caused it; powered_on reports a different
      // one.
      EXPECT_EQ(*s.promote, "capability-edge");
    }
  }
}

// 60 s asleep, a magic packet and an armed switch do not suffice when no sleep was announced.
TEST(PowerEdges, DarkWakeWithoutAnnouncedSleepIsNoRealSleep) {
  PowerEdges edges;
  edges.capabilities_changed(T0, ASLEEP, NONE, OFF);
  EXPECT_FALSE(edges.capabilities_changed(T0 + 60s, DARK, MAGIC, ARMED).promote);
}

// powered_on takes no time argument, so it has no sleep length to test. A deliberate reason and
// the armed switch are enough, even without any capability notice.
TEST(PowerEdges, PoweredOnPromotesWithoutTheRealSleepCondition) {
  LogCapture logs;
  PowerEdges edges;
  edges.will_sleep(T0);
  const Step s = edges.powered_on(MAGIC, ARMED);
  ASSERT_TRUE(s.promote);
  EXPECT_EQ(*s.promote, "powered-on-hook");
  const auto line = logs.find("[CV-HOST-POWER] system powered on");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("deliberate"), "true");
  EXPECT_FALSE(edges.powered_on(NONE, ARMED).promote);
}

// The first promotion marks the cycle as used, and the next will_sleep clears that mark.
TEST(PowerEdges, OnePromotionPerSleepCycle) {
  LogCapture logs;
  PowerEdges edges;
  edges.will_sleep(T0);
  EXPECT_TRUE(edges.powered_on(MAGIC, ARMED).promote);
  EXPECT_FALSE(edges.powered_on(MAGIC, ARMED).promote);
  // A count of one shows that the refusal is logged by the second call only.
  EXPECT_EQ(logs.count("[CV-HOST-POWER] already promoted this sleep cycle — not promoting"), 1u);
  edges.will_sleep(T0 + 100s);
  EXPECT_TRUE(edges.powered_on(MAGIC, ARMED).promote);
}

TEST(PowerEdges, DisabledPromotionOnlyLogs) {
  LogCapture logs;
  PowerEdges edges;
  edges.will_sleep(T0);
  // "2" is not an accepted value, so the switch is off although the reason would qualify.
  EXPECT_FALSE(edges.powered_on(MAGIC, "2").promote);
  const auto line = logs.find(
      "[CV-HOST-POWER] dark-wake promotion is DISABLED (set CORVANE_DARK_WAKE_PROMOTION=1 to arm it) — not promoting");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("path"), "powered-on-hook");
  // The switch being off does not use up the cycle's promotion.
  EXPECT_TRUE(edges.powered_on(MAGIC, ARMED).promote);
}

TEST(PowerEdges, SleepAnnouncementLine) {
  LogCapture logs;
  PowerEdges edges;
  edges.will_sleep(T0);
  EXPECT_TRUE(logs.contains("[CV-HOST-POWER] sleep imminent — announcing MSG_AGENT_SLEEP (holding ack 1500ms)"));
  // Announcing the sleep also arms the re-registration that follows the wake.
  EXPECT_TRUE(edges.wake_reregister_armed());
}

}  // namespace
}  // namespace power_test
