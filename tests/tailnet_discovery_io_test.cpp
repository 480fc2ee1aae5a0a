// The host's discovery responder on 127.0.0.1 with the testkit's scripted
// verifier, and the viewer's probe against it and against peers that
// misbehave.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "corvane_core/ip_address_asio.h"
#include "corvane_host_core/io/tailnet_discovery.h"
#include "corvane_viewer_core/io/tailnet_discovery.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_tailnet_verifier.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/run_awaitable.h"

namespace tailnet_discovery_io_test {
namespace {

namespace net = boost::asio;
using corvane_testkit::run_awaitable;
namespace td = corvane_host_core::tailnet_discovery;
namespace vd = corvane_viewer_core::tailnet_discovery;
namespace tw = corvane_host_core::tailscale_whois;
using tcp = net::ip::tcp;
using corvane_core::ip::Address;
using corvane_core::ip::Endpoint;
using ProbeResult = std::expected<td::DiscoveryAnswer, td::ProbeError>;

// Port 0 lets the system pick a free port, so the real port has to be read back from the bound
// listener before anyone connects.
const Endpoint kLoopback{*Address::parse("127.0.0.1"), 0};

// A caller with a blocking socket: what it reads until the responder
// closes (EOF or an error).
struct Caller {
  net::io_context io;
  // Built from io, so io has to stay declared above it: members are made in this order and
  // destroyed in the reverse.
  tcp::socket socket{io};

  explicit Caller(const Endpoint& at) {
    socket.connect(tcp::endpoint(corvane_core::ip::to_asio(at.address), at.port));
  }
  void send(std::string_view bytes) { net::write(socket, net::buffer(bytes)); }
  // Sets no time limit of its own and returns only when the responder ends the connection. EOF and
  // an error look the same to the caller, so an empty string means that no reply byte arrived.
  std::string read_to_close() {
    std::string got;
    boost::system::error_code ec;
    std::array<char, 1024> buf{};
    while (!ec) {
      const auto n = socket.read_some(net::buffer(buf), ec);
      got.append(buf.data(), n);
    }
    return got;
  }
};

// Holds verify_peer calls until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is never decremented, so it still includes calls that have already been
  // let through.
  std::atomic<int> waiting{0};
  void wait() {
    ++waiting;
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and also lets a call that arrives after release() pass
    // at once.
    cv.wait(lock, [&] { return open; });
  }
  // Nothing closes the gate again, so a second release, such as the one in TearDown, changes
  // nothing.
  void release() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the notification between
      // testing the flag and going to sleep.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class Responder : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier->pinned = tw::PinnedIdentity{"nSELF", "alice@example.com"};
    verifier->self = tw::SelfIdentity{"nSELF", "alice@example.com", 42, "ws", "", ""};
    // The eligible peer has another node id than the pinned identity but the same login. This
    // single entry has to serve repeated calls: the first test gets two answers out of it.
    verifier->answers = {tw::Eligibility{tw::Eligibility::Eligible{
        {"nLAPTOP", "laptop.", "alice@example.com", "", {}, {}, {}, {}, std::nullopt, 42, true}}}};
    auto started = td::DiscoveryServer::start(io.executor(), kLoopback, verifier,
                                              [] { return std::optional(td::DiscoveryAnswer{1, "host-1", 8765, "Linux"}); });
    // A fatal failure here leaves SetUp before the dereference below, and gtest then skips the
    // test body.
    ASSERT_TRUE(started) << started.error().message();
    server.emplace(std::move(*started));
  }
  // Frees verifier calls still blocked in the gate, which would otherwise wait for ever when a
  // test ends early or never releases.
  void TearDown() override { gate->release(); }

  // Declared before the server, so the server is destroyed while the I/O thread still exists.
  corvane_testkit::IoThread io;
  std::shared_ptr<corvane_testkit::FakeTailnetVerifier> verifier = std::make_shared<corvane_testkit::FakeTailnetVerifier>();
  std::optional<td::DiscoveryServer> server;
  // Shared with the blocking threads a held verifier call runs on, which
  // may outlive the test.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(Responder, AnswersTheRequestLineThenShutsItsSide) {
  EXPECT_EQ(server->local_address().address, kLoopback.address);
  EXPECT_NE(server->local_address().port, 0);
  Caller c(server->local_address());
  c.send(td::REQUEST);
  EXPECT_EQ(c.read_to_close(), "{\"v\":1,\"d\":\"host-1\",\"port\":8765,\"p\":\"Linux\"}\n");
  ASSERT_EQ(verifier->asked_so_far().size(), 1u);
  // The verifier must be asked about the caller's end of the connection, whose port is the
  // caller's local one.
  EXPECT_EQ(verifier->asked_so_far()[0].port, c.socket.local_endpoint().port());

  // The probe reads the same.
  EXPECT_EQ(run_awaitable(vd::probe(server->local_address(), td::PROBE_TIMEOUT)), (td::DiscoveryAnswer{1, "host-1", 8765, "Linux"}));
}

TEST_F(Responder, OtherRequestsAndSilentCallersGetNoReply) {
  // Each request differs from the valid line in one respect: a CR before the LF, lower case, or
  // another version digit.
  for (const char* request : {"CORVANE-DISCOVER/1\r\n", "corvane-discover/1\n", "CORVANE-DISCOVER/2\n"}) {
    Caller c(server->local_address());
    // The first request has 20 bytes; cut to 19 it ends in CR where the valid line has its LF. The
    // other two are 19 bytes long already.
    c.send(std::string(request).substr(0, 19));
    EXPECT_EQ(c.read_to_close(), "") << request;
  }
  Caller silent(server->local_address());
  EXPECT_EQ(silent.read_to_close(), "");  // closed at the 1.5 s read bound
  EXPECT_TRUE(verifier->asked_so_far().empty());
}

TEST_F(Responder, TheFifthCallerAtOnceIsClosedAtOnce) {
  verifier->before_verify = [g = gate] { g->wait(); };
  std::vector<std::unique_ptr<Caller>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Caller>(server->local_address()));
    held.back()->send(td::REQUEST);
  }
  // All four calls must be inside the verifier before the fifth caller connects, otherwise the
  // fifth could take a free place.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return gate->waiting.load() == 4; }));
  Caller fifth(server->local_address());
  fifth.send(td::REQUEST);
  EXPECT_EQ(fifth.read_to_close(), "");
  EXPECT_EQ(gate->waiting.load(), 4);  // the fifth was never judged
  // Has to precede the reads below, since the held callers get their answer only after the
  // verifier returns.
  gate->release();
  for (auto& c : held) EXPECT_EQ(c->read_to_close(), "{\"v\":1,\"d\":\"host-1\",\"port\":8765,\"p\":\"Linux\"}\n");
  // The permits came back.
  EXPECT_TRUE(run_awaitable(vd::probe(server->local_address(), td::PROBE_TIMEOUT)));
}

TEST_F(Responder, AVerifierSlowerThanTheConnectionBoundIsDropped) {
  // Shared with the callback, because the blocked call sets it only after TearDown opens the gate,
  // when this function's locals are gone.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  verifier->before_verify = [g = gate, returned] {
    g->wait();
    *returned = true;
  };
  Caller c(server->local_address());
  c.send(td::REQUEST);
  EXPECT_EQ(c.read_to_close(), "");  // the 6 s bound closed it
  EXPECT_FALSE(returned->load());    // while the daemon query still ran
}

TEST_F(Responder, ShutdownEndsTheListener) {
  // Copied first, because the server is moved from before the probe needs its address.
  const auto at = server->local_address();
  net::io_context waiter;
  // Rethrowing in the completion handler carries a failed shutdown out of waiter.run() and into
  // the test.
  net::co_spawn(waiter, td::DiscoveryServer::shutdown(std::move(*server)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Returns once the shutdown coroutine has finished, so the probe below cannot run ahead of it.
  waiter.run();
  server.reset();
  EXPECT_EQ(run_awaitable(vd::probe(at, td::PROBE_TIMEOUT)), ProbeResult(std::unexpected(td::ProbeError::Unreachable)));
}

// A peer that writes `reply` to whoever connects, then closes.
struct ScriptedPeer {
  explicit ScriptedPeer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    // Started in the constructor body, when the acceptor is already listening; a probe may
    // therefore connect before the thread reaches accept.
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string request(19, '\0');
      // Takes in the 19-byte request before replying: closing a socket with unread input can reset
      // the connection and lose the reply.
      net::read(s, net::buffer(request), ec);
      for (const auto& piece : pieces_) {
        net::write(s, net::buffer(piece), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // separate reads on the probe's side
      }
    });
  }
  ~ScriptedPeer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The thread uses the other members, so it must end before they are destroyed.
    thread_.join();
  }
  Endpoint at() const { return {kLoopback.address, acceptor_.local_endpoint().port()}; }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::vector<std::string> pieces_;
  std::thread thread_;
};

TEST(Probe, WhatTheAnswerMayAndMayNotBe) {
  const std::string line = R"({"v":1,"d":"host-1","port":8765,"p":"Linux"})";
  const auto answer = std::expected<td::DiscoveryAnswer, td::ProbeError>(td::DiscoveryAnswer{1, "host-1", 8765, "Linux"});
  const auto no_answer = std::expected<td::DiscoveryAnswer, td::ProbeError>(std::unexpected(td::ProbeError::NoAnswer));
  // The length cases turn on 512 bytes. The spaces and LF make 600. The other sends 300 + 44 + 1 +
  // 200 = 545 bytes and is refused although its line feed is byte 345, inside the limit.
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::expected<td::DiscoveryAnswer, td::ProbeError> result;
  } cases[] = {
      {"CR LF", {line + "\r\n"}, answer},
      {"no line feed, then the close", {line}, answer},
      {"in two reads", {line.substr(0, 10), line.substr(10) + "\n"}, answer},
      {"a 600-byte line", {std::string(599, ' ') + "\n"}, no_answer},
      {"past 512 bytes with a line feed inside", {std::string(300, ' '), line + "\n" + std::string(200, 'x')}, no_answer},
      {"not the answer", {"HTTP/1.1 400 Bad Request\r\n\r\n"}, no_answer},
      {"nothing", {}, no_answer},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case, as one peer accepts a single connection.
    ScriptedPeer peer(c.pieces);
    EXPECT_EQ(run_awaitable(vd::probe(peer.at(), td::PROBE_TIMEOUT)), c.result) << c.what;
  }
  // Nobody listening.
  Endpoint closed = kLoopback;
  {
    net::io_context io;
    // Bound only to learn a port number; leaving the block closes it, so a connection to that port
    // is refused.
    tcp::acceptor gone(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed.port = gone.local_endpoint().port();
  }
  EXPECT_EQ(run_awaitable(vd::probe(closed, td::PROBE_TIMEOUT)).error(), td::ProbeError::Unreachable);
}

TEST(Probe, ASilentPeerRunsOutTheTimeOut) {
  net::io_context io;
  // Listening is enough for the system to complete the handshake, so the probe gets past
  // connecting and ends with NoAnswer, not Unreachable.
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const Endpoint at{kLoopback.address, acceptor.local_endpoint().port()};
  // The connection waits in the backlog, accepted by nobody: connected, silent.
  EXPECT_EQ(run_awaitable(vd::probe(at, std::chrono::milliseconds(300))).error(), td::ProbeError::NoAnswer);
}

}  // namespace
}  // namespace tailnet_discovery_io_test
