// The direct probe against real listeners on 127.0.0.1: a WebSocket server,
// one that answers the upgrade with 404, a closed port and a listener that
// never answers; and the direct-first race run with the real probe.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/viewer_plane.h"
#include "corvane_testkit/ws_test_server.h"
#include "corvane_viewer_core/io/direct_race.h"
#include "corvane_viewer_core/io/lan.h"

namespace lan_probe_test {
namespace {
namespace net = boost::asio;
namespace lan = corvane_viewer_core::transport::lan;
namespace ep = corvane_viewer_core::endpoint_plan;
using corvane_testkit::WsTestServer;
using lan::ProbeOutcome;
using namespace std::chrono_literals;

// Drives one coroutine to its end on the calling thread. run() on the private io_context returns
// only once no work is left there, so the caller also waits for whatever the task has left
// pending, not just for its result. An exception thrown by the task comes out of future.get().
template <class T>
T run(net::awaitable<T> task) {
  net::io_context io;
  auto future = net::co_spawn(io, std::move(task), net::use_future);
  // This must come before get(): co_spawn only queues the coroutine, and with no other thread
  // serving the context, get() would block forever.
  io.run();
  return future.get();
}

ProbeOutcome probe(std::string url, std::chrono::nanoseconds timeout = ep::PER_URL_PROBE_TIMEOUT) {
  return run(lan::probe_lan_endpoint(std::move(url), timeout));
}

TEST(LanProbe, ListeningServerIsReachableAndSeesTheClose) {
  WsTestServer server;
  EXPECT_EQ(probe(server.url()), ProbeOutcome::Reachable);
  // The probe has already returned here, so these waits look for events that the server recorded
  // during it or still records shortly after.
  ASSERT_TRUE(server.wait_for(WsTestServer::Event::Kind::Accepted));
  const auto closed = server.wait_for(WsTestServer::Event::Kind::Closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, std::nullopt) << "a close frame without code";
}

// A refused connect and an HTTP answer other than the upgrade end in the same outcome, and both
// must name the URL and a non-empty error in the log.
TEST(LanProbe, RefusalsAndAnUpgradeAnsweredWith404Fail) {
  WsTestServer not_found(WsTestServer::Mode::NotFound);
  for (const std::string& url : {corvane_testkit::refused_ws_url(), not_found.url()}) {
    // A new capture for each pass keeps the line logged for the first URL from satisfying the
    // lookup for the second.
    corvane_testkit::LogCapture logs;
    EXPECT_EQ(probe(url), ProbeOutcome::Failed) << url;
    const auto line = logs.find("[CV-VIEW] direct probe failed");
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(*line->field("url"), url);
    EXPECT_FALSE(line->field("error")->empty());
  }
  corvane_testkit::LogCapture logs;
  // A URL with the http scheme must come back as an outcome too: an exception from the probe would
  // be rethrown by run() and fail the test.
  EXPECT_EQ(probe("http://127.0.0.1:1/ws"), ProbeOutcome::Failed);
}

// The connection is taken but the upgrade is never answered, so only the time-out can end this
// probe, and it has to be told apart from Failed.
TEST(LanProbe, SilentListenerTimesOut) {
  WsTestServer silent(WsTestServer::Mode::Silent);
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(probe(silent.url()), ProbeOutcome::TimedOut);
  const auto line = logs.find("[CV-VIEW] direct probe timed out");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("url"), silent.url());
  // probe() was called with its default time-out, which is logged in whole milliseconds.
  EXPECT_EQ(*line->field("timeout_ms"), "1500");
}

TEST(LanProbe, RaceWithTheRealProbeFollowsSlotOrder) {
  WsTestServer silent(WsTestServer::Mode::Silent);
  WsTestServer first(WsTestServer::Mode::Accept);
  WsTestServer not_found(WsTestServer::Mode::NotFound);
  WsTestServer second(WsTestServer::Mode::Accept);
  const std::vector<std::string> urls = {corvane_testkit::refused_ws_url(), silent.url(), first.url(), not_found.url(), second.url()};
  // Index 2 answers at once but waits for index 1, which times out; index 4
  // answered too but comes later in slot order.
  const auto result =
      run(ep::select_direct_index(urls, ep::PER_URL_PROBE_TIMEOUT, [](std::string url) -> net::awaitable<ProbeOutcome> {
        // The probe's own limit equals the one given to the race, so either of the two may end
        // slot 1; the expectations below hold in both cases.
        return lan::probe_lan_endpoint(std::move(url), ep::PER_URL_PROBE_TIMEOUT);
      }));
  EXPECT_EQ(result.winner, 2u);
  EXPECT_EQ(result.timed_out, std::vector<std::size_t>{1});
  // Guards the two index reads below. The exact size is left open because slot 3, answered with
  // 404, may be listed as well.
  ASSERT_GE(result.failed.size(), 2u);
  EXPECT_EQ(result.failed[0], 0u);
  // A slot that timed out counts as failed too, so index 1 stands in both lists.
  EXPECT_EQ(result.failed[1], 1u);
  // Neither the winner nor the later slot that could also answer may be reported as failed.
  for (std::size_t i : result.failed) {
    EXPECT_NE(i, 2u);
    EXPECT_NE(i, 4u);
  }

  // Every slot failing: no winner, each listed once.
  WsTestServer quiet(WsTestServer::Mode::Silent);
  const auto none = run(ep::select_direct_index({corvane_testkit::refused_ws_url(), quiet.url()}, ep::PER_URL_PROBE_TIMEOUT,
                                                [](std::string url) -> net::awaitable<ProbeOutcome> {
                                                  // The probe's 5 s is longer than the race's limit,
                                                  // so here the race itself has to give up on slot 1
                                                  // and record it as timed out.
                                                  return lan::probe_lan_endpoint(std::move(url), 5s);
                                                }));
  EXPECT_EQ(none.winner, std::nullopt);
  EXPECT_EQ(none.failed, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(none.timed_out, std::vector<std::size_t>{1}) << "the race's own timer overtook the probe";

  // The first slot answering wins at once.
  const auto quick = run(ep::select_direct_index({first.url(), second.url()}, ep::PER_URL_PROBE_TIMEOUT,
                                                 [](std::string url) -> net::awaitable<ProbeOutcome> {
                                                   return lan::probe_lan_endpoint(std::move(url), 1500ms);
                                                 }));
  // Slot 0 has no earlier slot to wait for.
  EXPECT_EQ(quick.winner, 0u);
}

// A cancelled probe ends at once, whatever its own time-out, and logs
// nothing; races whose loser is cancelled just as its own open ends, run on
// several threads, end with the winner every time (the cancellation once
// reached a freed signal and crashed the viewer).
TEST(LanProbe, CancellationEndsTheOpenAndMeetsAnOpenJustEnded) {
  WsTestServer silent(WsTestServer::Mode::Silent);
  {
    corvane_testkit::LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    const auto cancelled =
        run(ep::select_direct_index({silent.url()}, 300ms, [](std::string url) -> net::awaitable<ProbeOutcome> {
          // The race stops after 300 ms while the probe would go on for 60 s, so only cancellation
          // can end it early.
          return lan::probe_lan_endpoint(std::move(url), 60s);
        }));
    // run() returns only when its io_context has no work left, so a probe that ignored the
    // cancellation would stretch this to about 60 s. The bound of 30 s lies well between that and
    // the expected 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the cancelled probe waited for its own time-out";
    EXPECT_EQ(cancelled.timed_out, std::vector<std::size_t>{0});
    // Being cancelled is neither a time-out nor a failure of the probe, so neither of its two log
    // lines may appear.
    EXPECT_FALSE(logs.find("[CV-VIEW] direct probe timed out")) << logs.dump();
    EXPECT_FALSE(logs.find("[CV-VIEW] direct probe failed")) << logs.dump();
  }

  WsTestServer first(WsTestServer::Mode::Accept);
  WsTestServer second(WsTestServer::Mode::Accept);
  net::io_context io;
  // Between rounds the context has nothing to do; without the guard, run() would return on the
  // four threads and later rounds would never be served.
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  // With several threads on one context, the cancellation of the loser and the end of its open can
  // run at the same moment.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  int won = 0;
  // Both servers accept, so slot 1 is often finishing its open just as slot 0 wins. One round
  // seldom hits that overlap, hence the repetition.
  for (int round = 0; round < 300; ++round) {
    auto race = ep::select_direct_index({first.url(), second.url()}, ep::PER_URL_PROBE_TIMEOUT,
                                        [](std::string url) -> net::awaitable<ProbeOutcome> {
                                          return lan::probe_lan_endpoint(std::move(url), 1500ms);
                                        });
    // The test thread blocks here while the four threads do the work, so rounds follow one another
    // and never overlap.
    const auto result = net::co_spawn(io, std::move(race), net::use_future).get();
    if (result.winner) ++won;
  }
  // The guard has to go before the joins: while it is held, run() does not return and join() would
  // wait forever.
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 300);
}

}  // namespace
}  // namespace lan_probe_test
