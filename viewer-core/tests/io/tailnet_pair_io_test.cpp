// The codeless pairing exchange over a real WebSocket: the confirm goes
// out, other frames are passed over, and each way the host can end it.
#include "corvane_viewer_core/io/tailnet_pair.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/ws_test_server.h"

namespace tailnet_pair_io_test {
namespace {

namespace net = boost::asio;
namespace tp = corvane_viewer_core::tailnet_pair;
using corvane_proto::Bytes;
using corvane_proto::Value;
using Event = corvane_testkit::WsTestServer::Event;
using Outcome = std::expected<tp::PairingInit, tp::TailnetPairError>;

// Drives the coroutine to its end and hands back its result as a plain value, so a test can
// compare an offer or an error directly. The default deadline of 20 seconds suits the cases that
// should finish much sooner.
Outcome pair(std::string url, Bytes confirm, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  return corvane_testkit::run_awaitable(tp::pair_codeless(std::move(url), std::move(confirm), deadline));
}

// Builds an offer in which only the key length varies. A key of 32 bytes is accepted below, while
// 31 bytes make the same frame unreadable.
Bytes init_frame(std::size_t key_len) {
  return corvane_proto::build_raw_message(0x10, 0, 0,
                                          corvane_proto::write_body({Value::str("host-1"), Value::str("Host Box"),
                                                                     Value::str("Linux"), Value::bin(Bytes(key_len, 7))}));
}

// The first test compares what the server receives with these bytes, so the exchange must send the
// confirm unchanged.
const Bytes kConfirm = corvane_proto::build_raw_message(0x11, 0, 0, Bytes{0x90});

// Runs the exchange on a thread while `host` plays the server's side.
template <class Host>
Outcome exchange(corvane_testkit::WsTestServer& server, Host host,
                 std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  std::optional<Outcome> out;
  std::thread viewer([&] { out = pair(server.url(), kConfirm, deadline); });
  host();
  // An ASSERT that fails inside the host lambda returns from that lambda only, so control still
  // gets here. The join must come before `out` is read, and a thread still joinable at its
  // destruction would end the process.
  viewer.join();
  return *out;
}

TEST(TailnetPairExchange, TheHostsOfferAfterOtherFrames) {
  corvane_testkit::WsTestServer server;
  const auto outcome = exchange(server, [&] {
    const auto confirm = server.wait_for(Event::Kind::Binary);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->bytes, kConfirm);
    // A frame of another type must leave the exchange waiting, or the offer sent right after it
    // would not be read.
    server.send_binary(confirm->conn, corvane_proto::build_raw_message(0x05, 0, 0, Bytes{0x90}));
    server.send_binary(confirm->conn, init_frame(32));
  });
  EXPECT_EQ(outcome, Outcome(tp::PairingInit{"host-1", "Host Box", "Linux", Bytes(32, 7)}));
}

TEST(TailnetPairExchange, EachWayItEndsWithoutAnOffer) {
  {
    corvane_testkit::WsTestServer server;
    EXPECT_EQ(exchange(server, [&] {
                const auto confirm = server.wait_for(Event::Kind::Binary);
                ASSERT_TRUE(confirm);
                server.send_binary(confirm->conn, init_frame(31));
              }),
              Outcome(std::unexpected(tp::TailnetPairError::Unreadable)));
  }
  {
    corvane_testkit::WsTestServer server;
    EXPECT_EQ(exchange(server, [&] {
                const auto confirm = server.wait_for(Event::Kind::Binary);
                ASSERT_TRUE(confirm);
                server.close(confirm->conn, 1000, "no");
              }),
              Outcome(std::unexpected(tp::TailnetPairError::Closed)));
  }
  {
    corvane_testkit::WsTestServer server;
    // The host takes the confirm and then stays silent, so the 300 ms deadline has to end the
    // exchange.
    EXPECT_EQ(exchange(server, [&] { ASSERT_TRUE(server.wait_for(Event::Kind::Binary)); },
                       std::chrono::milliseconds(300)),
              Outcome(std::unexpected(tp::TailnetPairError::NoAnswer)));
  }
  // Nobody at the address: the failed connection is a close.
  std::uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // the number is known but nobody listens there any more.
    net::io_context io;
    net::ip::tcp::acceptor gone(io, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    port = gone.local_endpoint().port();
  }
  EXPECT_EQ(pair("ws://127.0.0.1:" + std::to_string(port) + "/ws", kConfirm),
            Outcome(std::unexpected(tp::TailnetPairError::Closed)));
}

}  // namespace
}  // namespace tailnet_pair_io_test
