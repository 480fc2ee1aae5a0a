// The relay checked from outside: raw WebSocket clients playing host and
// viewer against the corvane-relay program on 127.0.0.1.
#include <gtest/gtest.h>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/ws_client.h"

namespace relay_test {
namespace {
using namespace corvane_testkit;
using corvane_proto::Bytes;
using corvane_proto::Value;
namespace mt = corvane_proto::msg_type;
using nlohmann::json;
using Kind = WsTestClient::Message::Kind;

// Same form as the frames the relay writes itself, which lets the tests compare a whole answer
// with one expected frame instead of picking it apart.
Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

// The body's elements, copied out as JSON-like text for easy comparison.
std::vector<Value> body_of(const Bytes& frame, Bytes& keep) {
  // The values returned point into this copy, so each body still in use needs a `keep` of its own.
  keep.assign(frame.begin() + corvane_proto::FRAME_HEADER_LEN, frame.end());
  auto items = corvane_proto::read_body(keep);
  // A bad body is noted as a failure but does not end the test; the caller gets an empty vector
  // and therefore checks the size before it indexes.
  EXPECT_TRUE(items.has_value()) << "body is not an array";
  return items.value_or(std::vector<Value>{});
}

// A value of another type gives a visible marker instead of an exception, so the failed comparison
// shows what went wrong.
std::string text(const Value& v) { return corvane_proto::v_string(v).value_or("<not text>"); }

// A raw client that has registered as a host.
struct Host {
  WsTestClient ws;
  std::string id;
};

// Connects, registers and checks the verdict in the first element of the answer. `extra` goes
// after the four fixed elements; a token and a list of paired viewers make it six. A failed ASSERT
// leaves only this function, and the calling test goes on.
void register_host(TestRelay& relay, Host& host, const std::string& id, std::initializer_list<Value> extra = {},
                   bool expect_ok = true) {
  host.id = id;
  ASSERT_EQ(host.ws.connect(relay.ws_url()), "");
  const std::string name = "Host " + id;  // the values borrow their texts
  std::vector<Value> items{Value::str(id), Value::str(name), Value::str("Linux"), Value::str("0.0.103")};
  items.insert(items.end(), extra.begin(), extra.end());
  const Bytes body = corvane_proto::write_body(items);
  ASSERT_TRUE(host.ws.send(corvane_proto::build_raw_message(mt::AGENT_REGISTER, 0, 0, body)));
  auto status = host.ws.read_type(mt::AGENT_STATUS);
  ASSERT_TRUE(status.has_value());
  Bytes keep;
  auto el = body_of(*status, keep);
  ASSERT_FALSE(el.empty());
  EXPECT_EQ(el[0].as_bool(), expect_ok);
}

// Connects and authenticates in one go, so `ws` must be a fresh client. The answer has at least
// two elements, the verdict first; with `expect_ok` false the relay must still answer, only with a
// refusal.
void auth_viewer(TestRelay& relay, WsTestClient& ws, const std::string& id, bool expect_ok = true) {
  ASSERT_EQ(ws.connect(relay.ws_url()), "");
  ASSERT_TRUE(ws.send(plain(mt::AUTH_REQUEST, {Value::str(id), Value::str("Corvane-Desktop/0.0.103")})));
  auto resp = ws.read_type(mt::AUTH_RESPONSE);
  ASSERT_TRUE(resp.has_value());
  Bytes keep;
  auto el = body_of(*resp, keep);
  ASSERT_GE(el.size(), 2u);
  EXPECT_EQ(el[0].as_bool(), expect_ok);
}

TEST(Relay, RegistersOverTlsWithTheTestCaAndRefusesAnUntrustedOne) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "good");
  std::filesystem::create_directories(dir.path() / "other");
  TestCa ca(dir.path() / "good");
  TestCa stranger(dir.path() / "other", "Someone Else");
  TestRelayOptions options;
  options.cert_file = ca.cert_file();
  options.key_file = ca.key_file();
  TestRelay relay(options);

  {
    // In a block of its own, so that the stranger's CA is out of the environment again before the
    // right one is set.
    ScopedEnv trust("SSL_CERT_FILE", stranger.ca_file().string());
    WsTestClient ws;
    const std::string err = ws.connect(relay.wss_url());
    EXPECT_TRUE(err.starts_with("tls: ")) << err;
  }

  ScopedEnv trust("SSL_CERT_FILE", ca.ca_file().string());
  WsTestClient ws;
  ASSERT_EQ(ws.connect(relay.wss_url()), "");
  ASSERT_TRUE(ws.send(plain(mt::AGENT_REGISTER, {Value::str("host-1"), Value::str("Desk"), Value::str("Linux"),
                                                 Value::str("0.0.103")})));
  auto status = ws.read_type(mt::AGENT_STATUS);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, plain(mt::AGENT_STATUS, {Value::boolean(true)}));
  auto reg = relay.wait_event("register", {{"device", "host-1"}});
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["accepted"], true);
  // Four elements were sent, so there is no token and the event says null rather than an empty
  // text.
  EXPECT_EQ((*reg)["elements"], 4);
  EXPECT_TRUE((*reg)["token"].is_null());
  // The connection number ties the two events together. The connection was made before the
  // registration, so this wait has to find an event older than the one just returned.
  EXPECT_EQ(relay.wait_event("connected", {{"conn", (*reg)["conn"]}})->at("scheme"), "wss");

  ASSERT_TRUE(ws.send(plain(mt::HEARTBEAT, {})));
  EXPECT_TRUE(relay.wait_event("heartbeat", {{"device", "host-1"}}));
}

TEST(Relay, JudgesRegistrationTokens) {
  TestRelay relay;
  relay.command("token host-a tok-a");
  relay.command("token host-b tok-b");
  struct Case {
    const char* device;
    const char* token;
    const char* refusal;  // nullptr: accepted
  };
  // One case for each verdict: the host's own token, one the relay never issued, and one that is
  // valid but was issued to host-b.
  const Case cases[] = {
      {"host-a", "tok-a", nullptr},
      {"host-a", "tok-unknown", "Auth failed: unknown agent token"},
      {"host-a", "tok-b", "Token subject mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    WsTestClient ws;
    ASSERT_EQ(ws.connect(relay.ws_url()), "");
    ASSERT_TRUE(ws.send(plain(mt::AGENT_REGISTER,
                              {Value::str(c.device), Value::str("n"), Value::str("Linux"), Value::str("1"),
                               Value::str(c.token), Value::array({Value::str("viewer-1")})})));
    auto status = ws.read_type(mt::AGENT_STATUS);
    ASSERT_TRUE(status);
    if (c.refusal == nullptr) {
      EXPECT_EQ(*status, plain(mt::AGENT_STATUS, {Value::boolean(true)}));
    } else {
      // A refusal carries its reason as a second element; an acceptance has the verdict alone.
      EXPECT_EQ(*status, plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str(c.refusal)}));
    }
    // Each case has a different token, so looking the event up by token cannot match an earlier
    // case.
    auto reg = relay.wait_event("register", {{"token", c.token}});
    ASSERT_TRUE(reg);
    // The viewers a host claims are reported in the event even when the registration is refused.
    EXPECT_EQ((*reg)["paired"], json::array({"viewer-1"}));
  }

  // A forced refusal applies to every registration with a token, not to tokenless ones.
  relay.command("refuse-token Auth failed: token revoked");
  Host h;
  // The same token was accepted in the first case above, so only the forced refusal can turn it
  // down now.
  register_host(relay, h, "host-a", {Value::str("tok-a"), Value::array({})}, false);
  Host tokenless;
  register_host(relay, tokenless, "host-c");
  relay.command("refuse-token off");
  Host again;
  // Accepted once more: the forced refusal covered the token but did not remove it.
  register_host(relay, again, "host-a", {Value::str("tok-a"), Value::array({})});
}

TEST(Relay, ListsDevicesAndRelaysASessionBothWaysUnchanged) {
  TestRelay relay;
  relay.command("token host-1 tok-1");
  Host host;
  // No `pair` command is given here. The list sent along with an accepted token is what makes
  // viewer-1 known to the relay, as its authentication below shows.
  register_host(relay, host, "host-1", {Value::str("tok-1"), Value::array({Value::str("viewer-1")})});
  const Value checks = Value::array(
      {Value::array({Value::str("power"), Value::uint(1), Value::str("ok"), Value::str(""), Value::str("")})});
  ASSERT_TRUE(host.ws.send(plain(mt::MSG_WAKE_INFO, {Value::str("aa:bb:cc:dd:ee:ff"), Value::str("192.168.1.255"),
                                                     Value::str("site-1"), Value::boolean(true), Value::uint(1),
                                                     checks})));
  // The viewer asks over another connection, so the relay must have taken in the wake information
  // before the list is requested.
  ASSERT_TRUE(relay.wait_event("wake_info", {{"device", "host-1"}}));

  WsTestClient stranger;
  // No host has named this viewer, so it is refused.
  auth_viewer(relay, stranger, "viewer-unknown", false);

  WsTestClient viewer;
  auth_viewer(relay, viewer, "viewer-1");
  ASSERT_TRUE(viewer.send(plain(mt::MSG_DEVICE_LIST, {})));
  auto list = viewer.read_type(mt::MSG_DEVICE_LIST);
  ASSERT_TRUE(list);
  Bytes keep;
  auto top = body_of(*list, keep);
  ASSERT_EQ(top.size(), 1u);
  // These pointers reach into `top`, which in turn borrows from `keep`; both have to stay as they
  // are until the last check. as_array() gives null for a value that is no array.
  const auto* entries = top[0].as_array();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 1u);
  const auto* e = (*entries)[0].as_array();
  ASSERT_NE(e, nullptr);
  // An entry joins what the host sent at different times: id, name, system and version from its
  // registration (0, 1, 2 and 10) and the checks from its wake information (9), which come back
  // unchanged. Elements 5 and 6 are not compared.
  ASSERT_EQ(e->size(), 11u);
  EXPECT_EQ(text((*e)[0]), "host-1");
  EXPECT_EQ(text((*e)[1]), "Host host-1");
  EXPECT_EQ(text((*e)[2]), "Linux");
  EXPECT_EQ((*e)[3].as_bool(), true);
  EXPECT_TRUE((*e)[4].as_u64().has_value());
  EXPECT_EQ((*e)[7].as_bool(), true);
  EXPECT_EQ(text((*e)[8]), "awake");
  EXPECT_EQ((*e)[9], checks);
  EXPECT_EQ(text((*e)[10]), "0.0.103");

  ASSERT_TRUE(viewer.send(plain(mt::SESSION_REQUEST, {Value::str("host-1"), Value::boolean(true)})));
  auto ready_v = viewer.read_type(mt::SESSION_READY);
  auto ready_h = host.ws.read_type(mt::SESSION_READY);
  ASSERT_TRUE(ready_v && ready_h);
  // Both bodies are read side by side, so each has its own buffer.
  Bytes kv, kh;
  auto rv = body_of(*ready_v, kv);
  auto rh = body_of(*ready_h, kh);
  ASSERT_EQ(rv.size(), 2u);
  ASSERT_EQ(rh.size(), 2u);
  const std::string sid = text(rv[0]);
  EXPECT_EQ(sid.size(), 36u);
  // Each side is told the other's id under the same session id: the viewer gets host-1, the host
  // gets viewer-1.
  EXPECT_EQ(text(rv[1]), "host-1");
  EXPECT_EQ(text(rh[0]), sid);
  EXPECT_EQ(text(rh[1]), "viewer-1");

  // Sealed-looking frames pass byte for byte, in order, both ways.
  std::vector<Bytes> sent;
  // Every frame is different, so a swapped, cut or altered one shows. The bodies grow from 100 to
  // 803 bytes (100 + 19 * 37), the fill starts at i * 7 (21 for frame 3) and wraps at 256, and
  // frames 0, 5, 10 and 15 have 0x0e in place of 0x0c.
  for (int i = 0; i < 20; ++i) {
    Bytes body(100 + i * 37);
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<std::uint8_t>(i * 7 + j);
    sent.push_back(corvane_proto::build_raw_message(mt::VIDEO_FRAME, 0x0c | (i % 5 == 0 ? 0x02 : 0),
                                                    static_cast<std::uint16_t>(i), body));
    ASSERT_TRUE(host.ws.send(sent.back()));
  }
  // All 20 frames were sent before the first is read, so the relay has to keep their order while
  // they wait.
  for (const auto& want : sent) {
    auto got = viewer.read();
    ASSERT_EQ(got.kind, Kind::Binary);
    EXPECT_EQ(got.data, want);
  }
  const Bytes input = corvane_proto::build_raw_message(mt::MOUSE_INPUT, 0x0c, 0, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_TRUE(viewer.send(input));
  auto got = host.ws.read();
  ASSERT_EQ(got.kind, Kind::Binary);
  EXPECT_EQ(got.data, input);

  // The viewer leaving ends the session at the host.
  viewer.close();
  auto end = host.ws.read_type(mt::SESSION_END);
  ASSERT_TRUE(end);
  // The end of a running session carries its id alone; a refused request is answered with three
  // elements instead.
  EXPECT_EQ(*end, plain(mt::SESSION_END, {Value::str(sid)}));
}

// The relay writes an event line for every frame it forwards; a test that
// reads none of them while a session carries a few thousand frames (a file
// transfer does) still gets every frame through, and the events after.
TEST(Relay, KeepsForwardingWhileTheTestReadsNoEvent) {
  TestRelay relay;
  relay.command("token host-1 tok-1");
  Host host;
  register_host(relay, host, "host-1", {Value::str("tok-1"), Value::array({Value::str("viewer-1")})});
  WsTestClient viewer;
  auth_viewer(relay, viewer, "viewer-1");
  ASSERT_TRUE(viewer.send(plain(mt::SESSION_REQUEST, {Value::str("host-1"), Value::boolean(true)})));
  ASSERT_TRUE(viewer.read_type(mt::SESSION_READY));
  ASSERT_TRUE(host.ws.read_type(mt::SESSION_READY));
  constexpr int FRAMES = 3000;  // far more event text than a pipe holds
  const Bytes frame = corvane_proto::build_raw_message(mt::VIDEO_FRAME, 0x0c, 0, Bytes(200, 7));
  // Each frame is read before the next is sent, so no video backs up anywhere and the only thing
  // that piles up is the event text nobody reads. The limit of 10 seconds turns a stalled relay
  // into a failure instead of a hang.
  for (int i = 0; i < FRAMES; ++i) {
    ASSERT_TRUE(host.ws.send(frame)) << "frame " << i;
    const auto got = viewer.read(std::chrono::seconds(10));
    ASSERT_EQ(got.kind, Kind::Binary) << "frame " << i << ": " << got.error;
  }
  std::size_t forwarded = 0;
  // Adds 1 for each event that matches and 0 for the others, so frames from the viewer or of
  // another type do not count.
  for (const auto& e : relay.events("forward")) forwarded += e["from"] == "host" && e["type"] == mt::VIDEO_FRAME;
  EXPECT_EQ(forwarded, static_cast<std::size_t>(FRAMES));
}

TEST(Relay, RefusesSessionsToUnpairedOrOfflineHosts) {
  TestRelay relay;
  // host-2 is the viewer's own host. host-3 exists but is paired with somebody else, and host-9 is
  // known to nobody.
  relay.command("pair host-2 viewer-1");
  relay.command("pair host-3 viewer-2");
  Host h2;
  register_host(relay, h2, "host-2");
  WsTestClient viewer;
  auth_viewer(relay, viewer, "viewer-1");
  struct Case {
    const char* target;
    const char* why;
  };
  // Both targets get the same words, so the answer does not tell a viewer whether a host id
  // exists. host-3 never connects in this test, yet the reason is the pairing: that is judged
  // before whether the host is online.
  for (const Case c : {Case{"host-3", "not paired with this host"}, Case{"host-9", "not paired with this host"}}) {
    ASSERT_TRUE(viewer.send(plain(mt::SESSION_REQUEST, {Value::str(c.target), Value::boolean(true)})));
    auto end = viewer.read_type(mt::SESSION_END);
    ASSERT_TRUE(end);
    // A refusal has no session to name, hence the empty id, then false and the reason.
    EXPECT_EQ(*end, plain(mt::SESSION_END, {Value::str(""), Value::boolean(false), Value::str(c.why)}));
  }
  h2.ws.close();
  // close() returns on the client's side first. Without the wait the relay could still hold host-2
  // as online when the request arrives.
  ASSERT_TRUE(relay.wait_event("closed", {{"device", "host-2"}}));
  ASSERT_TRUE(viewer.send(plain(mt::SESSION_REQUEST, {Value::str("host-2"), Value::boolean(true)})));
  auto end = viewer.read_type(mt::SESSION_END);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, plain(mt::SESSION_END, {Value::str(""), Value::boolean(false), Value::str("host offline")}));
}

TEST(Relay, ForwardsWakeRequestsToHostsOfTheSameSite) {
  TestRelay relay;
  for (const char* h : {"sleeper", "proxy", "elsewhere"}) relay.command(std::string("pair ") + h + " viewer-1");
  // Only the hardware address and the site differ between the hosts; the site decides who can wake
  // whom.
  auto wake_info = [](const char* mac, const char* site) {
    return plain(mt::MSG_WAKE_INFO, {Value::str(mac), Value::str("10.0.0.255"), Value::str(site),
                                     Value::boolean(true), Value::uint(1), Value::array({})});
  };
  Host sleeper, proxy, elsewhere;
  register_host(relay, sleeper, "sleeper");
  register_host(relay, proxy, "proxy");
  register_host(relay, elsewhere, "elsewhere");
  ASSERT_TRUE(sleeper.ws.send(wake_info("11:22:33:44:55:66", "home")));
  ASSERT_TRUE(proxy.ws.send(wake_info("aa:aa:aa:aa:aa:aa", "home")));
  ASSERT_TRUE(elsewhere.ws.send(wake_info("bb:bb:bb:bb:bb:bb", "office")));
  // The three reports come over three connections in no fixed order, and the relay must know all
  // of them before the first wake request.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relay.wait_event("wake_info"));

  WsTestClient viewer;
  auth_viewer(relay, viewer, "viewer-1");
  auto status = [](const char* target, std::uint64_t code, std::uint64_t proxies, const char* detail) {
    return plain(mt::WOL_STATUS, {Value::str(target), Value::uint(code), Value::uint(proxies), Value::str(detail)});
  };
  // Uses EXPECT because a fatal assertion needs a function that returns nothing. If no status
  // comes, the empty frame returned equals none of the expected ones and the comparison fails.
  auto wol = [&](const char* target) {
    EXPECT_TRUE(viewer.send(plain(mt::WOL_REQUEST, {Value::str(target)})));
    return viewer.read_type(mt::WOL_STATUS).value_or(Bytes{});
  };
  // The sleeper is connected and awake, so the answer is code 1 and no proxy is asked.
  EXPECT_EQ(wol("sleeper"), status("sleeper", 1, 0, ""));

  ASSERT_TRUE(sleeper.ws.send(plain(mt::MSG_AGENT_SLEEP, {})));
  ASSERT_TRUE(relay.wait_event("agent_sleep"));
  // Code 0 with one proxy: `proxy` shares the site "home", `elsewhere` is at "office" and is left
  // out, and the sleeper does not count for itself.
  EXPECT_EQ(wol("sleeper"), status("sleeper", 0, 1, ""));
  // The proxy gets the address the sleeper reported while it was awake; the viewer never sent one.
  EXPECT_EQ(proxy.ws.read_type(mt::MSG_WOL_FORWARD),
            plain(mt::MSG_WOL_FORWARD, {Value::str("sleeper"), Value::str("11:22:33:44:55:66")}));
  EXPECT_EQ(wol("stranger"), status("stranger", 2, 0, "not paired with this host"));
  // Registering again after the wake clears the asleep mark.
  ASSERT_TRUE(sleeper.ws.send(plain(mt::AGENT_REGISTER, {Value::str("sleeper"), Value::str("n"), Value::str("Linux"),
                                                         Value::str("1")})));
  // The answer shows that the relay has handled the registration, so the next wake request sees
  // the new state.
  ASSERT_TRUE(sleeper.ws.read_type(mt::AGENT_STATUS));
  EXPECT_EQ(wol("sleeper"), status("sleeper", 1, 0, ""));
}

TEST(Relay, PairsByTypedCodeOnceAndMintsAHostToken) {
  TestRelay relay;
  Host host;
  register_host(relay, host, "host-1");
  // The two keys are filled differently, so the pairer being handed back its own key instead of
  // the host's would show.
  Bytes host_key(32, 0x11);
  Bytes viewer_key(32, 0x22);
  ASSERT_TRUE(host.ws.send(plain(mt::MSG_PAIRING_INIT, {Value::str("host-1"), Value::str("Desk"), Value::str("Linux"),
                                                        Value::bin(host_key), Value::str("123456")})));
  ASSERT_TRUE(relay.wait_event("pairing_init", {{"code", "123456"}}));

  // The fourth element is nil on the way in; in the frame the host receives, that place holds the
  // new token.
  auto confirm = [&](const char* code) {
    return plain(mt::PAIRING_CONFIRM, {Value::str("viewer-1"), Value::bin(viewer_key), Value::str(code), Value::nil(),
                                       Value::str("viewer-1"), Value::str("Laptop")});
  };
  {
    WsTestClient wrong;
    ASSERT_EQ(wrong.connect(relay.ws_url()), "");
    ASSERT_TRUE(wrong.send(confirm("654321")));
    // A wrong code is answered with SESSION_END and does not use up the host's code, which still
    // works below.
    auto end = wrong.read_type(mt::SESSION_END);
    ASSERT_TRUE(end);
  }
  WsTestClient pairer;
  ASSERT_EQ(pairer.connect(relay.ws_url()), "");
  ASSERT_TRUE(pairer.send(confirm("123456")));
  // The pairer gets the host's announcement without its last element, the code: five were sent,
  // four arrive.
  EXPECT_EQ(pairer.read_type(mt::MSG_PAIRING_INIT),
            plain(mt::MSG_PAIRING_INIT, {Value::str("host-1"), Value::str("Desk"), Value::str("Linux"),
                                         Value::bin(host_key)}));
  auto relayed = host.ws.read_type(mt::PAIRING_CONFIRM);
  ASSERT_TRUE(relayed);
  Bytes keep;
  auto el = body_of(*relayed, keep);
  // The relay writes a new confirmation for the host and does not pass the viewer's on: six
  // elements become seven, the first now names the host, the viewer's id moves to third place, the
  // token is added and the typed code is gone. Element 5 is not compared.
  ASSERT_EQ(el.size(), 7u);
  EXPECT_EQ(text(el[0]), "host-1");
  EXPECT_EQ(el[1].as_bin().value_or(corvane_proto::ByteView{}).size(), 32u);
  EXPECT_EQ(text(el[2]), "viewer-1");
  // text() gives a string of its own, so the token can be used after `keep`.
  const std::string token = text(el[3]);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(text(el[4]), "Laptop");
  EXPECT_EQ(text(el[6]), "code");

  // The code is spent.
  WsTestClient again;
  ASSERT_EQ(again.connect(relay.ws_url()), "");
  ASSERT_TRUE(again.send(confirm("123456")));
  EXPECT_TRUE(again.read_type(mt::SESSION_END));

  // The minted token registers the host; the viewer is now admitted.
  Host renewed;
  // The first connection of host-1 is still open; a second one with the same id and the minted
  // token is accepted all the same.
  register_host(relay, renewed, "host-1", {Value::str(token), Value::array({Value::str("viewer-1")})});
  WsTestClient viewer;
  auth_viewer(relay, viewer, "viewer-1");
}

TEST(Relay, CarriesUnpairNoticesUntilAcknowledged) {
  TestRelay relay;
  // Two pairings, one for each direction: viewer-1 is removed by the host, viewer-2 later removes
  // the host.
  relay.command("pair host-1 viewer-1");
  relay.command("pair host-1 viewer-2");
  Host host;
  register_host(relay, host, "host-1");

  ASSERT_TRUE(host.ws.send(plain(mt::UNPAIR, {Value::str("viewer-1")})));
  EXPECT_EQ(host.ws.read_type(mt::UNPAIR_ACK), plain(mt::UNPAIR_ACK, {Value::str("viewer-1")}));

  // The removed viewer hears of it when it next authenticates, before the answer.
  const Bytes notice = plain(mt::UNPAIR_NOTIFY, {Value::str("host-1"), Value::str("host removed the pairing")});
  {
    WsTestClient viewer;
    ASSERT_EQ(viewer.connect(relay.ws_url()), "");
    ASSERT_TRUE(viewer.send(plain(mt::AUTH_REQUEST, {Value::str("viewer-1"), Value::str("x")})));
    // read() takes whatever comes next, so these two reads check the order as well as the content.
    auto first = viewer.read();
    EXPECT_EQ(first.data, notice);
    auto second = viewer.read();
    // The pairing is already gone, yet viewer-1 is still let in while its notice is open;
    // otherwise it could not acknowledge it. The second element is nil when there is no reason to
    // give.
    EXPECT_EQ(second.data, plain(mt::AUTH_RESPONSE, {Value::boolean(true), Value::nil()}));
    viewer.close();
  }
  {
    // Not acknowledged yet: told again.
    WsTestClient viewer;
    ASSERT_EQ(viewer.connect(relay.ws_url()), "");
    ASSERT_TRUE(viewer.send(plain(mt::AUTH_REQUEST, {Value::str("viewer-1"), Value::str("x")})));
    EXPECT_EQ(viewer.read_type(mt::UNPAIR_NOTIFY), notice);
    ASSERT_TRUE(viewer.send(plain(mt::UNPAIR_ACK, {Value::str("host-1")})));
    // Waits until the relay has taken the acknowledgement, because the next connection depends on
    // it.
    auto ack = relay.wait_event("unpair_ack", {{"from", "viewer-1"}});
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["pending"], true);
  }
  WsTestClient viewer;
  // With the notice acknowledged nothing ties viewer-1 to a host any more, and it is now refused.
  auth_viewer(relay, viewer, "viewer-1", false);

  // A notice addressed to the host, and its acknowledgement.
  relay.command("unpair-notify host-1 viewer-2 forgot this host");
  // The command takes the addressee, the peer and then the rest of the line as the reason, spaces
  // included.
  EXPECT_EQ(host.ws.read_type(mt::UNPAIR_NOTIFY),
            plain(mt::UNPAIR_NOTIFY, {Value::str("viewer-2"), Value::str("forgot this host")}));
  ASSERT_TRUE(host.ws.send(plain(mt::UNPAIR_ACK, {Value::str("viewer-2")})));
  auto ack = relay.wait_event("unpair_ack", {{"from", "host-1"}});
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["device"], "viewer-2");
}

TEST(Relay, InjectsConnectionFaults) {
  TestRelay relay;
  Host host;
  register_host(relay, host, "host-1");

  // A raw frame, and a round-trip probe echoed.
  relay.command("inject host-1 0b000000000000");
  // The 14 hex digits make seven bytes, 0x0b and six zeros, sent just as given.
  auto injected = host.ws.read();
  EXPECT_EQ(injected.data, (Bytes{0x0b, 0, 0, 0, 0, 0, 0}));
  const Bytes ping = corvane_proto::build_raw_message(mt::RELAY_PING, 0, 0, Bytes{0, 0, 0, 0, 0, 0, 1, 2});
  ASSERT_TRUE(host.ws.send(ping));
  // The pong returns the eight bytes of the ping unchanged, under its own message type.
  EXPECT_EQ(host.ws.read_type(mt::RELAY_PONG),
            corvane_proto::build_raw_message(mt::RELAY_PONG, 0, 0, Bytes{0, 0, 0, 0, 0, 0, 1, 2}));

  relay.command("inject-size host-1 7 300000");
  auto big = host.ws.read();
  ASSERT_EQ(big.kind, Kind::Binary);
  // The size asked for is that of the whole message as received, header included.
  EXPECT_EQ(big.data.size(), 300000u);

  // Paused: nothing is read until resumed.
  relay.command("pause host-1");
  ASSERT_TRUE(host.ws.send(plain(mt::HEARTBEAT, {})));
  EXPECT_TRUE(relay.events("heartbeat").empty());
  relay.command("resume host-1");
  // The heartbeat sent during the pause is not lost; the relay reads it once it resumes.
  EXPECT_TRUE(relay.wait_event("heartbeat"));

  // A close message, then a drop without one.
  relay.command("close host-1");
  // The client tells the two ends apart: a close message gives Closed, a connection cut without
  // one gives Error. The first connection is over after this, so the drop needs a second host.
  EXPECT_EQ(host.ws.read().kind, Kind::Closed);
  Host other;
  register_host(relay, other, "host-2");
  relay.command("drop host-2");
  EXPECT_EQ(other.ws.read().kind, Kind::Error);

  relay.command("refuse-connections on");
  WsTestClient refused;
  // The prefix shows that the TCP connection was still accepted and the refusal came in answer to
  // the WebSocket handshake.
  EXPECT_TRUE(refused.connect(relay.ws_url()).starts_with("handshake: "));
  relay.command("refuse-connections off");
  WsTestClient admitted;
  EXPECT_EQ(admitted.connect(relay.ws_url()), "");
}

// One raw HTTP/1.1 request on a connection of its own (curl is not
// assumed); the answer's status.
std::string http_status(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::string& token, const std::string& body) {
  // "Connection: close" matters: the script below reads until the relay closes, and would wait on
  // a connection kept open. An empty token leaves the Authorization line out altogether.
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
                              "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ChildOptions child;
  // The request goes in over standard input, so a body with quotes needs no escaping inside the
  // script.
  child.stdin_data = request;
  // Prints the second word of the answer, so "HTTP/1.1 200 OK" gives "200" with no newline after
  // it. If the relay closes without answering, the script fails, the result is empty and the
  // caller's comparison fails too.
  auto r = run_child({CORVANE_PYTHON, "-c",
                      "import socket,sys\n"
                      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
                      "s.sendall(sys.stdin.buffer.read())\n"
                      "d=b''\n"
                      "while True:\n"
                      "  c=s.recv(65536)\n"
                      "  if not c: break\n"
                      "  d+=c\n"
                      "sys.stdout.write(d.split(b' ')[1].decode())\n"},
                     child);
  return r.out;
}

// The origin takes an upload only with the credential the relay issued
// for it, records every request under test control, and answers a
// forced status when the test asks for one.
TEST(Relay, JudgesAndRecordsWhatTheHttpOriginReceives) {
  TempDir dir;
  TestRelayOptions options;
  options.record_dir = dir.path();
  TestRelay relay(options);
  relay.command("token host-1 agent-1");
  // The upload token is bound to report r-1; the agent token stands for host-1.
  relay.command("upload-token r-1 upload-1");
  struct Case {
    const char* method;
    const char* path;
    const char* token;
    const char* body;
    const char* status;
    const char* endpoint;
    const char* id;
  };
  // The order counts. The upload for r-2 is refused without using up upload-1, the next one for
  // r-1 succeeds with it, and only then is the token spent. A known token with no report_id in the
  // body gives 400, and an empty session id matches no endpoint, so the event has empty names.
  const Case cases[] = {
      {"POST", "/api/v1/bug-reports", "agent-1", R"({"report_id":"r-1"})", "200", "bug-report", ""},
      {"POST", "/api/v1/bug-reports", "agent-2", R"({"report_id":"r-2"})", "401", "bug-report", ""},
      {"POST", "/api/v1/bug-reports", "", R"({"report_id":"r-2"})", "401", "bug-report", ""},
      {"POST", "/api/v1/bug-reports", "agent-1", R"({"n":1})", "400", "bug-report", ""},
      {"POST", "/api/v1/bug-reports/r-2/evidence", "upload-1", "x", "401", "evidence", "r-2"},
      {"POST", "/api/v1/bug-reports/r-1/evidence", "upload-1", "x", "200", "evidence", "r-1"},
      // An upload token is good for one upload.
      {"POST", "/api/v1/bug-reports/r-1/evidence", "upload-1", "x", "401", "evidence", "r-1"},
      {"POST", "/api/v1/sessions/s-1/summary", "agent-1", "{}", "200", "summary", "s-1"},
      {"POST", "/api/v1/sessions/s-1/summary", "agent-2", "{}", "401", "summary", "s-1"},
      {"POST", "/api/v1/sessions//summary", "agent-1", "{}", "404", "", ""},
      {"GET", "/api/v1/bug-reports", "agent-1", "", "405", "bug-report", ""},
      {"GET", "/api/v1/recovery", "", "", "503", "recovery", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.token);
    EXPECT_EQ(http_status(relay.port(), c.method, c.path, c.token, c.body), c.status);
    // Some cases share path and method but expect another status, so each wait has to return the
    // event of its own request and not an earlier one.
    auto ev = relay.wait_event("http", {{"path", c.path}, {"method", c.method}});
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["endpoint"], c.endpoint);
    EXPECT_EQ((*ev)["id"], c.id);
    EXPECT_EQ((*ev)["status"], std::stoi(c.status));
    // The request spells it "Content-Type"; the event has header names in lower case.
    EXPECT_EQ((*ev)["headers"]["content-type"], "application/json");
    // The body is recorded for refused requests too, and an empty one gives an empty file.
    EXPECT_EQ(read_file((*ev)["body_file"].get<std::string>()), c.body);
    auto meta = json::parse(read_file((*ev)["meta_file"].get<std::string>()));
    EXPECT_EQ(meta["path"], c.path);
  }
  relay.command("http-status 503");
  // The token and body are of the kind that got 200 above, so the 503 comes from the forced status
  // alone.
  EXPECT_EQ(http_status(relay.port(), "POST", "/api/v1/bug-reports", "agent-1", R"({"report_id":"r-3"})"), "503");
}

}  // namespace
}  // namespace relay_test
