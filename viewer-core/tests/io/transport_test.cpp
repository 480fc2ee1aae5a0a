// The transports' side of the inbound plane: the plane-full warning and its
// counters.
#include "corvane_viewer_core/io/transport.h"

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace transport_test {
namespace {
using namespace corvane_viewer_core::transport;

constexpr std::string_view kPlaneFull = "viewer plane full \u2014 dropping inbound data frames (1s summary)";

void reset_counters() {
  PLANE_DROP_WARNING.reset();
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

// A transport whose task throws still tells its consumer it is gone, after
// one panic line; one whose handle is gone stays quiet.
struct ThrowingTransport : TransportTask {
  ViewerInbound closed_notice(CloseCause cause) override { return ViewerInbound::LanClosed{std::move(cause)}; }
  void finish() override {
    plane = PlaneSender();
    ++finished;
  }
  int finished = 0;
};

boost::asio::awaitable<std::optional<CloseCause>> throws_midway() {
  throw std::runtime_error("reader blew up");
  co_return std::nullopt;
}

TEST(TransportTask, PanicLogsOneLineAndStillDeliversTheClosedNotice) {
  for (const bool handle_gone : {false, true}) {
    SCOPED_TRACE(handle_gone ? "handle gone" : "handle held");
    corvane_testkit::LogCapture logs;
    boost::asio::io_context io;
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto task = std::make_shared<ThrowingTransport>();
    task->plane = std::move(tx);
    task->aborted = handle_gone;
    spawn_transport(task, io.get_executor(), "test::transport", "LAN transport", throws_midway());
    io.run();

    const auto panics = logs.with_message("[PANIC] task panicked");
    ASSERT_EQ(panics.size(), 1u) << logs.dump();
    EXPECT_EQ(*panics[0].field("task"), "LAN transport");
    EXPECT_EQ(*panics[0].field("error"), "reader blew up");
    EXPECT_EQ(task->finished, 1);
    auto item = rx.try_recv();
    if (handle_gone) {
      EXPECT_FALSE(item);
      continue;
    }
    ASSERT_TRUE(item);
    const auto* closed = item->get_if<ViewerInbound::LanClosed>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->cause, CloseCause{CloseCause::StreamError{"task panicked: reader blew up"}});
    EXPECT_FALSE(rx.try_recv());  // the notice is the last item: the plane is closed
  }
}

}  // namespace
}  // namespace transport_test
