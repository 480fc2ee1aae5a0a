// The plain (unsealed) dispatch of the session driver: header checks, which
// source may send what, and the relay notices.
#include <gtest/gtest.h>

#include <functional>

#include "driver_fixture.h"

namespace driver_test {
namespace {

using corvane_core::logging::Level;
using corvane_testkit::LogCapture;

// Adds nothing to DriverTest except a suite name of its own. GoogleTest constructs a new fixture
// object for each test, so a test that needs a live session has to establish one itself.
class PlainDispatch : public DriverTest {};

// The frames carry the type in their first byte and end an 8-byte header with the length of the
// body. A session is live from the start so that the last check can show a broken frame leaving it
// alone.
TEST_F(PlainDispatch, MalformedFramesAreDroppedWithAWarning) {
  const std::string sid = establish_lan(1, viewer);
  LogCapture logs;
  const struct {
    const char* what;
    Bytes frame;
    // False marks the control row: a bare header that claims no body is complete, so it passes the
    // header check without a warning, although it still yields no action.
    bool malformed;
  } cases[] = {
      {"7 bytes", Bytes{7, 0, 0, 0, 0, 0, 0}, true},
      {"8 bytes, length field 1", Bytes{7, 0, 0, 0, 0, 0, 0, 1}, true},
      {"length field one short", Bytes{7, 0, 0, 0, 0, 0, 0, 1, 0xaa, 0xbb}, true},
      {"8 bytes, length field 0", Bytes{7, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    logs.clear();
    clock.advance(sd::LOG_INTERVAL);  // the warning is written once per 10 s: each case gets its line
    EXPECT_TRUE(feed(Source::lan(1), c.frame).empty()) << c.what;
    // Comparing with the flag checks both directions: the three broken frames must be reported,
    // and the complete one must not be.
    EXPECT_EQ(logs.contains("dropping malformed inbound frame"), c.malformed) << c.what;
  }
  // A malformed SESSION_END does not end anything.
  EXPECT_TRUE(feed(Source::lan(1), Bytes{6, 0, 0, 0, 0, 0, 0, 3}).empty());
  // The frame claims 3 body bytes and carries none, so it is dropped before its type can take
  // effect, and the same session id is still streaming.
  EXPECT_EQ(driver.streaming_session_id(), sid);
}

// VIDEO_FRAME has a named constant, yet as an inbound plaintext frame it gets the same treatment
// as the numbers 0, 93 and 200: no action and one debug line.
TEST_F(PlainDispatch, UnknownTypesAreIgnoredAtDebugLevel) {
  LogCapture logs;
  for (const std::uint8_t type : {std::uint8_t{0}, std::uint8_t{93}, std::uint8_t{200}, mt::VIDEO_FRAME}) {
    // The clock is not moved between the types, so the debug line has to appear for all four
    // frames at one instant. The malformed-frame warning needs an advance for that.
    logs.clear();
    EXPECT_TRUE(feed(Source::relay(), raw(type, {})).empty());
    const auto line = logs.find("ignoring unknown plaintext frame");
    ASSERT_TRUE(line) << int(type);
    EXPECT_EQ(line->level, Level::Debug);
    // std::to_string widens the byte to int, so type 93 is compared as the text "93" and not as a
    // character. The int cast in the assertion message above serves the same purpose.
    EXPECT_EQ(*line->field("msg_type"), std::to_string(type));
  }
}

// The bodies are ones the relay could send, so the source alone is the reason for the refusal. An
// empty MSG_CONGESTION, for instance, yields an action in RelayNotices below.
TEST_F(PlainDispatch, RelayOnlyNoticesFromALanConnection) {
  LogCapture logs;
  const struct {
    std::uint8_t type;
    Bytes body;
    const char* warning;
  } cases[] = {
      {mt::MSG_AUDIO_CONFIG_RETRY, {}, "ignoring MSG_AUDIO_CONFIG_RETRY from non-relay source"},
      {mt::MSG_CONGESTION, {}, "ignoring MSG_CONGESTION from non-relay source"},
      {mt::MSG_UPDATE_AVAILABLE, corvane_proto::write_body({Value::str("2.0.0")}),
       "ignoring MSG_UPDATE_AVAILABLE from non-relay source"},
      {mt::MSG_EVIDENCE_REQUEST,
       corvane_proto::write_body({Value::str("r"), Value::str(""), Value::uint(1), Value::uint(2), Value::str("t")}),
       "ignoring MSG_EVIDENCE_REQUEST from non-relay source"},
  };
  for (const auto& c : cases) {
    logs.clear();
    EXPECT_TRUE(feed(Source::lan(4), raw(c.type, c.body)).empty()) << c.warning;
    const auto line = logs.find(c.warning);
    ASSERT_TRUE(line) << c.warning;
    EXPECT_EQ(line->level, Level::Warn);
  }
  // Relay-only set-up from LAN, LAN-only set-up from the relay: silently nothing.
  logs.clear();
  // No session exists at this point, so has_session would turn true if a LAN connection could
  // start a relay session with this message.
  EXPECT_TRUE(feed(Source::lan(4), plain(mt::SESSION_READY, {Value::str("s"), Value::str("viewer-1")})).empty());
  EXPECT_FALSE(driver.has_session());
  // Stricter than looking for one warning: a record at any level, debug included, fails the check.
  EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

// Runs one relay frame per row and compares the complete action list, so an unexpected extra
// action fails as well. Congestion is read as a 4-byte big-endian number: 0, 0, 1, 0 gives 256. An
// empty body is accepted as "no value", while 3 bytes are malformed and yield nothing.
TEST_F(PlainDispatch, RelayNotices) {
  LogCapture logs;
  const Source relay = Source::relay();
  const struct {
    const char* what;
    std::uint8_t type;
    Bytes body;
    // An empty list means the frame must produce no action, whether it was refused or merely
    // noted.
    Actions want;
    // Null means the row makes no claim about the log; it does not assert that nothing was
    // written.
    const char* warning;
  } cases[] = {
      {"congestion value", mt::MSG_CONGESTION, Bytes{0, 0, 1, 0}, {Action::RelayCongestion{256}}, nullptr},
      {"congestion max", mt::MSG_CONGESTION, Bytes{0xff, 0xff, 0xff, 0xff}, {Action::RelayCongestion{0xffffffffU}},
       nullptr},
      {"congestion empty", mt::MSG_CONGESTION, {}, {Action::RelayCongestion{std::nullopt}}, nullptr},
      {"congestion 3 bytes", mt::MSG_CONGESTION, Bytes{0, 1, 0}, {}, "ignoring malformed MSG_CONGESTION payload"},
      {"audio retry", mt::MSG_AUDIO_CONFIG_RETRY, {}, {Action::AudioConfigRetry{}}, nullptr},
      {"audio retry with a body", mt::MSG_AUDIO_CONFIG_RETRY, Bytes{0x90, 0x90},
       {},
       "ignoring malformed MSG_AUDIO_CONFIG_RETRY payload"},
      {"heartbeat", mt::HEARTBEAT, {}, {}, nullptr},
      {"agent status ok", mt::AGENT_STATUS, corvane_proto::write_body({Value::boolean(true)}),
       {Action::SendWakeInfo{}}, nullptr},
      {"agent status refused", mt::AGENT_STATUS,
       corvane_proto::write_body({Value::boolean(false), Value::str("bad token")}), {}, nullptr},
      {"agent status unparsable", mt::AGENT_STATUS, corvane_proto::write_body({Value::str("yes")}), {}, nullptr},
  };
  for (const auto& c : cases) {
    logs.clear();
    EXPECT_EQ(feed(relay, raw(c.type, c.body)), c.want) << c.what;
    if (c.warning) {
      const auto line = logs.find(c.warning);
      ASSERT_TRUE(line) << c.what;
      // len counts the body without the 8-byte header: 3 for the short congestion payload, 2 for
      // the audio retry with a body.
      EXPECT_EQ(*line->field("len"), std::to_string(c.body.size()));
    }
  }

  // AGENT_STATUS is logged from any source; only the relay's ok asks for wake info.
  clock.advance(sd::LOG_INTERVAL);
  // The status rows in the table already wrote this line, which is limited to one per interval.
  // The advance makes room for a new one, and clearing afterwards leaves only the LAN frame's line
  // to be found.
  logs.clear();
  // The same body produced SendWakeInfo when it came from the relay.
  EXPECT_TRUE(feed(Source::lan(2), raw(mt::AGENT_STATUS, corvane_proto::write_body({Value::boolean(true)}))).empty());
  const auto status = logs.find("relay agent status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->field("ok"), "true");

  logs.clear();
  // The roster message is accepted without any action; the log line is its only visible effect.
  EXPECT_TRUE(feed(relay, raw(mt::MSG_PAIRED_CLIENTS, corvane_proto::write_body({}))).empty());
  EXPECT_TRUE(logs.contains("tolerated MSG_PAIRED_CLIENTS (roster push not consumed)"));
}

// A relay that repeats a message by the thousand gets one line per 10 s per
// kind, and the next line counts what was left out.
TEST_F(PlainDispatch, RelayFloodsWriteOneLinePerTenSecondsPerKind) {
  // Its device id is not that of the viewer with the live session, which sends SESSION_READY down
  // the refusing path.
  corvane_testkit::ViewerPeer stranger("viewer-unknown");
  const struct {
    const char* line;
    Level level;
    // Receives the loop index so that a row can vary its frames. The lambdas that capture by
    // reference use viewer and stranger, which both outlive the table.
    std::function<Bytes(int)> frame;
  } cases[] = {
      {"session request while a session is live — handshaking beside it", Level::Info,
       [&](int i) {
         // A new session id for each frame shows that the limit goes by the kind of message, not
         // by repeated content.
         return plain(mt::SESSION_READY, {Value::str("flood-" + std::to_string(i)), Value::str(viewer.device_id())});
       }},
      {"relay session for non-active client — refusing", Level::Warn,
       [&](int i) {
         return plain(mt::SESSION_READY, {Value::str("s-" + std::to_string(i)), Value::str(stranger.device_id())});
       }},
      {"relay agent status", Level::Info,
       [](int) { return raw(mt::AGENT_STATUS, corvane_proto::write_body({Value::boolean(false), Value::str("no")})); }},
      {"tolerated MSG_PAIRED_CLIENTS (roster push not consumed)", Level::Info,
       [](int) { return raw(mt::MSG_PAIRED_CLIENTS, corvane_proto::write_body({})); }},
      {"ignoring malformed MSG_CONGESTION payload", Level::Warn,
       [](int) { return raw(mt::MSG_CONGESTION, Bytes{0, 1, 0}); }},
      {"[CV-EVIDENCE] relay asked for a host section", Level::Info,
       [](int) {
         return plain(mt::MSG_EVIDENCE_REQUEST, {Value::str("rep-1"), Value::str("sess-9"), Value::uint(1000),
                                                 Value::uint(2000), Value::str("upload-secret")});
       }},
  };
  // A live session for the SESSION_READY flood to handshake beside.
  establish_relay(viewer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs;
    // The clock stands still for all 1000 frames: the first writes its line and the other 999 are
    // only counted.
    for (int i = 0; i < 1000; ++i) feed(Source::relay(), c.frame(i));
    const auto lines = logs.with_message(c.line);
    ASSERT_EQ(lines.size(), 1u) << logs.dump();
    EXPECT_EQ(lines[0].level, c.level);
    clock.advance(sd::LOG_INTERVAL);
    // One interval later, frame number 1001 writes the second line. It reports the 999 left out
    // before it and does not count itself.
    feed(Source::relay(), c.frame(1000));
    const auto after = logs.with_message(c.line);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(*after[1].field("suppressed_since_last"), "999");
  }
}

// The bodies are positional arrays. An update carries version, notes, manifest URL, countdown in
// seconds and minimum version; an evidence request carries report id, session id, start, end and
// upload token. Swapping two fields would show up in the comparisons below.
TEST_F(PlainDispatch, UpdateAndEvidenceRequestsFromTheRelay) {
  LogCapture logs;
  const Source relay = Source::relay();
  Actions a = feed(relay, plain(mt::MSG_UPDATE_AVAILABLE, {Value::str("2.1.0"), Value::str("notes"),
                                                           Value::str("https://updates.example/2.1.0.json"),
                                                           Value::uint(600), Value::str("2.0.0")}));
  ASSERT_EQ(a.size(), 1u);
  const auto* update = a[0].get_if<Action::UpdatePush>();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->update.version, "2.1.0");
  EXPECT_EQ(update->update.manifest_url, "https://updates.example/2.1.0.json");
  EXPECT_EQ(update->update.countdown_s, 600u);
  EXPECT_EQ(update->update.min_version_for_push, "2.0.0");
  const auto announced = logs.find("[CV-UPDATE] relay announced an update");
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced->field("version"), "2.1.0");
  EXPECT_EQ(*announced->field("countdown_s"), "600");
  EXPECT_EQ(*announced->field("min_version_for_push"), "2.0.0");

  EXPECT_TRUE(feed(relay, plain(mt::MSG_UPDATE_AVAILABLE, {Value::str("")})).empty());
  // An announcement without a usable version gives no action, only this line with the body's
  // length, again without the header.
  EXPECT_EQ(*logs.find("ignoring MSG_UPDATE_AVAILABLE that names no version")->field("len"), "2");

  a = feed(relay, plain(mt::MSG_EVIDENCE_REQUEST, {Value::str("rep-1"), Value::str("sess-9"), Value::uint(1000),
                                                   Value::uint(2000), Value::str("upload-secret")}));
  ASSERT_EQ(a.size(), 1u);
  const auto* request = a[0].get_if<Action::EvidenceRequest>();
  ASSERT_TRUE(request);
  // Compares the whole request, token included: the action has to hand the token on even though
  // the log must not show it.
  EXPECT_EQ(request->request, (corvane_proto::EvidenceRequest{"rep-1", "sess-9", 1000, 2000, "upload-secret"}));
  const auto asked = logs.find("[CV-EVIDENCE] relay asked for a host section");
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked->field("report_id"), "rep-1");
  EXPECT_EQ(*asked->field("session_id"), "sess-9");
  EXPECT_EQ(*asked->field("t0_unix_ms"), "1000");
  EXPECT_EQ(*asked->field("t1_unix_ms"), "2000");
  // The upload token never reaches the log.
  EXPECT_EQ(logs.dump().find("upload-secret"), std::string::npos);

  // With the report id alone, the remaining four fields are absent and the request is refused with
  // a warning.
  EXPECT_TRUE(feed(relay, plain(mt::MSG_EVIDENCE_REQUEST, {Value::str("rep-1")})).empty());
  EXPECT_TRUE(logs.contains("ignoring MSG_EVIDENCE_REQUEST that cannot be posted"));
}

// The order matters: the refused attempts come first, so the accepted one also shows that they did
// not disturb the session.
TEST_F(PlainDispatch, ClientInfoOnlyFromTheLiveSessionsSource) {
  const std::string sid = establish_lan(1, viewer);
  corvane_testkit::ViewerClientInfo info;
  // The correct session id is set for all senders, so in the next two calls only the source is
  // wrong.
  info.session_id = sid;
  EXPECT_TRUE(client_info(Source::lan(2), info).empty());
  EXPECT_TRUE(client_info(Source::relay(), info).empty());
  // The right source is not enough either: a body without fields yields nothing.
  EXPECT_TRUE(feed(Source::lan(1), plain(mt::CLIENT_INFO, {})).empty());
  EXPECT_FALSE(client_info(Source::lan(1), info).empty());
  driver.end_active_session();
  // Repeats the call that was just accepted; only the ended session makes the difference.
  EXPECT_TRUE(client_info(Source::lan(1), info).empty());
}

TEST_F(PlainDispatch, OperatorApprovedFrameRunsLikeAnyOther) {
  const Actions a = driver.handle_operator_approved_frame(Source::lan(1), viewer.auth_request(), injector,
                                                          clock.now());
  // Exact equality: one successful auth response, addressed to the source the frame was handed in
  // with, and no other action beside it.
  EXPECT_EQ(a, (Actions{Action::Send{Source::lan(1), corvane_host_core::control::build_auth_response(true, {})}}));
}

}  // namespace
}  // namespace driver_test
