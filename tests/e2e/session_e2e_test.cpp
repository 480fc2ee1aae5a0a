// The first session of the product, end to end: a host process running the
// host runtime (on the fake host platform) and a viewer process, each with
// its own state directory, over the LAN WebSocket on 127.0.0.1 and through
// the test relay over wss://. The viewer authenticates, requests the
// session, runs Noise XX, checks the pinned host key, sends CLIENT_INFO,
// exchanges a sealed E2E ping and pong and ends the session; the host
// reports the session it established and its end. Then the refusals: a host
// key that is not the pinned one, a viewer the host has not paired, and a
// host that goes silent during the handshake.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/hash.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "two_processes.h"

namespace session_e2e_test {
namespace {
using corvane_testkit::BackgroundChild;
using corvane_testkit::TempDir;
using two_processes::lan_url;
using corvane_testkit::line_starting;
using two_processes::Side;
using two_processes::words;
using namespace std::chrono_literals;

// The field `name` of the first log line in `text` carrying `message`.
std::string log_field(const std::string& text, const std::string& message, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(message) == std::string::npos) continue;
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) continue;
    const auto start = at + name.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  }
  return {};
}

class Session : public ::testing::Test {
 protected:
  Session() : host("corvane-test-host"), viewer("corvane-test-viewer") {}

  void pair_both() {
    EXPECT_EQ(host.run({"pair", viewer.device_id, viewer.public_key}).exit_code, 0);
    EXPECT_EQ(viewer.run({"pin", host.device_id, host.public_key}).exit_code, 0);
  }

  // Runs one viewer session to its end against a serving host and checks
  // what both sides saw.
  void expect_full_session(BackgroundChild& served, const std::string& url, bool relay) {
    std::vector<std::string> args = {"connect", url, host.device_id};
    if (relay) args.push_back("--relay");
    auto client = viewer.start(args, extra_env);
    const auto established = line_starting(*client, "");
    ASSERT_TRUE(established);
    const auto v = words(*established);
    ASSERT_EQ(v.size(), 3u) << *established << "\n" << client->wait(10s).err;
    ASSERT_EQ(v[0], "established");
    const std::string session_id = v[1];
    const std::string hash = v[2];
    EXPECT_EQ(hash.size(), 64u);

    const auto pong = line_starting(*client, "");
    EXPECT_EQ(pong, "pong 00000000000004d2");
    EXPECT_EQ(line_starting(*client, ""), "ended");

    const auto host_established = line_starting(served, "established ");
    ASSERT_TRUE(host_established);
    EXPECT_EQ(words(*host_established), (std::vector<std::string>{"established", session_id, viewer.device_id}));
    EXPECT_EQ(line_starting(served, "ended "), "ended " + session_id);

    client->close_stdin();
    const auto viewer_done = client->wait(30s);
    EXPECT_EQ(viewer_done.exit_code, 0) << viewer_done.err;
    served.close_stdin();
    const auto host_done = served.wait(30s);
    EXPECT_EQ(host_done.exit_code, 0) << host_done.err;
    EXPECT_EQ(log_field(viewer_done.err, "viewer session established", "handshake_hash"), hash) << viewer_done.err;
    EXPECT_EQ(log_field(host_done.err, "[CV-SESSEND] session end decided", "reason"), "peer_sent_MSG_SESSION_END")
        << host_done.err;
  }

  // A viewer run that ends without a session: its one result line.
  std::string refused_line(const std::string& url, std::map<std::string, std::string> env = {}) {
    auto client = viewer.start({"connect", url, host.device_id}, std::move(env));
    auto line = line_starting(*client, "");
    const auto done = client->wait(30s);
    EXPECT_EQ(done.exit_code, 2) << done.err;
    return line.value_or("");
  }

  Side host;
  Side viewer;
  std::map<std::string, std::string> extra_env;
};

TEST_F(Session, OverTheLan) {
  pair_both();
  auto served = host.start({"serve", "--runtime"});
  const std::string url = lan_url(*served);
  ASSERT_FALSE(url.empty());
  expect_full_session(*served, url, false);
}

// The runtime streams: the host reports the session live on the LAN and the
// viewer opens its sealed pictures, the codec configuration first, then a
// keyframe.
TEST_F(Session, TheRuntimeStreamsSealedVideoOverTheLan) {
  pair_both();
  auto served = host.start({"serve", "--runtime", "--capture", "1280x720@30"});
  const std::string url = lan_url(*served);
  ASSERT_FALSE(url.empty());
  auto client = viewer.start({"connect", url, host.device_id, "--frames", "30", "--hold"});
  ASSERT_TRUE(line_starting(*client, "established "));
  EXPECT_EQ(line_starting(*client, "frames"), "frames 30 config-first=1 keyframe-first=1");
  EXPECT_EQ(line_starting(*client, ""), "pong 00000000000004d2");
  EXPECT_EQ(line_starting(*served, "streaming "), "streaming " + viewer.device_id + " lan");
  client->close_stdin();
  EXPECT_EQ(line_starting(*client, ""), "holding");
  EXPECT_EQ(line_starting(*client, ""), "ended");
  EXPECT_EQ(client->wait(30s).exit_code, 0);
  EXPECT_EQ(line_starting(*served, "idle"), "idle");
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_EQ(host_done.exit_code, 0) << host_done.err;
  EXPECT_NE(host_done.err.find("[CV-HOST] teardown finalized"), std::string::npos) << host_done.err;
}

// The host's file service over the sealed LAN session: the viewer lists the
// roots and pulls a 1 MiB file from the host's home folder, verified by its
// SHA-256 on both ends.
TEST_F(Session, TheFileServiceServesRootsAndAPull) {
  pair_both();
  TempDir home;
  TempDir out;
  std::string content(1u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
  corvane_testkit::write_file(home.path() / "pull.bin", content);
  ASSERT_EQ(host.run({"set", "allow-file-transfer", "true"}).exit_code, 0);
  auto served = host.start({"serve", "--runtime", "--files"}, {{"HOME", home.path().string()}});
  const std::string url = lan_url(*served);
  ASSERT_FALSE(url.empty());
  auto client = viewer.start({"connect", url, host.device_id, "--pull", "home", "pull.bin", (out.path() / "got.bin").string()});
  ASSERT_TRUE(line_starting(*client, "established "));
  const auto roots = line_starting(*client, "roots ", 10s);
  ASSERT_TRUE(roots) << client->wait(10s).err << "\n--- host\n" << (served->close_stdin(), served->wait(10s).err);
  EXPECT_TRUE(roots->starts_with("roots home,")) << *roots;
  const auto pulled = line_starting(*client, "pulled ");
  ASSERT_TRUE(pulled) << client->wait(10s).out;
  const auto digest = corvane_core::hash::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  EXPECT_EQ(*pulled, "pulled 1048576 " + corvane_testkit::to_hex(digest));
  EXPECT_EQ(corvane_testkit::read_file(out.path() / "got.bin"), content);
  EXPECT_EQ(line_starting(*client, ""), "pong 00000000000004d2");
  client->close_stdin();
  EXPECT_EQ(client->wait(30s).exit_code, 0);
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_NE(host_done.err.find("[CV-HOST-FS] transfer end direction=out root_kind=1 bytes=1048576 outcome=ok"),
            std::string::npos)
      << host_done.err;
}

TEST_F(Session, ThroughTheTestRelayOverTls) {
  pair_both();
  TempDir ca_dir;
  corvane_testkit::TestCa ca(ca_dir.path());
  corvane_testkit::TestRelayOptions options;
  options.cert_file = ca.cert_file();
  options.key_file = ca.key_file();
  corvane_testkit::TestRelay relay(options);
  relay.command("pair " + host.device_id + " " + viewer.device_id);
  // Both processes trust the test CA through the standard variable; the code
  // under test keeps the system verifier.
  extra_env["SSL_CERT_FILE"] = ca.ca_file().string();
  auto served = host.start({"serve", "--runtime", "--relay", relay.wss_url()}, extra_env);
  ASSERT_TRUE(line_starting(*served, "relay-up"));
  expect_full_session(*served, relay.wss_url(), true);
  EXPECT_TRUE(relay.wait_event("session", {{"host", host.device_id}, {"viewer", viewer.device_id}}));
}

// A relayed session with the connection-stats opt-in and an agent token
// posts its summary to the relay the host registered with, also after the
// stored relay URL changed during the session; a LAN session posts none.
TEST_F(Session, ARelayedSessionPostsItsSummaryToTheRelayItRegisteredWith) {
  pair_both();
  TempDir record;
  corvane_testkit::TestRelayOptions options;
  options.record_dir = record.path();
  corvane_testkit::TestRelay relay(options);
  relay.command("pair " + host.device_id + " " + viewer.device_id);
  relay.command("token " + host.device_id + " agent-token-1");
  ASSERT_EQ(host.run({"set", "share-connection-stats", "true"}).exit_code, 0);
  ASSERT_EQ(host.run({"set", "agent-token", "agent-token-1"}).exit_code, 0);
  auto served = host.start({"serve", "--runtime", "--relay", relay.ws_url()}, {{"CORVANE_LOG", "debug"}});
  const std::string lan = lan_url(*served);
  ASSERT_TRUE(line_starting(*served, "relay-up"));

  // Over the LAN first: no summary.
  auto direct = viewer.start({"connect", lan, host.device_id});
  ASSERT_TRUE(line_starting(*direct, "ended"));
  ASSERT_TRUE(line_starting(*served, "ended "));
  direct->close_stdin();
  EXPECT_EQ(direct->wait(30s).exit_code, 0);

  ASSERT_EQ(host.run({"set", "relay-url", "ws://127.0.0.1:1/ws"}).exit_code, 0);
  auto relayed = viewer.start({"connect", relay.ws_url(), host.device_id, "--relay"});
  const auto established = line_starting(*relayed, "established ");
  ASSERT_TRUE(established);
  const std::string session_id = words(*established).at(1);
  ASSERT_TRUE(line_starting(*relayed, "ended"));
  auto posted = relay.wait_event("http", {{"endpoint", "summary"}}, 20s);
  ASSERT_TRUE(posted) << (served->close_stdin(), served->wait(30s).err);
  EXPECT_EQ((*posted)["id"], session_id);
  EXPECT_EQ((*posted)["method"], "POST");
  EXPECT_EQ((*posted)["headers"]["authorization"], "Bearer agent-token-1");
  EXPECT_EQ((*posted)["headers"]["content-type"], "application/json");
  const auto summary = nlohmann::json::parse(corvane_testkit::read_file((*posted)["body_file"].get<std::string>()));
  EXPECT_TRUE(summary.is_object());
  relayed->close_stdin();
  EXPECT_EQ(relayed->wait(30s).exit_code, 0);
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_EQ(host_done.exit_code, 0);
  EXPECT_NE(host_done.err.find("[CV-O6] posted connection summary session_id=" + session_id + " http=200"),
            std::string::npos)
      << host_done.err;
  relay.command("sync");
  EXPECT_EQ(relay.events("http").size(), 1u);
}

TEST_F(Session, HostKeyDifferentFromThePinIsRefused) {
  Side other("corvane-test-host");
  EXPECT_EQ(host.run({"pair", viewer.device_id, viewer.public_key}).exit_code, 0);
  // The viewer pinned another key for this host id.
  EXPECT_EQ(viewer.run({"pin", host.device_id, other.public_key}).exit_code, 0);
  auto served = host.start({"serve", "--runtime", "--trace-frames"});
  const std::string url = lan_url(*served);
  EXPECT_EQ(refused_line(url), "failed 0 host key pin mismatch \u2014 possible MITM");
  served->close_stdin();
  const auto done = served->wait(30s);
  // The host saw the viewer's plain set-up frames and its first handshake
  // message, nothing after and nothing sealed.
  std::vector<std::string> inbound;
  std::istringstream out(done.out);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("in ")) inbound.push_back(line);
    EXPECT_FALSE(line.starts_with("established ")) << line;
  }
  EXPECT_EQ(inbound, (std::vector<std::string>{"in 1 0", "in 4 0", "in 32 0"}));
}

TEST_F(Session, ViewerNotPairedOnTheHost) {
  EXPECT_EQ(viewer.run({"pin", host.device_id, host.public_key}).exit_code, 0);
  auto served = host.start({"serve", "--runtime"});
  EXPECT_EQ(refused_line(lan_url(*served)), "failed 0 Not paired");
}

TEST_F(Session, SilentHostMeetsTheEstablishDeadline) {
  pair_both();
  auto served = host.start({"serve", "--runtime", "--silent"});
  EXPECT_EQ(refused_line(lan_url(*served), {{"CORVANE_SESSION_ESTABLISH_TIMEOUT_MS", "1000"}}),
            "closed connected but the host did not answer within 1000ms");
}

}  // namespace

namespace {

// A device on the LAN that names the paired viewer's id but holds another
// key must not end the session that viewer is running: the host verifies
// the pinned key first, refuses the stranger and the live session goes on.
TEST_F(Session, AClaimedIdWithTheWrongKeyLeavesTheLiveSessionRunning) {
  pair_both();
  Side stranger("corvane-test-viewer");
  EXPECT_EQ(stranger.run({"pin", host.device_id, host.public_key}).exit_code, 0);
  auto served = host.start({"serve", "--runtime"});
  const std::string url = lan_url(*served);
  ASSERT_FALSE(url.empty());

  auto live = viewer.start({"connect", url, host.device_id, "--hold"});
  const auto established = line_starting(*live, "established ");
  ASSERT_TRUE(established) << live->wait(10s).err;
  const std::string session_id = words(*established).at(1);
  EXPECT_EQ(line_starting(*live, ""), "pong 00000000000004d2");
  EXPECT_EQ(line_starting(*live, ""), "holding");
  ASSERT_TRUE(line_starting(*served, "established "));

  // The stranger holds the host's key, so from its side the handshake
  // completes; the host then finds its key is not the one pinned for the id
  // it claimed and ends that session alone: no pong.
  auto intruder = stranger.start({"connect", url, host.device_id, "--as", viewer.device_id});
  ASSERT_TRUE(line_starting(*intruder, "established "));
  EXPECT_EQ(line_starting(*intruder, ""), "no-pong");
  intruder->close_stdin();
  const auto intruder_done = intruder->wait(30s);
  EXPECT_EQ(intruder_done.exit_code, 0) << intruder_done.err;

  // The live session still answers.
  live->write_stdin("ping\n");
  EXPECT_EQ(line_starting(*live, ""), "pong 00000000000004d3");
  live->close_stdin();
  EXPECT_EQ(line_starting(*live, ""), "ended");
  EXPECT_EQ(live->wait(30s).exit_code, 0);
  // Meanwhile the host established no other session and ended none.
  std::vector<std::string> host_lines;
  for (auto line = served->read_line(30s); line; line = served->read_line(30s)) {
    if (line->starts_with("established ") || line->starts_with("ended ")) host_lines.push_back(*line);
    if (line->starts_with("ended ")) break;
  }
  EXPECT_EQ(host_lines, std::vector<std::string>{"ended " + session_id});
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_EQ(host_done.exit_code, 0) << host_done.err;
  EXPECT_NE(host_done.err.find("PEER STATIC MISMATCH — possible MITM, refusing"), std::string::npos)
      << host_done.err;
  EXPECT_EQ(host_done.err.find("superseded_by_new_session"), std::string::npos) << host_done.err;
}

}  // namespace
}  // namespace session_e2e_test
