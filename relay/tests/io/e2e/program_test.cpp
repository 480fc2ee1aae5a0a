// The corvane-relay program as a person runs it: the private CA it makes
// and keeps, what a kill -9 leaves (every pairing), and a clean stop on
// SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/ws_client.h"

namespace program_test {
namespace {

using namespace corvane_testkit;
using corvane_proto::Bytes;
using corvane_proto::Value;
namespace mt = corvane_proto::msg_type;
using namespace std::chrono_literals;

// Frames a message the way both ends of the protocol expect it: the elements become one array body
// behind a header whose two values after the type are zero.
Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

// Drops the header and decodes the rest. The returned values borrow their texts from `keep`, so it
// must outlive them, and a second call with the same buffer ends the use of the first result. The
// frame must be at least a header long. A body that does not decode gives an empty vector, on
// which the callers' at() throws and fails the test.
std::vector<Value> items_of(const Bytes& frame, Bytes& keep) {
  keep.assign(frame.begin() + corvane_proto::FRAME_HEADER_LEN, frame.end());
  return corvane_proto::read_body(keep).value_or(std::vector<Value>{});
}

// Only the directory of the test program matters, the name "x" is cut off again: /b/tests/x gives
// /b/relay/corvane-relay.
std::filesystem::path relay_program() { return test_program("x").parent_path().parent_path() / "relay" / "corvane-relay"; }

// The private CA: made once, trusted by whoever is given ca.pem, kept over
// a restart; another CA's trust is refused.
TEST(RelayProgram, MakesAPrivateCaOnceAndServesWithIt) {
  TempDir dir;
  TestRelayOptions options;
  options.private_ca = true;
  // The state directory belongs to the test and not to either relay, so the second one finds what
  // the first one wrote.
  options.state_dir = dir.path() / "state";
  std::string first_ca;
  {
    TestRelay relay(options);
    ASSERT_FALSE(relay.ca_file().empty());
    first_ca = read_file(relay.ca_file());
    // The mask leaves the nine permission bits to compare: 0700 for the directory, 0600 for the
    // key in it.
    EXPECT_EQ(std::filesystem::status(dir.path() / "state").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(dir.path() / "state" / "ca-key.pem").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The client takes its trust from this variable, so it has to be set before connect(). The
    // block's end restores it and stops the first relay before the second opens the same
    // directory.
    ScopedEnv trust("SSL_CERT_FILE", relay.ca_file().string());
    WsTestClient ws;
    ASSERT_EQ(ws.connect(relay.wss_url()), "");
  }
  TestRelay again(options);
  EXPECT_EQ(read_file(again.ca_file()), first_ca) << "the CA is kept";
  std::filesystem::create_directories(dir.path() / "other");
  TestCa stranger(dir.path() / "other", "Someone Else");
  ScopedEnv trust("SSL_CERT_FILE", stranger.ca_file().string());
  WsTestClient ws;
  // The prefix shows that the TCP connection was made and the certificate check is what failed.
  EXPECT_TRUE(ws.connect(again.wss_url()).starts_with("tls: "));
}

// What a person sees on the first start: the URL to enter and how to trust
// the CA, with nothing on standard output that is not for them.
TEST(RelayProgram, SaysTheRelayUrlAndHowToTrustItsCa) {
  TempDir dir;
  // Port 0 lets the system pick a free port, which is why the URL below is matched by pattern and
  // not by value.
  BackgroundChild relay({relay_program().string(), "--state-dir", (dir.path() / "state").string(), "--listen",
                         "127.0.0.1:0", "--name", "relay.test"});
  std::vector<std::string> lines;
  // Reads up to the last hint the test needs. The emptiness check comes first because back() needs
  // an element, and a line that does not come in 20 seconds fails with everything said so far.
  while (lines.empty() || !lines.back().starts_with("corvane-relay:   or for one program")) {
    auto line = relay.read_line(20s);
    ASSERT_TRUE(line) << "the relay said: " << ::testing::PrintToString(lines);
    lines.push_back(*line);
  }
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("made a private certificate authority: " + (dir.path() / "state" / "ca.pem").string()),
            std::string::npos)
      << all;
  // The closing \n is the one added to each line above, so nothing may follow /ws on the URL's
  // line.
  EXPECT_TRUE(std::regex_search(all, std::regex("Relay URL to enter in Settings on every machine that pairs through "
                                                "this relay: wss://[^ ]+:[0-9]+/ws\n")))
      << all;
  EXPECT_NE(all.find("wss://relay.test:"), std::string::npos) << all;
  EXPECT_NE(all.find("sudo cp ca.pem /usr/local/share/ca-certificates/corvane-relay.crt && sudo update-ca-certificates"),
            std::string::npos);
  const auto stopped = relay.stop(10s);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// A kill -9 mid-way loses no pairing: the host presents the token it got,
// the viewer is still known, the host still listed; SIGTERM ends the relay
// with exit code 0.
TEST(RelayProgram, AKillLosesNoPairingAndSigtermEndsItCleanly) {
  TempDir dir;
  TestRelayOptions options;
  options.state_dir = dir.path() / "state";
  std::string token;
  {
    TestRelay relay(options);
    WsTestClient host;
    ASSERT_EQ(host.connect(relay.ws_url()), "");
    ASSERT_TRUE(host.send(plain(mt::AGENT_REGISTER, {Value::str("host-1"), Value::str("Desk"), Value::str("Linux"),
                                                     Value::str("0.0.103")})));
    ASSERT_TRUE(host.read_type(mt::AGENT_STATUS));
    ASSERT_TRUE(host.send(plain(mt::MSG_PAIRING_INIT, {Value::str("host-1"), Value::str("Desk"), Value::str("Linux"),
                                                       Value::bin(Bytes(32, 3)), Value::str("246810")})));
    // Host and pairer are separate connections with no order between them; without this wait the
    // confirmation could reach the relay before the code does.
    ASSERT_TRUE(relay.wait_event("pairing_init", {{"device", "host-1"}}));
    WsTestClient pairer;
    ASSERT_EQ(pairer.connect(relay.ws_url()), "");
    ASSERT_TRUE(pairer.send(plain(mt::PAIRING_CONFIRM, {Value::str("viewer-1"), Value::bin(Bytes(32, 4)),
                                                        Value::str("246810"), Value::nil(), Value::str("viewer-1"),
                                                        Value::str("Laptop")})));
    ASSERT_TRUE(pairer.read_type(mt::MSG_PAIRING_INIT));
    auto forwarded = host.read_type(mt::PAIRING_CONFIRM);
    ASSERT_TRUE(forwarded);
    Bytes keep;
    // The token is the fourth element of the confirmation the host receives. It is copied into a
    // string outside the block, since `keep` ends with the block and the next relay needs the
    // token.
    token = corvane_proto::v_string(items_of(*forwarded, keep).at(3)).value_or("");
    ASSERT_EQ(token.size(), 64u);
    // Neither the code nor the token is in the log.
    const std::string log = relay.log();
    EXPECT_EQ(log.find("246810"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    // Killed before the destructor can stop it in an orderly way, so whatever the next relay knows
    // must already have been on disk.
    relay.kill();
  }
  TestRelay relay(options);
  WsTestClient host;
  ASSERT_EQ(host.connect(relay.ws_url()), "");
  // The list after the token is empty: the host claims no viewer, so viewer-1 can only be known
  // from the relay's own kept state.
  ASSERT_TRUE(host.send(plain(mt::AGENT_REGISTER, {Value::str("host-1"), Value::str("Desk"), Value::str("Linux"),
                                                   Value::str("0.0.103"), Value::str(token), Value::array({})})));
  EXPECT_EQ(host.read_type(mt::AGENT_STATUS), plain(mt::AGENT_STATUS, {Value::boolean(true)}));
  WsTestClient viewer;
  ASSERT_EQ(viewer.connect(relay.ws_url()), "");
  ASSERT_TRUE(viewer.send(plain(mt::AUTH_REQUEST, {Value::str("viewer-1"), Value::str("Corvane-Desktop/0.0.103")})));
  auto auth = viewer.read_type(mt::AUTH_RESPONSE);
  ASSERT_TRUE(auth);
  Bytes keep;
  EXPECT_EQ(items_of(*auth, keep).at(0).as_bool(), true);
  ASSERT_TRUE(viewer.send(plain(mt::MSG_DEVICE_LIST, {})));
  auto list = viewer.read_type(mt::MSG_DEVICE_LIST);
  ASSERT_TRUE(list);
  // `keep` can be used again here because the values read from the AUTH_RESPONSE are no longer
  // needed.
  const auto top = items_of(*list, keep);
  // Exactly one entry: the pairing was neither lost nor doubled by the restart.
  ASSERT_EQ(top.at(0).as_array()->size(), 1u);

  const auto ended = relay.terminate();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(relay.log().find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace program_test
