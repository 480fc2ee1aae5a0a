// The WebSocket client against real sockets: Nagle off when asked, and one
// deadline over connect, TLS and upgrade against a listener that accepts
// and never answers.
#include "corvane_core/io/ws_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvane_testkit/test_relay.h"

namespace ws_conn_test {
namespace {

namespace net = boost::asio;
namespace ws = corvane_core::ws;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// Asks the kernel rather than the connection object, so the test sees what the socket really has.
// Zero means Nagle is still on; -1 means the query itself failed.
int no_delay_of(int fd) {
  int on = -1;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
  return on;
}

// Drives one coroutine to its end on the calling thread, then returns its result or rethrows what
// it threw. The restart is needed because an io_context that has run out of work stays stopped,
// and a second run would return at once; some tests use one context for several calls.
template <class T>
T run(net::io_context& io, net::awaitable<T> op) {
  auto future = net::co_spawn(io, std::move(op), net::use_future);
  io.restart();
  io.run();
  return future.get();
}

TEST(WsConn, NoDelayIsSetOnlyWhenAsked) {
  corvane_testkit::TestRelay relay;
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "no_delay" : "library default");
    net::io_context io;
    auto conn = std::make_shared<ws::WsConn>(io.get_executor());
    ws::Options options;
    options.no_delay = asked;
    const auto opened = run(io, conn->open(relay.ws_url(), options, 5s));
    ASSERT_EQ(opened.kind, ws::OpenOutcome::Kind::Opened) << opened.error;
    EXPECT_EQ(no_delay_of(conn->native_handle()) != 0, asked);
    conn->abort();
  }
}

TEST(WsConn, StalledUpgradeEndsAtTheDeadline) {
  net::io_context io;
  // Accepts (the kernel completes the handshake) and never says a word.
  tcp::acceptor silent(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const auto port = silent.local_endpoint().port();
  // With `ws` the client stalls waiting for the upgrade answer, with `wss` already in the TLS
  // handshake, so the same deadline is tested over both steps.
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto conn = std::make_shared<ws::WsConn>(io.get_executor());
    const auto started = std::chrono::steady_clock::now();
    const auto opened =
        run(io, conn->open(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/ws", {}, 300ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(opened.kind, ws::OpenOutcome::Kind::TimedOut);
    // The lower bound shows that the attempt used its full 300 ms; the wide upper bound leaves
    // room for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_LT(conn->native_handle(), 0) << "the socket is closed at the deadline";
  }
}

TEST(WsConn, FailuresNameTheirStep) {
  net::io_context io;
  // Binding to port 0 and closing again yields a port that was free a moment ago, so connecting to
  // it should be refused.
  tcp::acceptor closed(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto conn = std::make_shared<ws::WsConn>(io.get_executor());
  const auto refused = run(io, conn->open("ws://127.0.0.1:" + std::to_string(port) + "/ws", {}, 5s));
  EXPECT_EQ(refused.kind, ws::OpenOutcome::Kind::Failed);
  EXPECT_EQ(refused.step, ws::Step::Connect);
  const auto not_url = run(io, std::make_shared<ws::WsConn>(io.get_executor())->open("http://x/", {}, 5s));
  EXPECT_EQ(not_url.kind, ws::OpenOutcome::Kind::Failed);
  EXPECT_EQ(not_url.step, ws::Step::Url);
  EXPECT_EQ(not_url.error, "not a ws:// or wss:// URL");
}

}  // namespace
}  // namespace ws_conn_test
