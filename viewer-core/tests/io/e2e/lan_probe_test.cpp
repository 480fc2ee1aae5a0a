// The direct probe against real listeners on 127.0.0.1: a WebSocket server,
// one that answers the upgrade with 404, a closed port and a listener that
// never answers; and the direct-first race run with the real probe.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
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

template <class T>
T run(net::awaitable<T> task) {
  net::io_context io;
  auto future = net::co_spawn(io, std::move(task), net::use_future);
  io.run();
  return future.get();
}

ProbeOutcome probe(std::string url, std::chrono::nanoseconds timeout = ep::PER_URL_PROBE_TIMEOUT) {
  return run(lan::probe_lan_endpoint(std::move(url), timeout));
}

TEST(LanProbe, ListeningServerIsReachableAndSeesTheClose) {
  WsTestServer server;
  EXPECT_EQ(probe(server.url()), ProbeOutcome::Reachable);
  ASSERT_TRUE(server.wait_for(WsTestServer::Event::Kind::Accepted));
  const auto closed = server.wait_for(WsTestServer::Event::Kind::Closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, std::nullopt) << "a close frame without code";
}

TEST(LanProbe, RefusalsAndAnUpgradeAnsweredWith404Fail) {
  WsTestServer not_found(WsTestServer::Mode::NotFound);
  for (const std::string& url : {corvane_testkit::refused_ws_url(), not_found.url()}) {
    corvane_testkit::LogCapture logs;
    EXPECT_EQ(probe(url), ProbeOutcome::Failed) << url;
    const auto line = logs.find("[CV-VIEW] direct probe failed");
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(*line->field("url"), url);
    EXPECT_FALSE(line->field("error")->empty());
  }
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(probe("http://127.0.0.1:1/ws"), ProbeOutcome::Failed);
}

TEST(LanProbe, SilentListenerTimesOut) {
  WsTestServer silent(WsTestServer::Mode::Silent);
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(probe(silent.url()), ProbeOutcome::TimedOut);
  const auto line = logs.find("[CV-VIEW] direct probe timed out");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("url"), silent.url());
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
        return lan::probe_lan_endpoint(std::move(url), ep::PER_URL_PROBE_TIMEOUT);
      }));
  EXPECT_EQ(result.winner, 2u);
  EXPECT_EQ(result.timed_out, std::vector<std::size_t>{1});
  ASSERT_GE(result.failed.size(), 2u);
  EXPECT_EQ(result.failed[0], 0u);
  EXPECT_EQ(result.failed[1], 1u);
  for (std::size_t i : result.failed) {
    EXPECT_NE(i, 2u);
    EXPECT_NE(i, 4u);
  }

  // Every slot failing: no winner, each listed once.
  WsTestServer quiet(WsTestServer::Mode::Silent);
  const auto none = run(ep::select_direct_index({corvane_testkit::refused_ws_url(), quiet.url()}, ep::PER_URL_PROBE_TIMEOUT,
                                                [](std::string url) -> net::awaitable<ProbeOutcome> {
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
  EXPECT_EQ(quick.winner, 0u);
}

}  // namespace
}  // namespace lan_probe_test
