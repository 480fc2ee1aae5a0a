// The relay against clients that misbehave (hostile_clients.py, each from
// a loopback address of its own): malformed and oversized frames, a flood
// of 10,000 registrations, slow readers and slowloris connections, code
// guessing. Throughout, a well-behaved host and viewer on 127.0.0.1 keep
// getting answers, the relay's memory stays bounded and the guesser is
// refused.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resident_memory.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/ws_client.h"

namespace hostile_test {
namespace {

using namespace corvane_testkit;
using corvane_proto::Bytes;
using corvane_proto::Value;
namespace mt = corvane_proto::msg_type;
using namespace std::chrono_literals;
using nlohmann::json;

Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

// One relay for the whole suite, with the time limits short enough for a test.
class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestRelayOptions o;
    o.extra_args = {"--handshake-timeout", "2", "--slow-reader-timeout", "2", "--max-failed-codes-per-address", "5"};
    o.private_ca = true;
    relay_ = new TestRelay(o);
    relay_->command("pair host-ok viewer-ok");
    relay_->command("pair host-blast viewer-slow");
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  // A misbehaving client from `source`, its output read line by line.
  std::unique_ptr<BackgroundChild> attacker(const std::string& mode, const std::string& source,
                                            std::vector<std::string> more = {}) {
    std::vector<std::string> argv{python(), source_path("relay/tests/io/e2e/hostile_clients.py").string(),
                                  relay_->ws_url(), mode, "--source", source};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<BackgroundChild>(argv);
  }

  // The well-behaved pair: a host registers, a viewer authenticates, lists
  // its devices and gets a session whose frames pass both ways.
  void well_behaved_pair_works() {
    WsTestClient host;
    ASSERT_EQ(host.connect(relay_->ws_url()), "");
    ASSERT_TRUE(host.send(plain(mt::AGENT_REGISTER, {Value::str("host-ok"), Value::str("Desk"), Value::str("Linux"),
                                                     Value::str("0.0.103")})));
    ASSERT_EQ(host.read_type(mt::AGENT_STATUS), plain(mt::AGENT_STATUS, {Value::boolean(true)}));
    WsTestClient viewer;
    ASSERT_EQ(viewer.connect(relay_->ws_url()), "");
    ASSERT_TRUE(viewer.send(plain(mt::AUTH_REQUEST, {Value::str("viewer-ok"), Value::str("Corvane-Desktop/0.0.103")})));
    ASSERT_TRUE(viewer.read_type(mt::AUTH_RESPONSE));
    ASSERT_TRUE(viewer.send(plain(mt::MSG_DEVICE_LIST, {})));
    ASSERT_TRUE(viewer.read_type(mt::MSG_DEVICE_LIST));
    ASSERT_TRUE(viewer.send(plain(mt::SESSION_REQUEST, {Value::str("host-ok"), Value::boolean(true)})));
    ASSERT_TRUE(viewer.read_type(mt::SESSION_READY));
    ASSERT_TRUE(host.read_type(mt::SESSION_READY));
    const Bytes video = corvane_proto::build_raw_message(mt::VIDEO_FRAME, 0x0c, 0, Bytes(1000, 5));
    ASSERT_TRUE(host.send(video));
    auto got = viewer.read();
    ASSERT_EQ(got.kind, WsTestClient::Message::Kind::Binary) << got.error;
    EXPECT_EQ(got.data, video);
  }

  json stats() { return relay_->command("stats"); }

  static TestRelay* relay_;
};

TestRelay* Hostile::relay_ = nullptr;

TEST_F(Hostile, MalformedAndOversizedFramesCloseTheirConnectionOnly) {
  auto bad = attacker("malformed", "127.0.0.2");
  EXPECT_EQ(bad->read_line(60s), "junk closed");
  EXPECT_EQ(bad->read_line(30s), "oversized closed");
  well_behaved_pair_works();
}

// 10,000 registrations of fresh device ids, in waves of connections one
// more than an address may hold: each connection is one host at a time, so
// the relay holds at most 64 of them, not 10,000, and forgets them when
// they leave (they never paired).
TEST_F(Hostile, AFloodOfRegistrationsKeepsMemoryBounded) {
  const std::uint64_t before = corvane_testkit::resident_kib(relay_->pid());
  const auto kept = stats()["hosts_kept"];
  auto flood = attacker("flood", "127.0.0.3", {"--connections", "64", "--per-connection", "60", "--total", "10000"});
  const auto done = flood->read_line(120s);
  ASSERT_TRUE(done);
  std::istringstream words(*done);
  std::string w1, w3;
  int registered = 0, refused = 0;
  words >> w1 >> registered >> w3 >> refused;
  EXPECT_EQ(w1, "registered");
  EXPECT_GE(registered, 10000);
  EXPECT_GE(refused, 1) << "the 65th connection of an address is refused";
  well_behaved_pair_works();
  auto during = stats();
  EXPECT_LE(during["hosts_online"].get<int>(), 65);
  EXPECT_EQ(during["hosts_kept"], kept) << "unpaired hosts are not kept";
  const std::uint64_t held = corvane_testkit::resident_kib(relay_->pid());
  EXPECT_LT(held, before + 32 * 1024) << "KiB before " << before << ", with the flood " << held;
  std::cout << "relay resident memory: " << before << " KiB before the flood, " << held << " KiB after "
            << registered << " registrations\n";
  flood->write_stdin("\n");
  EXPECT_EQ(flood->read_line(30s), "closed");
  EXPECT_TRUE(eventually([&] { return stats()["hosts_online"].get<int>() == 0; }, 20s));
}

TEST_F(Hostile, SlowReadersAreDroppedAndTheirSenderGoesOn) {
  auto blaster = attacker("blast", "127.0.0.4", {"--host", "host-blast", "--bytes", std::to_string(64 << 20)});
  ASSERT_EQ(blaster->read_line(20s), "registered");
  const std::uint64_t before = corvane_testkit::resident_kib(relay_->pid());
  auto slow = attacker("slowread", "127.0.0.5", {"--viewer", "viewer-slow", "--host", "host-blast"});
  ASSERT_EQ(slow->read_line(20s), "session");
  // While the host's frames back up behind the reader, others are served.
  well_behaved_pair_works();
  EXPECT_TRUE(relay_->wait_event("closed", {{"device", "viewer-slow"}}, 60s));
  const std::uint64_t held = corvane_testkit::resident_kib(relay_->pid());
  slow->write_stdin("\n");
  EXPECT_LT(held, before + 32 * 1024) << "KiB before " << before << ", behind the slow reader " << held;
  std::cout << "relay resident memory: " << before << " KiB before the slow reader, " << held << " KiB behind it\n";
  const auto sent = blaster->read_line(120s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "sent 1024 frames");
}

TEST_F(Hostile, SlowlorisConnectionsTimeOutWithinTheHandshakeLimit) {
  // A request head on the plain port, a TLS handshake on the TLS port, each
  // a byte a second.
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* source;
    bool tls;
  };
  for (const Case& c : {Case{"request heads", relay_->port(), "127.0.0.6", false},
                        Case{"TLS handshakes", relay_->tls_port(), "127.0.0.8", true}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--connections", "80", "--port", std::to_string(c.port)};
    if (c.tls) args.push_back("--tls");
    auto loris = attacker("slowloris", c.source, args);
    // Meanwhile the door is open to everyone else.
    well_behaved_pair_works();
    EXPECT_EQ(loris->read_line(60s), "slowloris opened 80 left 0");
  }
}

TEST_F(Hostile, AGuesserIsRefusedEvenWithTheRightCode) {
  WsTestClient host;
  ASSERT_EQ(host.connect(relay_->ws_url()), "");
  ASSERT_TRUE(host.send(plain(mt::AGENT_REGISTER, {Value::str("host-guessed"), Value::str("Desk"), Value::str("Linux"),
                                                   Value::str("0.0.103")})));
  ASSERT_TRUE(host.read_type(mt::AGENT_STATUS));
  ASSERT_TRUE(host.send(plain(mt::MSG_PAIRING_INIT, {Value::str("host-guessed"), Value::str("Desk"), Value::str("Linux"),
                                                     Value::bin(Bytes(32, 1)), Value::str("424242")})));
  ASSERT_TRUE(relay_->wait_event("pairing_init", {{"device", "host-guessed"}}));
  auto guesser = attacker("guess", "127.0.0.7", {"--code", "424242", "--tries", "5"});
  EXPECT_EQ(guesser->read_line(60s), "last too many wrong pairing codes from this address; try again later");
  EXPECT_EQ(guesser->read_line(10s), "first pairing code not recognised");
  // The owner of the code, elsewhere, still pairs with it.
  WsTestClient viewer;
  ASSERT_EQ(viewer.connect(relay_->ws_url()), "");
  ASSERT_TRUE(viewer.send(plain(mt::PAIRING_CONFIRM, {Value::str("viewer-guessed"), Value::bin(Bytes(32, 2)),
                                                      Value::str("424242"), Value::nil(), Value::str("viewer-guessed"),
                                                      Value::str("Laptop")})));
  EXPECT_TRUE(viewer.read_type(mt::MSG_PAIRING_INIT));
  EXPECT_EQ(relay_->log().find("424242"), std::string::npos) << "no code in the log";
}

}  // namespace
}  // namespace hostile_test
