// The relay client against real WebSocket servers on 127.0.0.1: candidate
// dialing, RelayUp first, frames both ways, and the graceful close with and
// without an answer.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/viewer_plane.h"
#include "corvane_testkit/ws_test_server.h"
#include "corvane_viewer_core/io/relay.h"

namespace relay_client_test {
namespace {
namespace net = boost::asio;
namespace vt = corvane_viewer_core::transport;
using corvane_testkit::WsTestServer;
using Kind = WsTestServer::Event::Kind;
using vt::CloseCause;
using vt::ViewerInbound;
using vt::relay::RelayClient;
using namespace std::chrono_literals;

using corvane_testkit::next_item;

// Runs `close` of a client on the runtime's thread and waits for it.
void close_on(corvane_testkit::IoThread& rt, RelayClient& client) {
  // The calling thread blocks until the coroutine is done, so this must not be called on the
  // runtime's own thread, which would then wait for work that only it can run.
  net::co_spawn(rt.context(), client.close(), net::use_future).get();
}

// Fixes the testkit's template to RelayClosed, so that a test can compare the cause of a received
// item in one expression.
std::optional<CloseCause> closed_cause(const std::optional<ViewerInbound>& item) {
  return corvane_testkit::closed_cause<ViewerInbound::RelayClosed>(item);
}

// An empty list and a list of blanks must end alike, since blanks are trimmed away before dialing.
TEST(RelayClient, NoCandidatesFailsWithoutDialing) {
  // Declared first and so destroyed last: the runtime outlives the channel and the client that use
  // it.
  corvane_testkit::IoThread rt;
  for (const std::vector<std::string>& list : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = RelayClient::connect_candidates(rt.executor(), list, std::move(tx));
    // The failure arrives as an item on the channel; connect_candidates itself still hands back a
    // client.
    EXPECT_EQ(closed_cause(next_item(rx)), CloseCause(CloseCause::ConnectFailed{"no configured relay candidates"}));
  }
}

// ws:// to a host that is not loopback would carry the relay's tokens in the
// clear: such a candidate is never dialled, and a loopback one still is.
TEST(RelayClient, CleartextCandidateOffLoopbackIsRefusedWithoutDialing) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  corvane_testkit::LogCapture logs;
  {
    // This client has a channel and scope of its own, so that nothing it sends can be taken for an
    // item of the second client below.
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
    auto client = RelayClient::connect_candidates(rt.executor(), {"ws://192.0.2.1:9/ws"}, std::move(tx));
    const auto cause = closed_cause(next_item(rx));
    ASSERT_TRUE(cause && cause->is<CloseCause::ConnectFailed>());
    // The full text is compared because it has to name the refused URL, in quotes, along with the
    // rule it broke.
    EXPECT_EQ(cause->get_if<CloseCause::ConnectFailed>()->text,
              "Insecure relay URL refused (ws:// and http:// are allowed only to a loopback address; use wss:// or "
              "https://): \"ws://192.0.2.1:9/ws\"");
    EXPECT_TRUE(logs.contains("relay address refused")) << logs.dump();
  }
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
  // The same refused address now stands before a loopback server. RelayUp as the very first item
  // shows that a refused candidate is skipped without a RelayClosed of its own.
  auto client = RelayClient::connect_candidates(rt.executor(), {"ws://192.0.2.1:9/ws", server.url()}, std::move(tx));
  const auto up = next_item(rx);
  ASSERT_TRUE(up && up->is<ViewerInbound::RelayUp>());
}

TEST(RelayClient, SilentThenRefusingCandidateGivesTheLastError) {
  corvane_testkit::IoThread rt;
  WsTestServer silent(WsTestServer::Mode::Silent);
  const std::string refused = corvane_testkit::refused_ws_url();
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(4);
  auto client = RelayClient::connect_candidates(rt.executor(), {silent.url(), refused}, std::move(tx));
  // The silent candidate has to run into its dial deadline before the second one is tried, so this
  // wait is given 20 s.
  const auto cause = closed_cause(next_item(rx, 20s));
  ASSERT_TRUE(cause);
  ASSERT_TRUE(cause->is<CloseCause::ConnectFailed>()) << cause->display();
  // The wording of a refused connect is not pinned. The deadline text would mean that the first
  // candidate's error was kept, and the other that the list was taken for empty.
  EXPECT_NE(cause->get_if<CloseCause::ConnectFailed>()->text, "relay dial deadline exceeded");
  EXPECT_NE(cause->get_if<CloseCause::ConnectFailed>()->text, "no configured relay candidates");
}

TEST(RelayClient, UpFirstThenFramesAndAPeerCloseUnasked) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  corvane_testkit::LogCapture logs;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
  // A refused first candidate is passed over.
  auto client = RelayClient::connect_candidates(rt.executor(), {corvane_testkit::refused_ws_url(), server.url()}, std::move(tx));
  // Sent before the test has seen RelayUp: a frame handed over while the client is still dialing
  // must be kept and delivered once the connection is up.
  client.send({5, 6});
  const auto up = next_item(rx);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->is<ViewerInbound::RelayUp>());
  const auto accepted = server.wait_for(Kind::Accepted);
  ASSERT_TRUE(accepted);
  const auto got = server.wait_for(Kind::Binary);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (std::vector<std::uint8_t>{5, 6}));
  // The text message goes out ahead of the binary one, yet the next item must be the 8-byte frame,
  // so text never reaches the channel.
  server.send_text(accepted->conn, "ignored");
  server.send_binary(accepted->conn, {1, 2, 3, 4, 5, 6, 7, 8});
  const auto frame = next_item(rx);
  ASSERT_TRUE(frame && frame->get_if<ViewerInbound::RelayFrame>());
  EXPECT_EQ(frame->get_if<ViewerInbound::RelayFrame>()->bytes.size(), 8u);

  server.close(accepted->conn, 4000, "maintenance");
  // The peer's code and reason must pass through unchanged.
  EXPECT_EQ(closed_cause(next_item(rx)), CloseCause(CloseCause::PeerClose{4000, "maintenance"}));
  const auto line = logs.find("relay transport closed");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Info);
  EXPECT_EQ(*line->field("cause"), "peer close (code 4000: maintenance)");
  // Disconnected, not Timeout: after RelayClosed the client lets go of its sender, so the receiver
  // can tell that nothing more will come.
  EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
  // close on an ended task returns at once.
  close_on(rt, client);
}

// Three endings of a local close: the peer echoes the close frame, stays silent, or drops the
// socket. They share one server, but each has its own client and channel.
TEST(RelayClient, GracefulCloseAnsweredOrNot) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  {
    corvane_testkit::LogCapture logs;
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
    auto client = RelayClient::connect(rt.executor(), server.url(), std::move(tx));
    ASSERT_TRUE(next_item(rx)->is<ViewerInbound::RelayUp>());
    ASSERT_TRUE(server.wait_for(Kind::Accepted));
    close_on(rt, client);  // the server answers the close frame
    const auto closed = server.wait_for(Kind::Closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, std::nullopt) << "a close frame without code or reason";
    // Although this side began the close, the cause is PeerClose, because the peer's close frame
    // is what ended the connection. ClosedByUs is kept for the case without an echo, in the last
    // block.
    const auto cause = closed_cause(next_item(rx));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->is<CloseCause::PeerClose>()) << cause->display();  // the echo of the server's layer
    const auto line = logs.find("relay transport closed (local close)");
    ASSERT_TRUE(line) << logs.dump();
    // A close that was asked for is logged at Debug, while the unasked one in the test above is
    // logged at Info.
    EXPECT_EQ(line->level, corvane_core::logging::Level::Debug);
    EXPECT_EQ(*line->field("peer_echoed"), "true");
  }
  {
    // No answer, socket kept open: close returns after its grace and
    // nothing more reaches the plane.
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
    auto client = RelayClient::connect(rt.executor(), server.url(), std::move(tx));
    ASSERT_TRUE(next_item(rx)->is<ViewerInbound::RelayUp>());
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    // Has to come before the close: a server still reading would see the close frame and answer
    // it.
    server.pause_reading(accepted->conn);
    close_on(rt, client);
    EXPECT_TRUE(client.finished());
    // In this ending there is no RelayClosed at all; the first thing after RelayUp is the end of
    // the channel.
    EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
  }
  {
    // The relay drops the socket after our close frame without answering.
    auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
    auto client = RelayClient::connect(rt.executor(), server.url(), std::move(tx));
    ASSERT_TRUE(next_item(rx)->is<ViewerInbound::RelayUp>());
    const auto accepted = server.wait_for(Kind::Accepted);
    ASSERT_TRUE(accepted);
    // Set up before the close is sent, so that the server's reaction to the frame is already
    // decided when it arrives.
    server.drop_on_close_frame(accepted->conn);
    corvane_testkit::LogCapture logs;
    close_on(rt, client);
    const auto cause = closed_cause(next_item(rx));
    ASSERT_TRUE(cause);
    // The socket ended without a close frame from the peer, so the cause names this side and the
    // log says peer_echoed is false. In contrast to the silent peer above, the plane is still
    // told.
    EXPECT_TRUE(cause->is<CloseCause::ClosedByUs>()) << cause->display();
    const auto line = logs.find("relay transport closed (local close)");
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(*line->field("peer_echoed"), "false");
  }
}

TEST(RelayClient, CloseBehindABurstOfFramesStillEndsWithTheEcho) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
  auto client = RelayClient::connect(rt.executor(), server.url(), std::move(tx));
  ASSERT_TRUE(next_item(rx)->is<ViewerInbound::RelayUp>());
  ASSERT_TRUE(server.wait_for(Kind::Accepted));
  // The close signal may overtake some of these: whatever is still queued
  // once the close frame is out is not written after it, and the closing
  // handshake ends the connection as usual.
  for (int i = 0; i < 200; ++i) client.send(std::vector<std::uint8_t>(1024, 7));
  close_on(rt, client);
  const auto cause = closed_cause(next_item(rx));
  ASSERT_TRUE(cause);
  // PeerClose shows that the echo was read, so the backlog neither blocked the close frame nor
  // broke the handshake.
  EXPECT_TRUE(cause->is<CloseCause::PeerClose>()) << cause->display();
  EXPECT_TRUE(server.wait_for(Kind::Closed));
}

TEST(RelayClient, DroppedHandleEndsQuietly) {
  corvane_testkit::IoThread rt;
  WsTestServer server;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(16);
  {
    // The client lives only in this block and is destroyed without a call to close.
    auto client = RelayClient::connect(rt.executor(), server.url(), std::move(tx));
    ASSERT_TRUE(next_item(rx)->is<ViewerInbound::RelayUp>());
  }
  // Waits for Gone, not Closed: the connection must end, but a close frame is not required of a
  // dropped client.
  EXPECT_TRUE(server.wait_for(Kind::Gone));
  // The channel ends with no RelayClosed before it: whoever dropped the handle gets no report.
  EXPECT_EQ(rx.recv_timeout(5s).error(), corvane_core::channel::RecvError::Disconnected);
}

}  // namespace
}  // namespace relay_client_test
