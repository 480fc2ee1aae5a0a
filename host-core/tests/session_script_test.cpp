// Whole sessions against the pure driver: a viewer built from the Noise
// initiator and the message codecs on one side, the driver with a stand-in
// runtime on the other, time from a virtual clock.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "corvane_proto/host_info.h"

namespace driver_test {
namespace {

using corvane_testkit::LogCapture;
using corvane_testkit::ViewerClientInfo;
using corvane_testkit::ViewerPeer;

// Accepts just the lowercase form with dashes at 8, 13, 18 and 23, such as
// 01234567-89ab-4cde-8f01-23456789abcd; an upper-case digit fails it. The length is checked first,
// so the fixed indexes used further down stay inside the string.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth and holds the
  // variant, whose top two bits are 10, which leaves 8, 9, a and b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

class SessionScript : public DriverTest {};

// The steps lean on one another: sealed messages need the keys of the handshake, and the gate
// counts need the gate closed earlier, so they cannot be reordered freely. Delivering through the
// runtime also carries out the returned actions, which is why the test can look at the action list
// and at the frames, releases and counts left behind.
TEST_F(SessionScript, LanSessionFromAuthenticationToEnd) {
  LogCapture logs;
  const Source conn = Source::lan(7);
  const Bytes display_info = corvane_host_core::control::build_display_info(1920, 1080, "Main", 960.0, 540.0);
  // Set before the viewer asks for a session, because the answer to SESSION_REQUEST already
  // carries these display bytes and the file caps. The codec list is matched against the viewer's
  // later, at CLIENT_INFO.
  driver.set_display_info(display_info);
  driver.set_host_codecs({corvane_host_core::traits::CODEC_HEVC, corvane_host_core::traits::CODEC_H264});
  configure([](sd::DriverConfig& c) { c.file_caps = 0x0e; });

  // AUTH_REQUEST -> AUTH_RESPONSE [true, nil].
  Actions a = runtime.deliver(conn, viewer.auth_request(), clock.now());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], Action(Action::Send{conn, corvane_host_core::control::build_auth_response(true, std::nullopt)}));
  EXPECT_EQ(driver.lan_client(7), "viewer-1");

  // SESSION_REQUEST -> SESSION_READY, CAPABILITIES, DISPLAY_INFO.
  clock.advance(std::chrono::milliseconds(5));
  a = runtime.deliver(conn, viewer.session_request("host-1"), clock.now());
  ASSERT_EQ(a.size(), 3u) << ::testing::PrintToString(describe(a));
  // The host picks the id of a LAN session, so the test reads it out of the frame and then
  // rebuilds the whole expected frame from it.
  const std::string sid = first_text(a[0].get_if<Action::Send>()->frame);
  EXPECT_TRUE(is_uuid_v4(sid)) << sid;
  EXPECT_EQ(a[0], Action(Action::Send{conn, corvane_host_core::control::build_session_ready(sid, "host-1")}));
  // Before CLIENT_INFO the codec is announced as "h265"; once HEVC has been negotiated the same
  // field reads "hevc".
  EXPECT_EQ(a[1], Action(Action::Send{conn, capabilities("h265", 0x0e)}));
  EXPECT_EQ(a[2], Action(Action::Send{conn, display_info}));
  EXPECT_EQ(driver.session_phase(), sd::SessionDriver::Phase::Handshaking);

  // The three Noise messages: 32, 96 and 64 bytes; established.
  const Bytes m1 = viewer.noise_message_1(sid);
  a = runtime.deliver(conn, m1, clock.now());
  ASSERT_EQ(a.size(), 1u);
  const auto* m2 = a[0].get_if<Action::Send>();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->route, conn);
  // The body starts after the 8-byte frame header and holds the session id and the Noise message.
  // Its 96 bytes are a 32-byte ephemeral key, the static key encrypted to 48 bytes, and a 16-byte
  // tag for the empty payload.
  const auto m2_items = corvane_proto::read_body(ByteView(m2->frame).subspan(8));
  ASSERT_TRUE(m2_items);
  EXPECT_EQ(corvane_proto::v_string(m2_items->at(0)), sid);
  EXPECT_EQ(m2_items->at(1).as_bin()->size(), 96u);
  // The viewer cannot write message 3 until it has processed message 2, so a failure stops the
  // test here.
  ASSERT_TRUE(viewer.read_noise_message_2(m2->frame));
  a = runtime.deliver(conn, viewer.noise_message_3(), clock.now());
  // Establishment is reported first, then DISPLAY_INFO goes out again although the viewer already
  // got it with SESSION_READY.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Action(Action::SessionEstablished{sid, "viewer-1"}));
  EXPECT_EQ(a[1], Action(Action::Send{conn, display_info}));
  EXPECT_EQ(driver.session_phase(), sd::SessionDriver::Phase::Established);
  EXPECT_EQ(driver.streaming_session_id(), sid);
  // The viewer sees this host's key.
  EXPECT_EQ(viewer.host_static_key(), Bytes(host_keys.public_key.begin(), host_keys.public_key.end()));
  (void)runtime.take_all_sent();

  // CLIENT_INFO -> the media actions in their order.
  ViewerClientInfo info;
  info.session_id = sid;
  // The viewer names AVC first while the host lists HEVC first. HEVC is the expected result, so
  // the viewer's order does not decide, and neither does the case of the names.
  info.codecs = {"AVC", "hevc"};
  info.accepts_fragments = true;
  info.media_timestamps = true;
  info.accepts_clipboard = true;
  info.platform = "linux";
  info.local_cursor = true;
  info.link = "wired";
  info.caps_byte = 3;
  info.wants_direct_paths = true;
  info.wants_virtual_display_status = true;
  // Must be in place before CLIENT_INFO is delivered: the runtime answers SendHostDirectPaths
  // within that call, with whatever it holds then.
  runtime.direct_paths.tailnet_v4_url = "ws://192.168.1.5:47800/ws";
  a = runtime.deliver(conn, ViewerPeer::client_info(info), clock.now());
  const Actions expected{
      Action::SetPeerFragmentation{true},
      Action::SetMediaTimestamps{true},
      Action::ClassifyTransport{"linux", corvane_host_core::control::LINK_WIRED},
      Action::LocalCursorNegotiated{true},
      Action::SendVirtualDisplayStatus{},
      Action::CodecNegotiated{corvane_host_core::traits::CODEC_HEVC},
      Action::SendHostDirectPaths{},
  };
  EXPECT_EQ(a, expected) << ::testing::PrintToString(describe(a));
  EXPECT_EQ(driver.advertised_codec(), "hevc");
  EXPECT_EQ(driver.session_peer_blob_level(), 3);
  // The runtime answered the two requests with sealed frames the viewer opens.
  auto sent = runtime.take_sent(conn);
  // The frames follow the order of their two actions, status before paths.
  ASSERT_EQ(sent.size(), 2u);
  auto vds = viewer.open(sent[0]);
  ASSERT_TRUE(vds);
  EXPECT_EQ(vds->msg_type, mt::VIRTUAL_DISPLAY_STATUS);
  EXPECT_EQ(corvane_proto::msgpack::debug_string(corvane_proto::msgpack::read_value(vds->plaintext)->value),
            "[false, [], nil]");
  auto paths = viewer.open(sent[1]);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->msg_type, mt::HOST_DIRECT_PATHS);
  const auto decoded_paths = corvane_proto::HostDirectPaths::decode(paths->plaintext);
  ASSERT_TRUE(decoded_paths);
  EXPECT_EQ(decoded_paths->tailnet_v4_url, "ws://192.168.1.5:47800/ws");
  // A later CAPABILITIES carries the negotiated codec.
  EXPECT_EQ(driver.capabilities_refresh(),
            (sd::RoutedFrame{conn, capabilities("hevc", 0x0e)}));

  // Sealed key and pointer input reach the injector.
  a = runtime.deliver(conn, viewer.seal(mt::KEY_INPUT, corvane_proto::write_body({Value::uint(36), Value::boolean(true),
                                                                                    Value::uint(9)})),
                      clock.now());
  // InputInjected carries no payload, so what was really injected is checked on the injector: key
  // code, pressed flag and modifiers in body order.
  EXPECT_EQ(a, (Actions{Action::InputInjected{}}));
  ASSERT_EQ(injector.keys.size(), 1u);
  EXPECT_EQ(injector.keys[0].key_code, 36);
  EXPECT_TRUE(injector.keys[0].pressed);
  EXPECT_EQ(injector.keys[0].modifiers, 9);
  a = runtime.deliver(conn,
                      viewer.seal(mt::MOUSE_INPUT,
                                  corvane_proto::write_body({Value::f64(10.5), Value::f64(20.0), Value::str("LeftDown"),
                                                             Value::uint(0), Value::f64(0), Value::f64(0)})),
                      clock.now());
  EXPECT_EQ(a, (Actions{Action::InputInjected{}}));
  ASSERT_EQ(injector.pointer.size(), 1u);
  EXPECT_EQ(injector.pointer[0].event_type, corvane_proto::MouseEventType::LeftDown);
  EXPECT_EQ(runtime.inputs_counted, 2);

  // The viewer closes the gate: held input is released, then input only counts.
  a = runtime.deliver(conn, viewer.seal(mt::CONTROL_STATE, corvane_proto::msgpack::Writer().boolean(true).bytes()),
                      clock.now());
  // True closes the gate and false opens it. Keys or buttons held at that moment must be released
  // now, because their own release events will be dropped from here on.
  EXPECT_EQ(a, (Actions{Action::ReleaseHeldInput{}}));
  EXPECT_TRUE(logs.contains("control-state applied — host injection gate updated"));
  // Kept so that the end of the session can be checked for exactly one more release.
  const int releases_before = injector.releases;
  EXPECT_EQ(releases_before, 1);
  const Bytes key_up = corvane_proto::write_body({Value::uint(36), Value::boolean(false), Value::uint(0)});
  const Bytes scroll = corvane_proto::write_body(
      {Value::f64(1), Value::f64(1), Value::str("Scroll"), Value::uint(0), Value::f64(0), Value::f64(-3)});
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(runtime.deliver(conn, viewer.seal(mt::KEY_INPUT, key_up), clock.now()).empty());
  }
  EXPECT_TRUE(runtime.deliver(conn, viewer.seal(mt::MOUSE_INPUT, scroll), clock.now()).empty());
  EXPECT_TRUE(runtime.deliver(conn, viewer.seal(mt::REQUEST_SAS, {}), clock.now()).empty());
  EXPECT_EQ(injector.keys.size(), 1u);
  // The counts stand for key, pointer, scroll and other: three key releases, no pointer event, one
  // scroll and one REQUEST_SAS.
  EXPECT_EQ(driver.gate_counts(), (corvane_host_core::session::GateCounts{3, 0, 1, 1}));
  const auto gate_lines = logs.with_message("[CV-HOST-INPUT] view-only gate dropped viewer input");
  ASSERT_EQ(gate_lines.size(), 1u);  // rate-limited: one line for the burst
  EXPECT_EQ(*gate_lines[0].field("session"), sid);
  EXPECT_EQ(*gate_lines[0].field("key"), "1");
  EXPECT_EQ(*gate_lines[0].field("suppressed_since_last"), "0");
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(runtime.deliver(conn, viewer.seal(mt::KEY_INPUT, key_up), clock.now()).empty());
  const auto again = logs.with_message("[CV-HOST-INPUT] view-only gate dropped viewer input");
  // The first drop was logged at once with a key count of 1. The two keys, the scroll and the
  // REQUEST_SAS after it were held back, which makes 4 suppressed. The new key raises the running
  // key total to 4 but is not itself counted as suppressed.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(*again[1].field("key"), "4");
  EXPECT_EQ(*again[1].field("scroll"), "1");
  EXPECT_EQ(*again[1].field("other"), "1");
  EXPECT_EQ(*again[1].field("suppressed_since_last"), "4");

  // E2E ping: the runtime answers with a pong carrying the same body.
  const Bytes ping = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
  a = runtime.deliver(conn, viewer.seal(mt::E2E_PING, ping), clock.now());
  EXPECT_EQ(a, (Actions{Action::E2ePing{ping}}));
  sent = runtime.take_sent(conn);
  ASSERT_EQ(sent.size(), 1u);
  auto pong = viewer.open(sent[0]);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->msg_type, mt::E2E_PONG);
  EXPECT_EQ(pong->plaintext, ping);

  // SESSION_END from the viewer: the session ends, nothing is sent back.
  a = runtime.deliver(conn, ViewerPeer::session_end(sid), clock.now());
  // A single action: the viewer ended the session itself, so no SESSION_END is built for it.
  EXPECT_EQ(a, (Actions{Action::SessionEnded{sid, false, true}}));
  EXPECT_TRUE(runtime.take_all_sent().empty());
  EXPECT_FALSE(driver.has_session());
  const auto end_line = logs.find("[CV-SESSEND] session end decided");
  ASSERT_TRUE(end_line);
  EXPECT_EQ(*end_line->field("reason"), "peer_sent_MSG_SESSION_END");
  EXPECT_EQ(*end_line->field("superseded"), "false");
  // Released again although closing the gate had already done so; the end of a session does not
  // depend on the gate's state.
  EXPECT_EQ(injector.releases, releases_before + 1);  // the runtime released input at the end
  // The connection stays authenticated: a new session may start on it.
  EXPECT_EQ(driver.lan_client(7), "viewer-1");
}

TEST_F(SessionScript, RelaySessionStartsWithoutSessionReady) {
  const Source relay = Source::relay();
  // Here the peer supplies the session id, and the driver adopts "rs-1" instead of making a UUID.
  // The extra third item does no harm. CAPABILITIES is the sole answer, as no DISPLAY_INFO has
  // been stored.
  Actions a = feed(relay, plain(mt::SESSION_READY, {Value::str("rs-1"), Value::str("viewer-1"), Value::str("x")}));
  ASSERT_EQ(a.size(), 1u) << ::testing::PrintToString(describe(a));
  EXPECT_EQ(a[0], Action(Action::Send{relay, capabilities("h265", 0)}));
  a = handshake(relay, viewer, "rs-1");
  EXPECT_EQ(a, (Actions{Action::SessionEstablished{"rs-1", "viewer-1"}}));

  // CLIENT_INFO over the relay: a viewer that names no codec the host has,
  // no platform, a link spelt in capitals and no fragment statement.
  driver.set_host_codecs({corvane_host_core::traits::CODEC_H264});
  // With "vp9" against H264 there is no common codec, so CodecNegotiated is missing from the
  // expected list and the advertised codec keeps its earlier value.
  ViewerClientInfo info;
  info.session_id = "rs-1";
  info.codecs = {"vp9"};
  info.accepts_fragments = std::nullopt;
  info.platform = std::nullopt;
  info.link = "WiFi";
  a = client_info(relay, info);
  // A missing fragment statement or platform is passed on as nullopt, not turned into false or a
  // default. "WiFi" is still recognised as a link despite its capitals.
  const Actions expected{Action::SetPeerFragmentation{std::nullopt}, Action::SetMediaTimestamps{false},
                         Action::ClassifyTransport{std::nullopt, 3}, Action::LocalCursorNegotiated{false}};
  EXPECT_EQ(a, expected) << ::testing::PrintToString(describe(a));
  EXPECT_EQ(driver.advertised_codec(), "h265");

  // Relay notices pass through the plain dispatch during the session.
  EXPECT_EQ(feed(relay, plain(mt::AGENT_STATUS, {Value::boolean(true)})), (Actions{Action::SendWakeInfo{}}));
  // The four bytes are read as a big-endian number: 0, 0, 1, 0 gives 256.
  EXPECT_EQ(feed(relay, raw(mt::MSG_CONGESTION, Bytes{0, 0, 1, 0})), (Actions{Action::RelayCongestion{256}}));
  EXPECT_EQ(feed(relay, raw(mt::MSG_AUDIO_CONFIG_RETRY, {})), (Actions{Action::AudioConfigRetry{}}));

  // The relay closes: the session ends without a SESSION_END.
  EXPECT_EQ(driver.relay_closed(), (Actions{Action::SessionEnded{"rs-1", false, false}}));
}

}  // namespace
}  // namespace driver_test
