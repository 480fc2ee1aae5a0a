// The transports' side of the inbound plane: the plane-full warning and its
// counters.
#include "corvane_viewer_core/io/transport.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace {
using namespace corvane_viewer_core::transport;

constexpr std::string_view kPlaneFull = "viewer plane full \u2014 dropping inbound data frames (1s summary)";

void reset_counters() {
  PLANE_DROPS = 0;
  LAST_DROP_WARN_MS = 0;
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

}  // namespace
