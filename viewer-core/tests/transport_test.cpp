#include "corvane_viewer_core/transport.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace {
using namespace corvane_viewer_core::transport;
using namespace std::chrono_literals;

constexpr std::string_view kPlaneFull = "viewer plane full \u2014 dropping inbound data frames (1s summary)";

void reset_counters() {
  PLANE_DROPS = 0;
  LAST_DROP_WARN_MS = 0;
}

TEST(CloseCause, DisplayForms) {
  struct Case {
    CloseCause cause;
    const char* text;
  } cases[] = {
      {CloseCause::PeerClose{1000, "bye"}, "peer close (code 1000: bye)"},
      {CloseCause::PeerClose{1001, ""}, "peer close (code 1001)"},
      {CloseCause::PeerClose{std::nullopt, "why"}, "peer close (why)"},
      {CloseCause::PeerClose{std::nullopt, ""}, "peer close (no code/reason)"},
      {CloseCause::StreamEnded{}, "stream ended without a close frame"},
      {CloseCause::ClosedByUs{}, "closed by us"},
      {CloseCause::ClosedByUs{"peer did not echo our close frame"}, "closed by us (peer did not echo our close frame)"},
      {CloseCause::StreamError{"eof"}, "stream error: eof"},
      {CloseCause::SendFailed{"broken pipe"}, "outbound send failed: broken pipe"},
      {CloseCause::ConnectFailed{"refused"}, "connect failed: refused"},
      {CloseCause::ConnectTimedOut{5000}, "connect timed out after 5000ms"},
      {CloseCause::HostSilent{15000}, "connected but the host did not answer within 15000ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cause.display(), c.text);
}

TEST(InboundPlane, DropWarningsAtMostOncePerSecondCarryEveryDrop) {
  reset_counters();
  corvane_testkit::LogCapture logs;
  const std::uint64_t t0 = 1'700'000'000'000;
  note_plane_drop_at(t0);  // after a quiet period the first drop warns at once
  for (int i = 1; i < 500; ++i) note_plane_drop_at(t0 + static_cast<std::uint64_t>(i));
  auto warnings = logs.with_message(kPlaneFull);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("dropped"), "1");
  EXPECT_EQ(warnings[0].level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(plane_drops_snapshot(), 499u);

  note_plane_drop_at(t0 + 999);  // still within the second
  EXPECT_EQ(logs.count(kPlaneFull), 1u);
  note_plane_drop_at(t0 + 1000);
  warnings = logs.with_message(kPlaneFull);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(*warnings[1].field("dropped"), "501");
  EXPECT_EQ(plane_drops_snapshot(), 0u);

  // A clock behind the last warning never warns.
  note_plane_drop_at(t0);
  EXPECT_EQ(logs.count(kPlaneFull), 2u);
}

TEST(InboundPlane, ConcurrentDropsInOneMillisecondWarnOnce) {
  for (int round = 0; round < 50; ++round) {
    reset_counters();
    corvane_testkit::LogCapture logs;
    const std::uint64_t now = 1'700'000'000'000;
    std::thread a([&] { note_plane_drop_at(now); });
    std::thread b([&] { note_plane_drop_at(now); });
    a.join();
    b.join();
    const auto warnings = logs.with_message(kPlaneFull);
    ASSERT_EQ(warnings.size(), 1u);
    // Every drop went to the summary or is still counted.
    EXPECT_EQ(std::stoull(*warnings[0].field("dropped")) + plane_drops_snapshot(), 2u);
  }
}

TEST(InboundPlane, EstablishBudget) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, 15s},       {"999", 15s},         {"1000", 1s},      {" 2500 ", 2500ms},
      {"+2500", 2500ms},         {"600000", 600s},     {"600001", 15s},   {"-2500", 15s},
      {"2.5e3", 15s},            {"", 15s},            {"+", 15s},        {"++2500", 15s},
      {"2500ms", 15s},           {"99999999999999999999999", 15s},        {"\xff", 15s},
      {"\t1000\n", 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(establish_timeout_from(c.value), c.want) << (c.value ? *c.value : "unset");
  }
  ::unsetenv("CORVANE_SESSION_ESTABLISH_TIMEOUT_MS");
  EXPECT_EQ(session_establish_timeout(), 15s);
  ::setenv("CORVANE_SESSION_ESTABLISH_TIMEOUT_MS", "2000", 1);
  EXPECT_EQ(session_establish_timeout(), 2s);
  ::unsetenv("CORVANE_SESSION_ESTABLISH_TIMEOUT_MS");
}

}  // namespace
