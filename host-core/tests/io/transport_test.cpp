/*
 * Pins down how inbound frames and notices enter a bounded channel and how lost frames are
 * reported. Drops go through a limiter that takes its time as an argument, so the tests choose the
 * milliseconds and read the summaries back from captured logs. The channel test fills a queue of
 * one slot, then steps an io_context by hand to see whether a waiting send has finished. The
 * limiter outlives a single test, so its reset has to come before the first drop.
 */
#include "corvane_host_core/io/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane_testkit/log_capture.h"

namespace transport_test {
namespace {

namespace asio = boost::asio;
using namespace corvane_host_core::transport;

constexpr const char* kWarning = "control plane full — dropping inbound data frames (1s summary)";

// The warning's limiter is process-wide: every test that counts warnings
// starts from a quiet channel.
void reset_counters() { PLANE_DROP_WARNING.reset(); }

// One entry per captured warning, in log order, as text, because log fields are stored as strings.
std::vector<std::string> dropped_fields(const corvane_testkit::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.with_message(kWarning)) out.push_back(*r.field("dropped"));
  return out;
}

// One warning per second at most, counting every drop since the previous one.
TEST(NotePlaneDrop, WarnsOncePerSecondWithTheDropsSinceTheLastWarning) {
  reset_counters();
  corvane_testkit::LogCapture logs;
  const std::uint64_t t = 1'600'000'000'000;
  note_plane_drop_at(t);  // the first drop after a quiet period warns at once
  note_plane_drop_at(t + 500);
  // The drop at +500 is counted but adds no line, since the last warning is only 500 ms old.
  EXPECT_EQ(dropped_fields(logs), std::vector<std::string>{"1"});
  note_plane_drop_at(t + 999);
  note_plane_drop_at(t + 1000);
  // The second summary covers the drops at +500, +999 and +1000, which makes 3. The one that
  // triggers the warning is included, and a gap of exactly 1000 ms is enough.
  EXPECT_EQ(dropped_fields(logs), (std::vector<std::string>{"1", "3"}));
  const auto r = logs.find(kWarning);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(r->target, "corvane_host_core::transport");
}

TEST(NotePlaneDrop, RacingDropsInOneMillisecondWarnOnce) {
  reset_counters();
  corvane_testkit::LogCapture logs;
  constexpr std::uint64_t t = 1'650'000'000'000;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { note_plane_drop_at(t); });
  for (auto& th : threads) th.join();
  ASSERT_EQ(logs.count(kWarning), 1u);
  note_plane_drop_at(t + 1000);
  // The first summary and this one together count all nine drops.
  const auto fields = dropped_fields(logs);
  // How the nine drops split between the two lines depends on thread timing, so only their sum is
  // fixed.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(std::stoi(fields[0]) + std::stoi(fields[1]), 9);
}

TEST(SubtractDepth, StopsAtZero) {
  std::atomic<std::uint64_t> depth{10};
  EXPECT_EQ(subtract_depth(depth, 3), (std::pair<std::uint64_t, std::uint64_t>{10, 7}));
  // Returns the values before and after. Taking 100 from 7 gives 0, where plain unsigned
  // subtraction would wrap to a huge depth.
  EXPECT_EQ(subtract_depth(depth, 100), (std::pair<std::uint64_t, std::uint64_t>{7, 0}));
  EXPECT_EQ(depth.load(), 0u);
}

TEST(InboundRules, DataIsOfferedWithoutWaitingAndNoticesWaitForRoom) {
  reset_counters();
  corvane_testkit::LogCapture logs;
  auto [tx, rx] = corvane_core::channel::bounded<HostInbound>(1);
  EXPECT_EQ(offer_frame(tx, HostInbound::RelayFrame{{1}}), Offer::Queued);
  EXPECT_EQ(offer_frame(tx, HostInbound::RelayFrame{{2}}), Offer::Dropped);
  EXPECT_EQ(logs.count(kWarning), 1u);

  asio::io_context io;
  std::optional<bool> delivered;
  asio::co_spawn(io, [&tx = tx, &delivered]() -> asio::awaitable<void> {
    delivered = co_await send_notice(tx, HostInbound::RelayClosed{});
  }, asio::detached);
  // poll() runs what is ready and returns without blocking, so a suspended send shows up as an
  // empty result.
  io.poll();
  EXPECT_FALSE(delivered);  // waiting for room
  EXPECT_EQ(rx.try_recv().value(), HostInbound(HostInbound::RelayFrame{{1}}));
  io.poll();
  EXPECT_EQ(delivered, true);
  EXPECT_TRUE(rx.try_recv().value().is<HostInbound::RelayClosed>());

  { auto gone = std::move(rx); }
  EXPECT_EQ(offer_frame(tx, HostInbound::RelayFrame{{3}}), Offer::Closed);
  delivered.reset();
  asio::co_spawn(io, [&tx = tx, &delivered]() -> asio::awaitable<void> {
    delivered = co_await send_notice(tx, HostInbound::RelayUp{});
  }, asio::detached);
  // The context stops once the first coroutine has finished and no work is left. Without restart()
  // the next poll() would return at once and the second notice would never run.
  io.restart();
  io.poll();
  // With the receiver destroyed the notice ends with false instead of waiting for room that cannot
  // come.
  EXPECT_EQ(delivered, false);
}

}  // namespace
}  // namespace transport_test
