// Every way a session ends, silence reaping and the periodic direct paths.
#include <gtest/gtest.h>

#include <functional>

#include "driver_fixture.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;
using corvane_host_core::control::build_session_end;
using corvane_testkit::LogCapture;
using corvane_testkit::ViewerClientInfo;

class SessionEnd : public DriverTest {};

TEST_F(SessionEnd, LanSilenceReapsAfterMoreThanFifteenSeconds) {
  LogCapture logs;
  const std::string sid = establish_lan(1, viewer);
  // The handshake is over but any phase counts on LAN; 15 s exactly survives.
  clock.advance(15s);
  EXPECT_TRUE(driver.tick(clock.now()).empty());
  clock.advance(1ns);
  EXPECT_EQ(driver.tick(clock.now()), (Actions{Action::Send{Source::lan(1), build_session_end(sid, true)},
                                               Action::SessionEnded{sid, false, false}}));
  EXPECT_EQ(*logs.find("[CV-SESSEND] session end decided")->field("reason"), "inbound_timeout_reap");
  EXPECT_TRUE(driver.tick(clock.now()).empty());
}

TEST_F(SessionEnd, LanSilenceCountsDuringTheHandshakeToo) {
  const std::string sid = open_lan(1, viewer);
  clock.advance(15s + 1ns);
  EXPECT_EQ(driver.tick(clock.now()).size(), 2u);
  EXPECT_FALSE(driver.has_session());
}

TEST_F(SessionEnd, OnlyFramesFromTheSessionsRouteKeepItAlive) {
  const std::string sid = establish_lan(1, viewer);
  // Frames of another connection do not refresh the session's clock ...
  clock.advance(10s);
  feed(Source::lan(2), plain(mt::HEARTBEAT, {}));
  feed(Source::lan(2), raw(200, {}));
  clock.advance(5s + 1ns);
  EXPECT_EQ(driver.tick(clock.now()).size(), 2u);

  // ... its own frames do, even of a type nobody handles, and malformed ones do not.
  const std::string sid2 = establish_lan(3, viewer);
  clock.advance(10s);
  feed(Source::lan(3), raw(200, {}));
  clock.advance(10s);
  EXPECT_TRUE(driver.tick(clock.now()).empty());
  EXPECT_EQ(driver.streaming_session_id(), sid2);
  feed(Source::lan(3), Bytes{7, 0, 0, 0, 0, 0, 0});  // 7 bytes: dropped before anything else
  clock.advance(5s + 1ns);
  EXPECT_EQ(driver.tick(clock.now()).size(), 2u);
}

TEST_F(SessionEnd, RelayIsReapedAfterSixtySecondsOnlyOnceEstablished) {
  feed(Source::relay(), plain(mt::SESSION_READY, {Value::str("rs-1"), Value::str("viewer-1")}));
  clock.advance(10min);
  EXPECT_TRUE(driver.tick(clock.now()).empty());
  EXPECT_TRUE(driver.has_session());
  const Actions a = handshake(Source::relay(), viewer, "rs-1");
  ASSERT_FALSE(a.empty());
  clock.advance(50s);
  // Every relay frame refreshes a relayed session, also relay notices.
  feed(Source::relay(), plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str("busy")}));
  clock.advance(60s);
  EXPECT_TRUE(driver.tick(clock.now()).empty());
  clock.advance(1s);
  EXPECT_EQ(driver.tick(clock.now()), (Actions{Action::Send{Source::relay(), build_session_end("rs-1", false)},
                                               Action::SessionEnded{"rs-1", false, false}}));
}

TEST_F(SessionEnd, DirectPathsFollowTheFirstClientInfoEveryFifteenSeconds) {
  const std::string sid = establish_lan(1, viewer);
  ViewerClientInfo info;
  info.session_id = sid;
  info.wants_direct_paths = true;
  Actions a = client_info(Source::lan(1), info);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), Action(Action::SendHostDirectPaths{}));
  // A second CLIENT_INFO does not repeat it.
  a = client_info(Source::lan(1), info);
  EXPECT_FALSE(a.back().is<Action::SendHostDirectPaths>());

  // The first tick schedules, the tick 15 s later sends, then every 15 s at tick granularity.
  EXPECT_TRUE(driver.tick(clock.now()).empty());
  const struct {
    std::chrono::seconds step;
    bool sends;
  } ticks[] = {{5s, false}, {5s, false}, {5s, true}, {5s, false}, {5s, false}, {5s, true}, {14s, false}, {1s, true}};
  for (const auto& t : ticks) {
    clock.advance(t.step);
    feed(Source::lan(1), plain(mt::HEARTBEAT, {}));  // keep the session alive
    const Actions got = driver.tick(clock.now());
    EXPECT_EQ(got, t.sends ? Actions{Action::SendHostDirectPaths{}} : Actions{});
  }
}

TEST_F(SessionEnd, DirectPathsNeedTheViewersRequest) {
  const std::string sid = establish_lan(1, viewer);
  ViewerClientInfo info;
  info.session_id = sid;
  client_info(Source::lan(1), info);
  for (int i = 0; i < 5; ++i) {
    clock.advance(5s);
    feed(Source::lan(1), plain(mt::HEARTBEAT, {}));
    EXPECT_TRUE(driver.tick(clock.now()).empty());
  }
}

TEST_F(SessionEnd, TransportClosures) {
  // A connection that only authenticated: nothing, but its authentication is gone.
  feed(Source::lan(5), viewer.auth_request());
  EXPECT_TRUE(driver.lan_closed(5).empty());
  EXPECT_EQ(driver.lan_client(5), std::nullopt);
  EXPECT_TRUE(feed(Source::lan(5), viewer.session_request("host-1")).empty());

  // The session's connection: SessionEnded, no SESSION_END.
  const std::string sid = establish_lan(6, viewer, true);
  EXPECT_TRUE(driver.lan_closed(7).empty());
  EXPECT_TRUE(driver.relay_closed().empty());  // relay closing during a LAN session
  EXPECT_TRUE(driver.has_session());
  EXPECT_EQ(driver.lan_closed(6), (Actions{Action::SessionEnded{sid, false, true}}));
  EXPECT_FALSE(driver.has_session());
}

TEST_F(SessionEnd, OperatorAndUnpairEndings) {
  LogCapture logs;
  // No session: nothing and no log line.
  EXPECT_TRUE(driver.fail_active_session("screen capture died").empty());
  EXPECT_FALSE(logs.contains("ending the session — the host can no longer serve it"));
  EXPECT_TRUE(driver.end_session_for_client("viewer-1").empty());
  EXPECT_TRUE(driver.end_active_session().empty());

  struct Case {
    const char* reason;
    std::function<Actions()> end;
  } cases[] = {
      {"fail_active_session",
       [&] { return driver.fail_active_session("screen capture died after a successful start and did not recover"); }},
      {"unpair_teardown", [&] { return driver.end_session_for_client("viewer-1"); }},
      {"operator_pause_end_active_session", [&] { return driver.end_active_session(); }},
  };
  std::uint64_t conn = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string sid = establish_lan(++conn, viewer);
    EXPECT_TRUE(driver.end_session_for_client("viewer-2").empty());  // another client: untouched
    logs.clear();
    // Always the one-element SESSION_END, even on LAN.
    EXPECT_EQ(c.end(), (Actions{Action::Send{Source::lan(conn), build_session_end(sid, false)},
                                Action::SessionEnded{sid, false, false}}));
    EXPECT_EQ(*logs.find("[CV-SESSEND] session end decided")->field("reason"), c.reason);
  }
}

TEST_F(SessionEnd, FailActiveSessionLogsTheCallersReason) {
  LogCapture logs;
  const std::string sid = establish_lan(1, viewer);
  driver.fail_active_session("screen capture died");
  const auto line = logs.find("ending the session — the host can no longer serve it");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, corvane_core::logging::Level::Error);
  EXPECT_EQ(*line->field("session_id"), sid);
  EXPECT_EQ(*line->field("reason"), "screen capture died");
}

TEST_F(SessionEnd, EndActiveSessionForgetsEveryAuthentication) {
  feed(Source::lan(1), viewer.auth_request());
  feed(Source::lan(2), viewer.auth_request());
  driver.end_active_session();
  EXPECT_EQ(driver.lan_client(1), std::nullopt);
  EXPECT_EQ(driver.lan_client(2), std::nullopt);
  // lan_closed keeps the others.
  feed(Source::lan(1), viewer.auth_request());
  feed(Source::lan(2), viewer.auth_request());
  driver.lan_closed(1);
  EXPECT_EQ(driver.lan_client(2), "viewer-1");
}

TEST_F(SessionEnd, PlainSessionEndOnlyFromTheSessionsOwnRoute) {
  const std::string sid = establish_lan(1, viewer);
  EXPECT_TRUE(feed(Source::lan(2), corvane_testkit::ViewerPeer::session_end(sid)).empty());
  EXPECT_TRUE(feed(Source::relay(), corvane_testkit::ViewerPeer::session_end(sid)).empty());
  EXPECT_TRUE(driver.has_session());
  // Its body is not read.
  EXPECT_EQ(feed(Source::lan(1), raw(mt::SESSION_END, Bytes{0xc1})),
            (Actions{Action::SessionEnded{sid, false, false}}));
}

}  // namespace
}  // namespace driver_test
