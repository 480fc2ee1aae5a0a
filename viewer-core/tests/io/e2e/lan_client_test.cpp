// The LAN client against a real WebSocket server on 127.0.0.1: frames both
// ways, every way a connection ends, and the inbound plane's rules.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/ws_test_server.h"
#include "corvane_viewer_core/io/lan.h"

namespace corvane_viewer_core::transport {
inline void PrintTo(const CloseCause& cause, std::ostream* os) { *os << cause.display(); }
}  // namespace corvane_viewer_core::transport

namespace {
namespace net = boost::asio;
namespace vt = corvane_viewer_core::transport;
using corvane_testkit::WsTestServer;
using Kind = WsTestServer::Event::Kind;
using vt::CloseCause;
using vt::ViewerInbound;
using vt::lan::LanClient;
using namespace std::chrono_literals;

// An io_context on a thread of its own for the clients.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  net::any_io_executor executor() { return io_.get_executor(); }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

std::string refused_url() {
  net::io_context io;
  net::ip::tcp::acceptor a(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

// Waits for a condition another thread makes true.
template <class F>
bool eventually(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::optional<ViewerInbound> next(vt::PlaneReceiver& rx, std::chrono::milliseconds timeout = 10s) {
  auto item = rx.recv_timeout(timeout);
  if (!item) return std::nullopt;
  return std::move(*item);
}

std::optional<CloseCause> closed_cause(const std::optional<ViewerInbound>& item) {
  if (!item) return std::nullopt;
  if (const auto* c = item->get_if<ViewerInbound::LanClosed>()) return c->cause;
  return std::nullopt;
}

TEST(LanClient, FramesBothWaysTextIgnoredAndPeerClose) {
  Runtime rt;
  WsTestServer server;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
  corvane_testkit::LogCapture logs;
  const auto arrived_before = vt::ARRIVAL_BYTES.load();
  auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
  client.send({1, 2, 3});  // queued before the connection is open
  const auto accepted = server.wait_for(Kind::Accepted);
  ASSERT_TRUE(accepted);
  const auto got = server.wait_for(Kind::Binary);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  server.send_text(accepted->conn, "ignored");
  server.send_binary(accepted->conn, {9, 8, 7, 6});
  const auto frame = next(rx);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->get_if<ViewerInbound::LanFrame>()) << "the text message is not delivered";
  EXPECT_EQ(frame->get_if<ViewerInbound::LanFrame>()->bytes, (std::vector<std::uint8_t>{9, 8, 7, 6}));
  EXPECT_GE(vt::ARRIVAL_BYTES.load() - arrived_before, 4u);

  server.close(accepted->conn, 1000, "bye");
  const auto cause = closed_cause(next(rx));
  ASSERT_TRUE(cause);
  EXPECT_EQ(*cause, CloseCause(CloseCause::PeerClose{1000, "bye"}));
  const auto line = logs.find("LAN transport closed");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("cause"), "peer close (code 1000: bye)");
  // The closed notice is the last item: the plane then reports closed.
  EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
  client.send({4});  // after the end: discarded, no failure
}

TEST(LanClient, ConnectFailuresAndTimeout) {
  Runtime rt;
  EXPECT_EQ(vt::lan::DEFAULT_CONNECT_TIMEOUT, 5s);
  WsTestServer not_found(WsTestServer::Mode::NotFound);
  for (const std::string& url : {refused_url(), not_found.url()}) {
    corvane_testkit::LogCapture logs;
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = LanClient::connect(rt.executor(), url, std::move(tx));
    const auto cause = closed_cause(next(rx));
    ASSERT_TRUE(cause) << url;
    ASSERT_TRUE(cause->is<CloseCause::ConnectFailed>()) << cause->display();
    EXPECT_FALSE(cause->get_if<CloseCause::ConnectFailed>()->text.empty());
    const auto line = logs.find("LAN connect failed");
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
    EXPECT_EQ(*line->field("url"), url);
    EXPECT_EQ(*line->field("error"), cause->get_if<CloseCause::ConnectFailed>()->text);
  }

  WsTestServer silent(WsTestServer::Mode::Silent);
  corvane_testkit::LogCapture logs;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
  auto client = LanClient::connect_with_timeout(rt.executor(), silent.url(), std::move(tx), 300ms);
  const auto cause = closed_cause(next(rx));
  ASSERT_TRUE(cause);
  EXPECT_EQ(*cause, CloseCause(CloseCause::ConnectTimedOut{300}));
  const auto line = logs.find("LAN connect timed out \u2014 falling back (stale/firewall-dropped lan_url?)");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("timeout_ms"), "300");
  EXPECT_EQ(*line->field("url"), silent.url());
}

TEST(LanClient, StreamEndsAndOversizedMessages) {
  Runtime rt;
  WsTestServer server;
  {
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    server.drop(accepted->conn);
    const auto cause = closed_cause(next(rx));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->is<CloseCause::StreamEnded>() || cause->is<CloseCause::StreamError>()) << cause->display();
  }
  {
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    server.send_binary(accepted->conn, std::vector<std::uint8_t>(262144, 1));  // the largest accepted
    server.send_binary(accepted->conn, std::vector<std::uint8_t>(262145, 2));
    const auto first = next(rx);
    ASSERT_TRUE(first && first->get_if<ViewerInbound::LanFrame>());
    EXPECT_EQ(first->get_if<ViewerInbound::LanFrame>()->bytes.size(), 262144u);
    const auto cause = closed_cause(next(rx));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->is<CloseCause::StreamError>()) << cause->display();
  }
}

TEST(LanClient, FullPlaneDropsFramesButNoticesWait) {
  Runtime rt;
  WsTestServer server;
  vt::PLANE_DROP_WARNING.reset();
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(1);
  const auto arrived_before = vt::ARRIVAL_BYTES.load();
  auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
  const auto accepted = server.wait_for(Kind::Accepted);
  ASSERT_TRUE(accepted);
  for (std::uint8_t i = 0; i < 3; ++i) server.send_binary(accepted->conn, {i, i, i, i, i});
  // All three are read (one queued, two dropped) before the consumer takes any.
  ASSERT_TRUE(eventually([&] { return vt::ARRIVAL_BYTES.load() - arrived_before >= 15; }));
  server.close(accepted->conn, 1001);
  // The client now waits for room for its notice: take the one queued
  // frame, then the notice.
  const auto first = next(rx);
  ASSERT_TRUE(first && first->get_if<ViewerInbound::LanFrame>());
  EXPECT_EQ(first->get_if<ViewerInbound::LanFrame>()->bytes[0], 0);
  const auto cause = closed_cause(next(rx));
  ASSERT_TRUE(cause) << "the notice waited for room";
  EXPECT_EQ(*cause, CloseCause(CloseCause::PeerClose{1001, ""}));
  EXPECT_EQ(cause->display(), "peer close (code 1001)");
  EXPECT_EQ(vt::ARRIVAL_BYTES.load() - arrived_before, 15u) << "dropped frames still count as arrived";
}

TEST(LanClient, GoneConsumerAndDroppedHandleEndQuietly) {
  Runtime rt;
  WsTestServer server;
  {
    // The consumer goes: the next data frame ends the task without a notice.
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    rx.close();
    server.send_binary(accepted->conn, {1});
    EXPECT_TRUE(server.wait_for(Kind::Gone)) << "the client closed its end";
  }
  {
    // Dropping the handle while connecting puts nothing on the plane.
    WsTestServer silent(WsTestServer::Mode::Silent);
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    {
      auto client = LanClient::connect(rt.executor(), silent.url(), std::move(tx));
      ASSERT_TRUE(silent.wait_for(Kind::Accepted));
    }
    EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
  }
  {
    // Dropping an open connection's handle: the server sees the socket go
    // without a close frame, and nothing reaches the plane.
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    {
      auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
      ASSERT_TRUE(server.wait_for(Kind::Accepted));
    }
    EXPECT_TRUE(server.wait_for(Kind::Gone));
    EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
  }
}

}  // namespace
