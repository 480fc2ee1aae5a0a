// The host's relay client against the test relay (a separate program) on
// 127.0.0.1: TLS with a CA the test makes, registration, heartbeats,
// reconnects with backoff, token refusal, the stale-video rule, send-buffer
// sizing, read deadline, a listener that never answers the upgrade, a relay
// that stops reading, session frames that outlive their connection, and a
// whole sealed session relayed to a viewer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../relay_inbound_fake.h"
#include "corvane_core/crypto.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_core/recovery.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_host_core/io/relay.h"
#include "corvane_host_core/io/state_roster_store.h"
#include "corvane_host_core/io/transport.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/host_runtime_stub.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/recording_injector.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/viewer_peer.h"
#include "corvane_testkit/ws_client.h"

namespace relay_client_test {
namespace {
using namespace corvane_host_core::transport::relay;
using corvane_proto::Bytes;
using corvane_proto::Value;
using relay_test::InboundTap;
using Kind = InboundTap::Kind;
namespace mt = corvane_proto::msg_type;
namespace storage = corvane_core::storage;
using nlohmann::json;
using std::chrono::milliseconds;
using namespace corvane_testkit;

const RelayIdentity kIdentity{"host-1", "Desk", "Linux", "0.0.103"};
const std::string kConnectFailed = "relay connect failed; retrying";
const std::string kSilent =
    "relay socket inbound-silent past the read deadline; treating it as dead and reconnecting";
const std::string kSized = "[CV-HOST-RELAY-SNDBUF] relay socket send buffer sized from the video ceiling";
const std::string kStale = "[CV-HOST-RELAY-STALE] stale video dropped from the relay queue";
const std::string kTimedOut = "relay connect timed out (connect, TLS and upgrade)";
const std::string kStalledWrite =
    "relay write made no progress within the read deadline; treating the connection as dead and reconnecting";
const std::string kOrphaned = "relay session frames dropped: the connection they were queued for has ended";
const std::string kQueueFull = "relay send queue full; frames refused";
// Filler that backs up a relay which stopped reading.
constexpr std::size_t kFiller = 262144;
constexpr int kFillerFrames = 32;  // 8 MiB

Bytes plain(std::uint8_t type, std::initializer_list<Value> v) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(v));
}
Bytes sized_frame(std::uint8_t type, std::uint8_t flags, std::size_t total) {
  return corvane_proto::build_raw_message(type, flags, 0, Bytes(total - corvane_proto::FRAME_HEADER_LEN, 0x5a));
}

RelayTiming quick(milliseconds backoff_unit = milliseconds(20)) {
  RelayTiming t;
  t.backoff_unit = backoff_unit;
  return t;
}

// Polls until `pred` holds or the time-out passes.
template <class Pred>
bool eventually(Pred pred, milliseconds timeout = milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

std::vector<std::int64_t> backoffs(const LogCapture& logs) {
  std::vector<std::int64_t> out;
  for (const auto& r : logs.with_message(kConnectFailed)) out.push_back(std::stoll(*r.field("backoff")));
  return out;
}

// The runtime around one relay client: a private state directory, the
// asynchronous runtime on a thread and the inbound channel.
struct Host {
  TempStateDir state;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  InboundTap inbound;
  std::optional<RelayClient> client;
  std::thread thread;

  explicit Host(std::size_t capacity = corvane_host_core::transport::INBOUND_CAPACITY) : inbound(capacity) {}

  void start(const std::string& url, const RelayTiming& timing = quick()) {
    client = RelayClient::spawn_with_deadline(io.get_executor(), url, kIdentity, inbound.sender(), timing);
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    if (client) client->shutdown();
    client.reset();
    work.reset();
    if (thread.joinable()) thread.join();
  }
  ~Host() { stop(); }

  void expect_up() { ASSERT_TRUE(inbound.next_of(Kind::Up)) << "no RelayUp"; }
  Bytes next_frame(std::optional<std::uint8_t> type = std::nullopt) {
    auto item = inbound.next_of(Kind::Frame, type);
    EXPECT_TRUE(item) << "no relay frame";
    return item ? item->frame : Bytes{};
  }
};

// Sends a marker through the client and waits until the relay has it: the
// client has handled everything before it.
// The relay reports it as "unrouted" from a registered host, as "ignored"
// from a connection it refused.
void sync_through(TestRelay& relay, Host& host, std::size_t marker_len, const std::string& event = "unrouted") {
  ASSERT_TRUE(host.client->send(sized_frame(mt::CURSOR_SYNC, 0, marker_len)));
  json match{{"type", mt::CURSOR_SYNC}};
  if (event == "unrouted") match["len"] = marker_len;
  ASSERT_TRUE(relay.wait_event(event, match));
}

// Stops the relay reading from host-1 and queues 8 MiB of session frames:
// the client's writes back up, and what is queued next waits behind them on
// this connection.
void stall(TestRelay& relay, Host& host) {
  relay.command("pause host-1");
  for (int i = 0; i < kFillerFrames; ++i) ASSERT_TRUE(host.client->send(sized_frame(mt::CURSOR_SYNC, 0, kFiller)));
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_GT(host.client->outbound_depth(), 0u) << "the writes did not back up";
}

// The next `n` frames the relay reports as unrouted, less the filler.
std::vector<int> unrouted_lengths(TestRelay& relay, std::size_t n) {
  std::vector<int> lengths;
  while (lengths.size() < n) {
    auto ev = relay.wait_event("unrouted");
    if (!ev) break;
    const int len = (*ev)["len"].get<int>();
    if (len != static_cast<int>(kFiller)) lengths.push_back(len);
  }
  return lengths;
}

using corvane_testkit::SilentListener;

struct TlsRelay {
  TempDir dir;
  TestCa ca{dir.path()};
  TestRelay relay;
  ScopedEnv trust{"SSL_CERT_FILE", ca.ca_file().string()};

  static TestRelayOptions options(const TestCa& ca, unsigned ping = 0) {
    TestRelayOptions o;
    o.cert_file = ca.cert_file();
    o.key_file = ca.key_file();
    o.ping_interval_secs = ping;
    return o;
  }
  TlsRelay() : relay(options(ca)) {}
};

TEST(RelayClient, RegistersHeartbeatsDeliversAndShutsDownOverTls) {
  TlsRelay env;
  Host host;
  RelayTiming timing = quick();
  timing.heartbeat = milliseconds(100);
  host.start(env.relay.wss_url(), timing);
  host.expect_up();

  auto reg = env.relay.wait_event("register");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["accepted"], true);
  EXPECT_EQ((*reg)["elements"], 4);
  EXPECT_EQ((*reg)["device"], "host-1");
  EXPECT_EQ((*reg)["name"], "Desk");
  EXPECT_EQ((*reg)["platform"], "Linux");
  EXPECT_EQ((*reg)["version"], "0.0.103");
  EXPECT_EQ(env.relay.wait_event("connected", {{"conn", (*reg)["conn"]}})->at("scheme"), "wss");
  // The relay's answer reaches the runtime as the frame it was.
  EXPECT_EQ(host.next_frame(), plain(mt::AGENT_STATUS, {Value::boolean(true)}));

  EXPECT_TRUE(env.relay.wait_event("heartbeat", {{"device", "host-1"}}));
  EXPECT_TRUE(env.relay.wait_event("heartbeat", {{"device", "host-1"}}));

  const Bytes congestion = corvane_proto::build_raw_message(mt::MSG_CONGESTION, 0, 0, Bytes{0, 0, 1, 0});
  env.relay.command("inject host-1 " + to_hex(congestion));
  EXPECT_EQ(host.next_frame(), congestion);

  // Shutdown while serving: what was queued first, then the close, then the notice.
  ASSERT_TRUE(host.client->send(sized_frame(mt::CURSOR_SYNC, 0, 33)));
  host.client->shutdown();
  EXPECT_TRUE(env.relay.wait_event("unrouted", {{"len", 33}}));
  auto closed = env.relay.wait_event("closed", {{"device", "host-1"}});
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "close message");
  EXPECT_TRUE(host.inbound.next_of(Kind::Closed));
  EXPECT_TRUE(eventually([&] { return host.client->ended(); }));
  EXPECT_FALSE(host.client->send(sized_frame(mt::CURSOR_SYNC, 0, 33)));
}

TEST(RelayClient, AnUntrustedCertificateIsAConnectFailure) {
  TlsRelay env;
  TempDir other;
  TestCa stranger(other.path(), "Someone Else");
  ScopedEnv distrust("SSL_CERT_FILE", stranger.ca_file().string());
  LogCapture logs;
  Host host;
  host.start(env.relay.wss_url(), quick(milliseconds(10)));
  ASSERT_TRUE(eventually([&] { return logs.count(kConnectFailed) >= 3; })) << logs.dump();
  EXPECT_EQ(*logs.find(kConnectFailed)->field("url"), env.relay.wss_url());
  const auto seen = backoffs(logs);
  EXPECT_EQ(std::vector<std::int64_t>(seen.begin(), seen.begin() + 3), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_TRUE(env.relay.wait_event("tls_failed"));
  EXPECT_TRUE(env.relay.events("connected").empty());

  // Shutdown while waiting: the task ends without a notice.
  host.client->shutdown();
  EXPECT_TRUE(eventually([&] { return host.client->ended(); }));
  EXPECT_TRUE(host.inbound.drain().empty());
}

TEST(RelayClient, ARefusingRelayGetsTheGrowingBackoff) {
  TestRelay relay;
  relay.command("refuse-connections on");
  LogCapture logs;
  Host host;
  host.start(relay.ws_url(), quick(milliseconds(3)));
  ASSERT_TRUE(eventually([&] { return logs.count(kConnectFailed) >= 7; })) << logs.dump();
  const auto seen = backoffs(logs);
  EXPECT_EQ(std::vector<std::int64_t>(seen.begin(), seen.begin() + 7),
            (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_FALSE(host.inbound.next(milliseconds(0)));
}

// A relay that refuses every connect: once the back-off has reached its
// longest wait the handle says the relay does not answer, with the error,
// and the next registration clears it.
TEST(RelayClient, SaysARelayDoesNotAnswerOnceTheBackoffIsAtItsLongest) {
  TestRelay relay;
  relay.command("refuse-connections on");
  LogCapture logs;
  Host host;
  host.start(relay.ws_url(), quick(milliseconds(3)));
  ASSERT_TRUE(eventually([&] { return logs.count(kConnectFailed) >= 6; })) << logs.dump();
  ASSERT_TRUE(eventually([&] { return host.client->unreachable().has_value(); }));
  const auto trouble = *host.client->unreachable();
  EXPECT_NE(trouble.error.find("declined"), std::string::npos) << trouble.error;
  EXPECT_GT(trouble.since_unix, 1'700'000'000u);
  relay.command("refuse-connections off");
  host.expect_up();
  EXPECT_FALSE(host.client->unreachable());
}

TEST(RelayClient, ReconnectsAfterADropAndResetsTheBackoffOnlyOnABinaryMessage) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  // Two connections that never hear anything: the backoff keeps growing.
  relay.command("mute-new on");
  host.start(relay.ws_url(), quick(milliseconds(20)));
  for (int i = 0; i < 2; ++i) {
    host.expect_up();
    auto reg = relay.wait_event("register");
    ASSERT_TRUE(reg);
    if (i == 1) relay.command("refuse-connections on");
    relay.command("drop #" + std::to_string((*reg)["conn"].get<int>()));
    ASSERT_TRUE(host.inbound.next_of(Kind::Closed));
  }
  ASSERT_TRUE(eventually([&] { return logs.count(kConnectFailed) >= 1; }));
  EXPECT_EQ(backoffs(logs).front(), 4);

  // A connection that receives a frame sets it back to one step.
  relay.command("mute-new off");
  relay.command("refuse-connections off");
  host.expect_up();
  EXPECT_EQ(host.next_frame(), plain(mt::AGENT_STATUS, {Value::boolean(true)}));
  const auto failures_before = logs.count(kConnectFailed);
  relay.command("refuse-connections on");
  relay.command("drop host-1");
  ASSERT_TRUE(host.inbound.next_of(Kind::Closed));
  ASSERT_TRUE(eventually([&] { return logs.count(kConnectFailed) > failures_before; }));
  EXPECT_EQ(backoffs(logs)[failures_before], 2);
  EXPECT_EQ(relay.events("register").size(), 3u);
}

TEST(RelayClient, ClearsARefusedTokenOnceAndRegistersWithoutIt) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  ASSERT_TRUE(storage::save_agent_token("tok-1"));
  ASSERT_TRUE(storage::add_paired_client_with_origin("viewer-1", std::string(43, 'A') + "=", "Laptop",
                                                     storage::PairingOrigin::Code));
  relay.command("token host-1 tok-1");
  relay.command("refuse-token Auth failed: token revoked");
  host.start(relay.ws_url());
  host.expect_up();

  auto first = relay.wait_event("register");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["token"], "tok-1");
  EXPECT_EQ((*first)["paired"], json::array({"viewer-1"}));
  EXPECT_EQ((*first)["accepted"], false);
  auto second = relay.wait_event("register");
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)["token"].is_null());
  EXPECT_EQ((*second)["elements"], 4);
  EXPECT_EQ((*second)["accepted"], true);
  EXPECT_EQ((*second)["conn"], (*first)["conn"]);

  // Both answers reach the runtime, the refusal first.
  EXPECT_EQ(host.next_frame(),
            plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str("Auth failed: token revoked")}));
  EXPECT_EQ(host.next_frame(), plain(mt::AGENT_STATUS, {Value::boolean(true)}));
  EXPECT_EQ(host.state.read_raw("agent-token"), "");
  auto warn = logs.find("relay rejected the stored agent token; cleared it and re-registering tokenless — re-pair "
                        "to mint a new one");
  ASSERT_TRUE(warn) << logs.dump();
  EXPECT_EQ(*warn->field("reason"), "Auth failed: token revoked");

  // A second refusal on the same connection is only delivered.
  const Bytes again = plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str("Auth failed: again")});
  relay.command("inject host-1 " + to_hex(again));
  EXPECT_EQ(host.next_frame(), again);
  sync_through(relay, host, 21);
  EXPECT_EQ(relay.events("register").size(), 2u);
}

TEST(RelayClient, KeepsPresentingATokenItCannotClear) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  ASSERT_TRUE(storage::save_agent_token("tok-1"));
  // The store's temporary file cannot be created: the clearing write fails.
  std::filesystem::create_directory(host.state.state_dir() / ".agent-token.tmp");
  relay.command("refuse-token Token subject mismatch");
  host.start(relay.ws_url());
  host.expect_up();
  EXPECT_EQ(host.next_frame(), plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str("Token subject mismatch")}));
  sync_through(relay, host, 22, "ignored");
  auto err = logs.find("relay rejected the stored agent token but it could NOT be cleared; this host will keep "
                       "re-presenting it and stays unreachable until it is re-paired locally");
  ASSERT_TRUE(err) << logs.dump();
  EXPECT_EQ(*err->field("reason"), "Token subject mismatch");
  EXPECT_FALSE(err->field("error")->empty());
  EXPECT_EQ(host.state.read_raw("agent-token"), "tok-1");
  EXPECT_EQ(relay.events("register").size(), 1u);

  // Every later registration presents it again.
  host.client->reregister();
  ASSERT_TRUE(eventually([&] { return relay.events("register").size() == 2; }));
  EXPECT_EQ(relay.events("register")[1]["token"], "tok-1");
}

TEST(RelayClient, ARecoveryRelayNeverHandlesTokenRefusals) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  ASSERT_TRUE(storage::save_agent_token("tok-1"));
  // A pin that cannot be used: the relay counts as a recovery relay and no token can be had.
  host.state.write_raw("recovery-endpoint", "{}");
  const auto before = corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.load();
  host.start(relay.ws_url());
  EXPECT_EQ(corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.load(), before + 1);
  host.expect_up();
  auto reg = relay.wait_event("register");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["token"], "recovery-enrollment-required");
  EXPECT_EQ(host.next_frame(),
            plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str("Auth failed: unknown agent token")}));
  sync_through(relay, host, 23, "ignored");
  EXPECT_EQ(relay.events("register").size(), 1u);
  EXPECT_EQ(host.state.read_raw("agent-token"), "tok-1");
  host.stop();
  EXPECT_EQ(corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.load(), before);
}

TEST(RelayClient, VideoThatWentStaleBehindASlowRelaySkipsToTheNextKeyframe) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  host.start(relay.ws_url());
  host.expect_up();
  host.next_frame(mt::AGENT_STATUS);
  const RelayClient& c = *host.client;
  stall(relay, host);

  // Queued behind the stalled writes; each frame has its own length.
  const auto depth = c.outbound_depth();
  ASSERT_TRUE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x0d, 40), sized_frame(mt::VIDEO_FRAME, 0x0e, 41)}));
  ASSERT_TRUE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x0c, 42)}));
  ASSERT_TRUE(c.send(sized_frame(mt::AUDIO_FRAME, 0x0c, 43)));
  ASSERT_TRUE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x1c, 44), sized_frame(mt::VIDEO_FRAME, 0x1c, 45)}));
  ASSERT_TRUE(c.send(sized_frame(mt::CURSOR_SYNC, 0, 46)));
  EXPECT_EQ(c.outbound_depth(), depth + 40 + 41 + 42 + 43 + 44 + 45 + 46);
  EXPECT_TRUE(c.video_handoff_paused(true));
  // Let them grow older than the stale limit.
  std::this_thread::sleep_for(milliseconds(300));
  relay.command("resume host-1");
  ASSERT_TRUE(eventually([&] { return c.outbound_depth() == 0 && !c.video_handoff_paused(true); }));

  // Fresh delta video after the stale run is dropped too, until a keyframe.
  ASSERT_TRUE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x0c, 47)}));
  ASSERT_TRUE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x0e, 48)}));
  ASSERT_TRUE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x0c, 49)}));
  EXPECT_EQ(unrouted_lengths(relay, 6), (std::vector<int>{40, 41, 43, 46, 48, 49}));
  ASSERT_TRUE(eventually([&] { return c.outbound_depth() == 0 && !c.video_handoff_paused(true); }));

  EXPECT_EQ(c.stale_video_dropped(), 4u);
  const auto stale = logs.with_message(kStale);
  ASSERT_EQ(stale.size(), 3u);
  EXPECT_EQ(*stale[0].field("dropped_total"), "1");
  EXPECT_EQ(*stale[1].field("dropped_total"), "2");
  EXPECT_EQ(*stale[2].field("dropped_total"), "4");
  EXPECT_GE(std::stoll(*stale[0].field("age_ms")), 250);
  EXPECT_FALSE(c.needs_keyframe());
  const auto [needs, delay_ms] = c.take_queue_receipt();
  EXPECT_FALSE(needs);
  EXPECT_GE(delay_ms, 250.0);
  EXPECT_EQ(c.write_progress().first, kFillerFrames * kFiller + 40 + 41 + 43 + 46 + 48 + 49);
  const auto tally = c.take_wire_accounting();
  EXPECT_EQ(tally.video_msgs, 4u);
  EXPECT_EQ(tally.audio_msgs, 1u);
  EXPECT_EQ(tally.other_msgs, kFillerFrames + 1u);
  EXPECT_EQ(c.take_wire_accounting(), corvane_proto::acct::ByteTally{});
}

// The relay routes a host's frames to its current session, and sessions end
// with their connection: what was queued for one never reaches the next.
// The relay's own messages are still written after an outage.
TEST(RelayClient, SessionFramesNeverOutliveTheirConnection) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  host.start(relay.ws_url());
  host.expect_up();
  auto first = relay.wait_event("register");
  ASSERT_TRUE(first);
  host.next_frame(mt::AGENT_STATUS);
  const RelayClient& c = *host.client;
  stall(relay, host);
  ASSERT_TRUE(c.send(sized_frame(mt::CURSOR_SYNC, 0, 77)));
  ASSERT_TRUE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x0e, 78)}));
  ASSERT_TRUE(c.send(corvane_host_core::control::build_agent_sleep()));

  relay.command("refuse-connections on");
  relay.command("drop host-1");
  ASSERT_TRUE(host.inbound.next_of(Kind::Closed));
  // No connection: a session frame has nowhere to go; the relay's own one waits.
  EXPECT_FALSE(c.send(sized_frame(mt::CURSOR_SYNC, 0, 79)));
  EXPECT_FALSE(c.send_video_batch({sized_frame(mt::VIDEO_FRAME, 0x0e, 80)}));
  ASSERT_TRUE(c.send(corvane_host_core::control::build_agent_sleep()));
  relay.command("refuse-connections off");
  host.expect_up();
  auto second = relay.wait_event("register");
  ASSERT_TRUE(second);
  ASSERT_NE((*second)["conn"], (*first)["conn"]);

  // Frames queued on the new connection go out as ever.
  ASSERT_TRUE(c.send(sized_frame(mt::CURSOR_SYNC, 0, 81)));
  EXPECT_EQ(unrouted_lengths(relay, 1), std::vector<int>{81});
  const auto sleeps = relay.events("agent_sleep");
  ASSERT_EQ(sleeps.size(), 2u);
  for (const auto& ev : sleeps) EXPECT_EQ(ev["conn"], (*second)["conn"]);
  for (const auto& ev : relay.events("unrouted")) {
    if (ev["conn"] == (*second)["conn"]) {
      EXPECT_EQ(ev["len"], 81) << ev.dump();
    }
  }
  auto dropped = logs.find(kOrphaned);
  ASSERT_TRUE(dropped) << logs.dump();
  EXPECT_EQ(dropped->level, corvane_core::logging::Level::Info);
  EXPECT_LE(logs.count(kOrphaned), 2u) << "one line per 10 s";
  EXPECT_TRUE(eventually([&] { return c.outbound_depth() == 0 && !c.video_handoff_paused(true); }));
}

TEST(RelayClient, ARelayThatNeverAnswersTheUpgradeIsTriedAgainAfterTheBackoff) {
  SilentListener silent;
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    LogCapture logs;
    Host host;
    RelayTiming timing = quick(milliseconds(10));
    timing.connect_timeout = milliseconds(300);
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/ws";
    const auto accepted = silent.accepted();
    host.start(url, timing);
    ASSERT_TRUE(eventually([&] { return logs.count(kConnectFailed) >= 3; })) << logs.dump();
    const auto timed_out = logs.with_message(kTimedOut);
    ASSERT_GE(timed_out.size(), 3u);
    EXPECT_EQ(timed_out[0].level, corvane_core::logging::Level::Warn);
    EXPECT_EQ(*timed_out[0].field("url"), url);
    EXPECT_EQ(*timed_out[0].field("timeout_ms"), "300");
    const auto seen = backoffs(logs);
    EXPECT_EQ(std::vector<std::int64_t>(seen.begin(), seen.begin() + 3), (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_GE(silent.accepted() - accepted, 3u);
    EXPECT_FALSE(host.inbound.next(milliseconds(0)));
    // Shutdown in the middle of an attempt ends the task without a notice.
    host.client->shutdown();
    EXPECT_TRUE(eventually([&] { return host.client->ended(); }));
    EXPECT_TRUE(host.inbound.drain().empty());
  }
}

// Megabytes queued for a relay that stopped reading: the connection's
// deadlines keep running while the write waits, and the host reconnects.
TEST(RelayClient, ARelayThatStopsReadingIsGivenUpOnWhileAWriteWaits) {
  struct Case {
    const char* name;
    unsigned ping_secs;  // the relay's pings keep the read deadline away
    milliseconds read_deadline;
    std::string warning;
  };
  const Case cases[] = {
      {"silent relay", 0, milliseconds(800), kSilent},
      {"relay that still pings", 1, milliseconds(2500), kStalledWrite},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestRelayOptions options;
    options.ping_interval_secs = k.ping_secs;
    TestRelay relay(options);
    LogCapture logs;
    Host host;
    RelayTiming timing = quick();
    timing.read_deadline = k.read_deadline;
    host.start(relay.ws_url(), timing);
    host.expect_up();
    host.next_frame(mt::AGENT_STATUS);
    const RelayClient& c = *host.client;
    stall(relay, host);
    if (k.ping_secs > 0) {
      // The queue is bounded: past 16 MiB a batch is refused.
      bool refused = false;
      for (int i = 0; i < 64 && !refused; ++i) refused = !c.send(sized_frame(mt::CURSOR_SYNC, 0, kFiller));
      EXPECT_TRUE(refused);
      EXPECT_LE(c.outbound_depth(), 16u * 1024 * 1024);
      auto full = logs.find(kQueueFull);
      ASSERT_TRUE(full) << logs.dump();
      EXPECT_EQ(full->level, corvane_core::logging::Level::Warn);
      EXPECT_EQ(*full->field("bound_bytes"), "16777216");
    }
    ASSERT_TRUE(host.inbound.next_of(Kind::Closed));
    EXPECT_TRUE(logs.contains(k.warning)) << logs.dump();
    host.expect_up();
    EXPECT_TRUE(eventually([&] { return c.outbound_depth() == 0; }));
    ASSERT_TRUE(c.send(sized_frame(mt::CURSOR_SYNC, 0, 82)));
    EXPECT_EQ(unrouted_lengths(relay, 1), std::vector<int>{82});
  }
}

TEST(RelayClient, SizesTheSendBufferOnEveryConnectAndOnRequest) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  relay.command("refuse-connections on");
  host.start(relay.ws_url(), quick(milliseconds(10)));
  host.client->size_send_buffer(16e6, 0);
  relay.command("refuse-connections off");
  host.expect_up();
  sync_through(relay, host, 24);
  auto sized = logs.with_message(kSized);
  ASSERT_FALSE(sized.empty()) << logs.dump();
  EXPECT_EQ(*sized.back().field("requested"), "500000");
  EXPECT_NE(*sized.back().field("actual"), "0");

  // A small move is not requested; a large one is applied at once.
  host.client->size_send_buffer(16.5e6, 0);
  host.client->size_send_buffer(200e6, 128e3);
  sync_through(relay, host, 25);
  sized = logs.with_message(kSized);
  EXPECT_EQ(*sized.back().field("requested"), "4194304");
  const auto count = sized.size();

  // The size last requested is applied again after a reconnect.
  relay.command("drop host-1");
  ASSERT_TRUE(host.inbound.next_of(Kind::Closed));
  host.expect_up();
  sync_through(relay, host, 26);
  sized = logs.with_message(kSized);
  ASSERT_EQ(sized.size(), count + 1);
  EXPECT_EQ(*sized.back().field("requested"), "4194304");
}

TEST(RelayClient, ASilentRelayIsDroppedAtTheReadDeadline) {
  TestRelay relay;
  LogCapture logs;
  Host host;
  relay.command("mute-new on");
  RelayTiming timing = quick();
  timing.read_deadline = std::chrono::seconds(1);
  host.start(relay.ws_url(), timing);
  host.expect_up();
  ASSERT_TRUE(host.inbound.next_of(Kind::Closed));
  auto warn = logs.find(kSilent);
  ASSERT_TRUE(warn) << logs.dump();
  EXPECT_EQ(*warn->field("deadline_secs"), "1");
  relay.command("mute-new off");
  host.expect_up();
}

TEST(RelayClient, PingsKeepAQuietConnectionAlive) {
  TestRelayOptions options;
  options.ping_interval_secs = 1;
  TestRelay relay(options);
  LogCapture logs;
  Host host;
  RelayTiming timing = quick();
  timing.read_deadline = milliseconds(2500);
  host.start(relay.ws_url(), timing);
  host.expect_up();
  host.next_frame(mt::AGENT_STATUS);
  // Twice the deadline with nothing but the relay's pings.
  std::this_thread::sleep_for(milliseconds(5000));
  EXPECT_FALSE(logs.contains(kSilent)) << logs.dump();
  EXPECT_FALSE(host.inbound.next(milliseconds(0)));
  EXPECT_EQ(relay.events("closed").size(), 0u);
}

TEST(RelayClient, AnInboundMessageOverTheLimitEndsTheConnection) {
  TestRelay relay;
  Host host;
  host.start(relay.ws_url());
  host.expect_up();
  host.next_frame(mt::AGENT_STATUS);
  relay.command("inject-size host-1 1 262144");
  EXPECT_EQ(host.next_frame().size(), 262144u);
  relay.command("inject-size host-1 1 262145");
  ASSERT_TRUE(host.inbound.next_of(Kind::Closed));
  host.expect_up();
}

TEST(RelayClient, FullOrClosedInboundChannelsAndGoneHandles) {
  TestRelay relay;
  {
    // A full channel drops frames; the connection goes on. The first drop
    // warns at once, whatever earlier tests of this process dropped.
    corvane_host_core::transport::PLANE_DROP_WARNING.reset();
    LogCapture logs;
    Host host(1);
    host.start(relay.ws_url());
    host.expect_up();
    ASSERT_TRUE(relay.wait_event("register"));
    // One slot for AGENT_STATUS and two more frames: two of the three are
    // dropped (AGENT_STATUS too when it came while RelayUp held the slot).
    const Bytes f = plain(mt::MSG_PAIRED_CLIENTS, {});
    relay.command("inject host-1 " + to_hex(f));
    relay.command("inject host-1 " + to_hex(f));
    const std::string full = "control plane full — dropping inbound data frames (1s summary)";
    EXPECT_TRUE(eventually([&] { return logs.contains(full); })) << logs.dump();
    // The warning counted the first drop and set the count back to zero;
    // the second drop comes before the slot is freed, else the second
    // frame could take it and `later` be the one dropped.
    EXPECT_TRUE(eventually([] { return corvane_host_core::transport::plane_drops_snapshot() >= 1; }));
    host.inbound.drain();
    const Bytes later = plain(mt::MSG_AUDIO_CONFIG_RETRY, {});
    relay.command("inject host-1 " + to_hex(later));
    EXPECT_EQ(host.next_frame(mt::MSG_AUDIO_CONFIG_RETRY), later);

    // A closed channel ends the task without a notice.
    host.inbound.close();
    relay.command("inject host-1 " + to_hex(f));
    EXPECT_TRUE(eventually([&] { return host.client->ended(); }));
    EXPECT_TRUE(relay.wait_event("closed", {{"device", "host-1"}}));
  }
  {
    // Every handle gone: the task ends without a notice.
    Host host;
    host.start(relay.ws_url());
    host.expect_up();
    host.client.reset();
    EXPECT_TRUE(relay.wait_event("closed", {{"device", "host-1"}}));
    EXPECT_FALSE(host.inbound.next_of(Kind::Closed, std::nullopt, milliseconds(200)));
  }
}

// However the task ends, the connection it opened is closed: here the
// runtime is gone by the time the relay accepted the registration.
TEST(RelayClient, EveryTeardownClosesTheConnection) {
  TestRelay relay;
  for (int i = 0; i < 60; ++i) {
    Host host;
    host.inbound.close();
    const auto started = std::chrono::steady_clock::now();
    host.start(relay.ws_url());
    ASSERT_TRUE(relay.wait_event("register")) << "teardown " << i;
    ASSERT_TRUE(eventually([&] { return host.client->ended(); }, milliseconds(10000))) << "teardown " << i;
    ASSERT_TRUE(relay.wait_event("closed", {{"device", "host-1"}}, milliseconds(10000))) << "teardown " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

// The host side of a relayed session: the session engine fed from the relay
// client, its sends written back through it.
struct RelayedHost {
  Host host;
  corvane_core::crypto::KeyPair keys = *corvane_core::crypto::generate_keypair();
  corvane_host_core::roster_store::StateRosterStore roster;
  corvane_host_core::session_driver::SessionDriver driver{
      corvane_host_core::session_driver::HostIdentity{"host-1", "Desk", "Linux",
                                                      Bytes(keys.private_key.begin(), keys.private_key.end()),
                                                      Bytes(keys.public_key.begin(), keys.public_key.end())},
      corvane_host_core::session_driver::DriverConfig{}, roster, corvane_core::random::system_random()};
  RecordingInjector injector;
  HostRuntimeStub stub{driver, injector};
  std::vector<Bytes> written;  // every frame the engine sent, in order

  // Carries the relay's frames to the engine and its answers back until
  // `done` holds.
  template <class Pred>
  bool pump_until(Pred done, milliseconds timeout = milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      auto item = host.inbound.next(milliseconds(5));
      if (item && item->kind == Kind::Frame) {
        stub.deliver(HostRuntimeStub::Source::relay(), item->frame, std::chrono::steady_clock::now());
      } else if (item && item->kind == Kind::Closed) {
        stub.relay_closed();
      }
      for (auto& f : stub.take_sent(HostRuntimeStub::Source::relay())) {
        written.push_back(f);
        EXPECT_TRUE(host.client->send(std::move(f)));
      }
    }
    return true;
  }
};

TEST(RelayClient, ASealedSessionRunsThroughTheRelayUnchangedAndInOrder) {
  TlsRelay env;
  env.relay.command("pair host-1 viewer-1");
  RelayedHost h;
  ViewerPeer viewer("viewer-1");
  ASSERT_TRUE(storage::add_paired_client_with_origin("viewer-1", viewer.public_key_base64(), "Laptop",
                                                     storage::PairingOrigin::Code));
  h.driver.set_display_info(corvane_host_core::control::build_display_info(1920, 1080, "Main", 960, 540));
  h.host.start(env.relay.wss_url());
  h.host.expect_up();
  ASSERT_TRUE(env.relay.wait_event("register"));

  WsTestClient ws;
  ASSERT_EQ(ws.connect(env.relay.wss_url()), "");
  ASSERT_TRUE(ws.send(viewer.auth_request()));
  ASSERT_TRUE(ws.read_type(mt::AUTH_RESPONSE));
  ASSERT_TRUE(ws.send(viewer.session_request("host-1")));
  auto ready = ws.read_type(mt::SESSION_READY);
  ASSERT_TRUE(ready);
  Bytes keep(ready->begin() + 8, ready->end());
  const std::string sid(*corvane_proto::read_body(keep)->at(0).as_raw_str());

  // From here every frame the viewer receives comes from the engine.
  std::vector<Bytes> received;
  auto read_one = [&]() -> std::optional<Bytes> {
    auto m = ws.read();
    EXPECT_EQ(m.kind, WsTestClient::Message::Kind::Binary) << m.error;
    if (m.kind != WsTestClient::Message::Kind::Binary) return std::nullopt;
    received.push_back(m.data);
    return m.data;
  };
  auto read_until = [&](std::uint8_t type) -> Bytes {
    while (auto f = read_one()) {
      if (!f->empty() && (*f)[0] == type) return *f;
    }
    return {};
  };
  // The engine answers the relay's session notice with its host facts,
  // then Noise XX runs through the relay, then the client information.
  ASSERT_TRUE(ws.send(viewer.noise_message_1(sid)));
  ASSERT_TRUE(h.pump_until([&] {
    return std::any_of(h.written.begin(), h.written.end(), [](const Bytes& f) { return f[0] == mt::NOISE_HANDSHAKE; });
  }));
  ASSERT_TRUE(viewer.read_noise_message_2(read_until(mt::NOISE_HANDSHAKE)));
  ASSERT_TRUE(ws.send(viewer.noise_message_3()));
  ViewerClientInfo info;
  info.session_id = sid;
  ASSERT_TRUE(ws.send(ViewerPeer::client_info(info)));
  ASSERT_TRUE(h.pump_until([&] { return !h.stub.established.empty(); }));
  EXPECT_EQ(h.stub.established.front(), sid);

  // Sealed pings in a burst; every sealed pong opens, in order.
  constexpr int N = 40;
  for (int i = 0; i < N; ++i) {
    Bytes stamp(8, 0);
    stamp[7] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(ws.send(viewer.seal(mt::E2E_PING, stamp)));
  }
  auto pongs = [&] {
    return std::count_if(h.written.begin(), h.written.end(), [](const Bytes& f) { return f[0] == mt::E2E_PONG; });
  };
  ASSERT_TRUE(h.pump_until([&] { return pongs() >= N; }));
  for (int i = 0; i < N; ++i) {
    auto opened = viewer.open(read_until(mt::E2E_PONG));
    ASSERT_TRUE(opened) << "pong " << i;
    EXPECT_EQ(opened->plaintext.back(), i);
  }
  // Byte for byte what the engine wrote, in its order.
  while (received.size() < h.written.size() && read_one()) {
  }
  EXPECT_EQ(received.size(), h.written.size());
  EXPECT_TRUE(received == h.written);

  // Raw video packets of a relayed session pass unchanged and in order too.
  std::vector<Bytes> packets;
  for (int i = 0; i < 30; ++i) {
    std::vector<Bytes> batch;
    for (int k = 0; k < 3; ++k) {
      Bytes body(500 + i * 10 + k, static_cast<std::uint8_t>(i));
      batch.push_back(corvane_proto::build_raw_message(mt::VIDEO_FRAME, i % 10 == 0 ? 0x1e : 0x1c,
                                                       static_cast<std::uint16_t>(3 * i + k), body));
      packets.push_back(batch.back());
    }
    ASSERT_TRUE(h.host.client->send_video_batch(std::move(batch)));
  }
  for (const auto& want : packets) {
    auto got = ws.read();
    ASSERT_EQ(got.kind, WsTestClient::Message::Kind::Binary);
    EXPECT_EQ(got.data, want);
  }
  EXPECT_EQ(h.host.client->stale_video_dropped(), 0u);
}

}  // namespace
}  // namespace relay_client_test
