// The LAN client against a real WebSocket server on 127.0.0.1: frames both
// ways, every way a connection ends, and the inbound plane's rules.
#include <gtest/gtest.h>

#include <thread>

#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/viewer_plane.h"
#include "corvane_testkit/ws_test_server.h"
#include "corvane_viewer_core/io/lan.h"

namespace lan_client_test {
namespace {
namespace net = boost::asio;
namespace vt = corvane_viewer_core::transport;
using corvane_testkit::WsTestServer;
using Kind = WsTestServer::Event::Kind;
using vt::CloseCause;
using vt::ViewerInbound;
using vt::lan::LanClient;
using namespace std::chrono_literals;

// Waits for a condition another thread makes true.
template <class F>
bool eventually(F&& done) {
  // Real time, because the client and the server run on their own threads. The deadline turns a
  // condition that never comes true into a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using corvane_testkit::next_item;

// Ties the shared helper to the LAN closed notice. Tests assert that a cause is present before
// reading it.
std::optional<CloseCause> closed_cause(const std::optional<ViewerInbound>& item) {
  return corvane_testkit::closed_cause<ViewerInbound::LanClosed>(item);
}

TEST(LanClient, FramesBothWaysTextIgnoredAndPeerClose) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
  // Set up before connecting, so that the line written at the close is captured.
  corvane_testkit::LogCapture logs;
  // The counter is global and keeps what earlier tests added, so only the difference is checked.
  const auto arrived_before = vt::ARRIVAL_BYTES.load();
  auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
  client.send({1, 2, 3});  // queued before the connection is open
  const auto accepted = server.wait_for(Kind::Accepted);
  ASSERT_TRUE(accepted);
  const auto got = server.wait_for(Kind::Binary);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  // Text goes first on the same ordered connection. If it were delivered, it would reach the plane
  // ahead of the binary frame.
  server.send_text(accepted->conn, "ignored");
  server.send_binary(accepted->conn, {9, 8, 7, 6});
  const auto frame = next_item(rx);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->get_if<ViewerInbound::LanFrame>()) << "the text message is not delivered";
  EXPECT_EQ(frame->get_if<ViewerInbound::LanFrame>()->bytes, (std::vector<std::uint8_t>{9, 8, 7, 6}));
  // A lower bound of the four binary bytes, which leaves open whether the ignored text is counted
  // too.
  EXPECT_GE(vt::ARRIVAL_BYTES.load() - arrived_before, 4u);

  server.close(accepted->conn, 1000, "bye");
  const auto cause = closed_cause(next_item(rx));
  ASSERT_TRUE(cause);
  EXPECT_EQ(*cause, CloseCause(CloseCause::PeerClose{1000, "bye"}));
  const auto line = logs.find("LAN transport closed");
  ASSERT_TRUE(line);
  // The log line carries the display form of the same cause that the notice delivered, with both
  // code and reason.
  EXPECT_EQ(*line->field("cause"), "peer close (code 1000: bye)");
  // The closed notice is the last item: the plane then reports closed.
  EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
  client.send({4});  // after the end: discarded, no failure
}

TEST(LanClient, ConnectFailuresAndTimeout) {
  corvane_testkit::IoThread rt;
  EXPECT_EQ(vt::lan::DEFAULT_CONNECT_TIMEOUT, 5s);
  WsTestServer not_found(WsTestServer::Mode::NotFound);
  // Two ways to fail before the connection opens: a refused address, and a server that answers but
  // does not accept the WebSocket. Both must end in ConnectFailed.
  for (const std::string& url : {corvane_testkit::refused_ws_url(), not_found.url()}) {
    // A new capture for each URL, so the line found below belongs to this attempt.
    corvane_testkit::LogCapture logs;
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    // The handle has to stay alive while the test waits, since dropping it ends the attempt
    // without a notice.
    auto client = LanClient::connect(rt.executor(), url, std::move(tx));
    const auto cause = closed_cause(next_item(rx));
    ASSERT_TRUE(cause) << url;
    ASSERT_TRUE(cause->is<CloseCause::ConnectFailed>()) << cause->display();
    EXPECT_FALSE(cause->get_if<CloseCause::ConnectFailed>()->text.empty());
    const auto line = logs.find("LAN connect failed");
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
    EXPECT_EQ(*line->field("url"), url);
    // The notice and the log line must carry the same error text, so either can be matched to the
    // other.
    EXPECT_EQ(*line->field("error"), cause->get_if<CloseCause::ConnectFailed>()->text);
  }

  // This server takes the connection but never completes the handshake, so only the client's own
  // timeout can end the attempt.
  WsTestServer silent(WsTestServer::Mode::Silent);
  corvane_testkit::LogCapture logs;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
  // 300 ms instead of the 5 s default keeps the test short. The same number must come back in the
  // notice and in timeout_ms.
  auto client = LanClient::connect_with_timeout(rt.executor(), silent.url(), std::move(tx), 300ms);
  const auto cause = closed_cause(next_item(rx));
  ASSERT_TRUE(cause);
  EXPECT_EQ(*cause, CloseCause(CloseCause::ConnectTimedOut{300}));
  const auto line = logs.find("LAN connect timed out \u2014 falling back (stale/firewall-dropped lan_url?)");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("timeout_ms"), "300");
  EXPECT_EQ(*line->field("url"), silent.url());
}

TEST(LanClient, StreamEndsAndOversizedMessages) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  {
    // Each block makes its own plane and client against the one server, so items from one case
    // cannot show up in the other.
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    server.drop(accepted->conn);
    const auto cause = closed_cause(next_item(rx));
    ASSERT_TRUE(cause);
    // A socket that goes away without a closing handshake can show up as an end of stream or as a
    // read error, so both are accepted.
    EXPECT_TRUE(cause->is<CloseCause::StreamEnded>() || cause->is<CloseCause::StreamError>()) << cause->display();
  }
  {
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    server.send_binary(accepted->conn, std::vector<std::uint8_t>(262144, 1));  // the largest accepted
    // One byte over the limit of 262144. This message is not delivered: it ends the connection,
    // and the closed notice is the next item on the plane.
    server.send_binary(accepted->conn, std::vector<std::uint8_t>(262145, 2));
    const auto first = next_item(rx);
    ASSERT_TRUE(first && first->get_if<ViewerInbound::LanFrame>());
    EXPECT_EQ(first->get_if<ViewerInbound::LanFrame>()->bytes.size(), 262144u);
    const auto cause = closed_cause(next_item(rx));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->is<CloseCause::StreamError>()) << cause->display();
  }
}

TEST(LanClient, FullPlaneDropsFramesButNoticesWait) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  // This state is global, so it is cleared to keep drops in earlier tests from affecting this one.
  vt::PLANE_DROP_WARNING.reset();
  // Room for one item only: the first frame fills the plane, and whatever arrives before it is
  // taken finds no room.
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(1);
  const auto arrived_before = vt::ARRIVAL_BYTES.load();
  auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
  const auto accepted = server.wait_for(Kind::Accepted);
  ASSERT_TRUE(accepted);
  // Each frame is five copies of its own index, so the bytes show which one survived, and three
  // frames add up to 15 arrived bytes.
  for (std::uint8_t i = 0; i < 3; ++i) server.send_binary(accepted->conn, {i, i, i, i, i});
  // All three are read (one queued, two dropped) before the consumer takes any.
  ASSERT_TRUE(eventually([&] { return vt::ARRIVAL_BYTES.load() - arrived_before >= 15; }));
  // Sent only after all 15 bytes were counted, so the close meets a plane that is still full.
  server.close(accepted->conn, 1001);
  // The client now waits for room for its notice: take the one queued
  // frame, then the notice.
  const auto first = next_item(rx);
  ASSERT_TRUE(first && first->get_if<ViewerInbound::LanFrame>());
  // Index 0 is the first frame sent: a full plane keeps what it has and drops the newcomers.
  EXPECT_EQ(first->get_if<ViewerInbound::LanFrame>()->bytes[0], 0);
  const auto cause = closed_cause(next_item(rx));
  ASSERT_TRUE(cause) << "the notice waited for room";
  // Without a reason the text is empty, and the display form then leaves out the colon and what
  // follows it.
  EXPECT_EQ(*cause, CloseCause(CloseCause::PeerClose{1001, ""}));
  EXPECT_EQ(cause->display(), "peer close (code 1001)");
  // Here the count is exact, because three binary frames of five bytes are all the server sent.
  EXPECT_EQ(vt::ARRIVAL_BYTES.load() - arrived_before, 15u) << "dropped frames still count as arrived";
}

TEST(LanClient, GoneConsumerAndDroppedHandleEndQuietly) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  {
    // The consumer goes: the next data frame ends the task without a notice.
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = LanClient::connect(rt.executor(), server.url(), std::move(tx));
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    // Closing the receiver alone does not end the connection. The client notices when it next
    // tries to deliver something, which is why a frame is sent after this.
    rx.close();
    server.send_binary(accepted->conn, {1});
    // The client handle is still held here, so it is the failed delivery that closed the
    // connection, not a dropped handle.
    EXPECT_TRUE(server.wait_for(Kind::Gone)) << "the client closed its end";
  }
  {
    // Dropping the handle while connecting puts nothing on the plane.
    WsTestServer silent(WsTestServer::Mode::Silent);
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    {
      auto client = LanClient::connect(rt.executor(), silent.url(), std::move(tx));
      // Waiting for the accept makes sure that the attempt is under way when the scope drops the
      // handle. The silent server keeps it in the handshake until then.
      ASSERT_TRUE(silent.wait_for(Kind::Accepted));
    }
    // Disconnected means that the sender is gone and the queue is empty. A notice put on the plane
    // would have been received first.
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
    // Both ends are checked: the server must see the socket go, and the plane must close without
    // an item, since the owner ended the connection itself.
    EXPECT_TRUE(server.wait_for(Kind::Gone));
    EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
  }
}

}  // namespace
}  // namespace lan_client_test
