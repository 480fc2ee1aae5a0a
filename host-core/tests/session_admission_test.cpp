// Who may start a session, the pinned-key check after the handshake, and
// which session ends when another starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "corvane_core/base64.h"
#include "corvane_core/system_random.h"
#include "driver_fixture.h"

namespace driver_test {
namespace {

using corvane_host_core::control::build_auth_response;
using corvane_host_core::control::build_session_end;
using corvane_testkit::LogCapture;
using corvane_testkit::ViewerPeer;

// Feeds protocol frames to a session driver under a named route, LAN connection or relay, and
// compares the returned actions, the captured log lines and the driver's own queries. On LAN a
// client first authenticates, then requests a session and gets its id, and the handshake must
// follow on that same connection; on the relay a SESSION_READY naming the client opens the session
// without authentication. Stored pairings are read at more than one point on this path, so tests
// change them between steps to hit a particular check. A session begun beside a live one stays
// pending until its key is proved.
class Admission : public DriverTest {};

TEST_F(Admission, UnpairedDeviceIsRefusedAndStaysUnauthenticated) {
  LogCapture logs;
  ViewerPeer stranger("stranger-9");
  const Source conn = Source::lan(3);
  // Comparing the whole action list also proves that the refusal is the only thing the driver asks
  // for.
  EXPECT_EQ(feed(conn, stranger.auth_request()),
            (Actions{Action::Send{conn, build_auth_response(false, "Not paired")}}));
  const auto line = logs.find("LAN auth refused — not an active paired client");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*line->field("device_id"), "stranger-9");
  // The refusal binds no client to connection 3. The session request that follows therefore fails
  // for want of an authenticated client, before the host id matters.
  EXPECT_EQ(driver.lan_client(3), std::nullopt);
  EXPECT_TRUE(feed(conn, stranger.session_request("host-1")).empty());
  EXPECT_TRUE(logs.contains("session request from unauthenticated LAN conn — ignored"));
  EXPECT_FALSE(driver.has_session());

  // AUTH_REQUEST from the relay is ignored without an answer.
  EXPECT_TRUE(feed(Source::relay(), viewer.auth_request()).empty());
  // Since the ignored AUTH_REQUEST authenticated nobody, a SESSION_REQUEST on the relay starts
  // nothing either; relayed sessions begin with SESSION_READY.
  EXPECT_TRUE(feed(Source::relay(), viewer.session_request("host-1")).empty());
}

TEST_F(Admission, RefusalsBeforeTheSessionStarts) {
  LogCapture logs;
  // A client revoked between AUTH_REQUEST and SESSION_REQUEST: nothing at all.
  feed(Source::lan(1), viewer.auth_request());
  // Authentication passed while the client was still active. The status is looked up again at
  // SESSION_REQUEST, so an earlier success on the connection does not carry a revoked client
  // through.
  set_status("viewer-1", "unpaired");
  EXPECT_TRUE(feed(Source::lan(1), viewer.session_request("host-1")).empty());
  const auto revoked = logs.find("session request from revoked client — refusing");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked->field("client"), "viewer-1");

  // A relayed session for a client that is not active: SESSION_END [id] to the relay.
  const Actions a = feed(Source::relay(), plain(mt::SESSION_READY, {Value::str("rs-9"), Value::str("viewer-1")}));
  // The relay is told which session to drop, while the revoked LAN client above gets silence and
  // only a log line. The `false` gives the short form of SESSION_END, holding just the id.
  EXPECT_EQ(a, (Actions{Action::Send{Source::relay(), build_session_end("rs-9", false)}}));
  EXPECT_TRUE(logs.contains("relay session for non-active client — refusing"));
  EXPECT_FALSE(driver.has_session());

  // Unparsable bodies start nothing.
  set_status("viewer-1", "active");
  // The client is active and authenticated on a new connection first, so the empty answer below
  // can only come from the malformed body: a number where the host id belongs. The relay's
  // SESSION_READY then lacks its second element, the client id.
  feed(Source::lan(2), viewer.auth_request());
  EXPECT_TRUE(feed(Source::lan(2), plain(mt::SESSION_REQUEST, {Value::uint(5)})).empty());
  EXPECT_TRUE(feed(Source::relay(), plain(mt::SESSION_READY, {Value::str("only-one")})).empty());
  EXPECT_FALSE(driver.has_session());
}

TEST_F(Admission, SecondAuthOnOneConnectionReplacesTheFirst) {
  ViewerPeer other("viewer-2");
  pair(other);
  feed(Source::lan(4), viewer.auth_request());
  feed(Source::lan(4), other.auth_request());
  // A connection holds one client, and the later AUTH_REQUEST wins. The session opened next must
  // belong to viewer-2, and its handshake is checked against viewer-2's key, not viewer-1's.
  EXPECT_EQ(driver.lan_client(4), "viewer-2");
  const std::string sid = open_lan(4, other, std::nullopt);
  EXPECT_EQ(driver.session_client_id(), "viewer-2");
  EXPECT_FALSE(driver.session_view_only());  // element 1 missing
  const Actions a = handshake(Source::lan(4), other, sid);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], Action(Action::SessionEstablished{sid, "viewer-2"}));
}

// After message 3: every refusal sends SESSION_END [id, true] on LAN and
// ends the session, with the log line of the first check that failed.
TEST_F(Admission, PinnedKeyChecksAfterTheHandshake) {
  // The rows differ in how the stored record is spoiled, yet share one outcome on the wire. Only
  // the log tells them apart, so each row names the line to find and one field with its value.
  struct Case {
    const char* what;
    std::function<void()> arrange;  // runs after the session started, before the handshake
    const char* line;
    const char* field;
    const char* value;
  } cases[] = {
      {"another key pinned",
       [&] {
         // The record for viewer-1 now holds a key the viewer does not own. The handshake itself
         // completes, and the comparison with the stored key is what fails.
         const auto other = make_keys();
         ASSERT_TRUE(corvane_core::storage::add_paired_client_with_origin(
                         "viewer-1", corvane_core::base64::encode(other.public_key), "",
                         corvane_core::storage::PairingOrigin::Unknown)
                         .has_value());
       },
       "PEER STATIC MISMATCH — possible MITM, refusing", "error",
       "Remote static key does not match paired key — possible MITM"},
      {"pinned key of 31 bytes",
       [&] {
         auto records = corvane_core::storage::load_paired_clients();
         // This is valid Base64 but decodes to 31 bytes, one short of a 32-byte key. It counts as
         // no pinned key at all and not as a mismatch, so the expected line is the one about a
         // missing key.
         records[0].public_key = corvane_core::base64::encode(Bytes(31, 7));
         ASSERT_TRUE(corvane_core::storage::save_paired_clients(records).has_value());
       },
       "no pinned key for client — refusing (no TOFU)", "client", "viewer-1"},
      {"pinned key not Base64",
       [&] {
         auto records = corvane_core::storage::load_paired_clients();
         // Editing the loaded record keeps the client paired and active, so the undecodable key is
         // the only reason left to refuse. Indexing with 0 relies on the loop having paired the
         // viewer just before.
         records[0].public_key = "not base64!";
         ASSERT_TRUE(corvane_core::storage::save_paired_clients(records).has_value());
       },
       "no pinned key for client — refusing (no TOFU)", "client", "viewer-1"},
      {"no roster record",
       [&] { ASSERT_TRUE(corvane_core::storage::save_paired_clients({}).has_value()); },
       "no pinned key for client — refusing (no TOFU)", "client", "viewer-1"},
      {"revoked during the handshake", [&] { set_status("viewer-1", "unpaired"); }, "authorization failed", "error",
       "device viewer-1 is not an active paired client — refusing session"},
  };
  std::uint64_t conn = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows leave a wrong key, a broken key or an empty roster behind. Pairing and
    // activating again gives every row a good record to start from, without which open_lan would
    // be refused before the handshake.
    pair(viewer);
    set_status("viewer-1", "active");
    const std::string sid = open_lan(++conn, viewer);
    // The order matters: the session must open on the good record, then the record is spoiled, and
    // only then does log capture begin, so the lines found belong to the handshake.
    c.arrange();
    LogCapture logs;
    const Actions a = handshake(Source::lan(conn), viewer, sid);
    // Equality with exactly these two actions also rules out a SessionEstablished: the handshake's
    // last message is refused before the session counts as established.
    EXPECT_EQ(a, (Actions{Action::Send{Source::lan(conn), build_session_end(sid, true)},
                          Action::SessionEnded{sid, false, false}}))
        << ::testing::PrintToString(describe(a));
    EXPECT_FALSE(driver.has_session());
    const auto line = logs.find(c.line);
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(line->level, corvane_core::logging::Level::Error);
    EXPECT_EQ(*line->field(c.field), c.value);
    // The decided reason is the same for all five rows; the specific cause appears only in the
    // line checked above.
    EXPECT_EQ(*logs.find("[CV-SESSEND] session end decided")->field("reason"), "post_handshake_authorize_refused");
  }
}

TEST_F(Admission, PinnedKeyRefusalOverTheRelaySendsThePlainSessionEnd) {
  // This one frame opens the session, with no AUTH_REQUEST before it, because the relay names the
  // client itself. The pinned key is still checked after the handshake, as on LAN.
  feed(Source::relay(), plain(mt::SESSION_READY, {Value::str("rs-2"), Value::str("viewer-1")}));
  auto records = corvane_core::storage::load_paired_clients();
  records[0].public_key = corvane_core::base64::encode(make_keys().public_key);
  ASSERT_TRUE(corvane_core::storage::save_paired_clients(records).has_value());
  const Actions a = handshake(Source::relay(), viewer, "rs-2");
  // Apart from the route, the difference from the LAN refusal is the `false`: the relay gets
  // SESSION_END with the id alone, even though the cause is the same.
  EXPECT_EQ(a, (Actions{Action::Send{Source::relay(), build_session_end("rs-2", false)},
                        Action::SessionEnded{"rs-2", false, false}}));
}

TEST_F(Admission, HandshakeMessagesOnlyFromTheSessionsOwnRouteAndId) {
  const std::string sid = open_lan(1, viewer);
  // The same bytes are offered on each route, so when connection 2 and the relay are ignored and
  // connection 1 is answered, the route alone explains it.
  const Bytes m1 = viewer.noise_message_1(sid);
  // Another LAN connection, the relay, or another session id: ignored, the session lives on.
  EXPECT_TRUE(feed(Source::lan(2), m1).empty());
  EXPECT_TRUE(feed(Source::relay(), m1).empty());
  // A second peer with the same id and keys leaves the session id as the only difference. It also
  // keeps its own handshake state, so building this message does not disturb the one `viewer` has
  // under way.
  ViewerPeer wrong_id = ViewerPeer("viewer-1", viewer.keys());
  EXPECT_TRUE(feed(Source::lan(1), wrong_id.noise_message_1("other-session")).empty());
  EXPECT_TRUE(feed(Source::lan(1), plain(mt::NOISE_HANDSHAKE, {Value::str(sid)})).empty());  // no message
  // Had any of the stray frames reached the handshake state, the genuine message 1 could no longer
  // be taken as the first.
  EXPECT_EQ(driver.session_phase(), sd::SessionDriver::Phase::Handshaking);
  // The genuine exchange still completes.
  Actions a = feed(Source::lan(1), m1);
  // The single action is message 2. The viewer has to read it before it can build message 3, so
  // these steps cannot be reordered.
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(viewer.read_noise_message_2(a[0].get_if<Action::Send>()->frame));
  const Bytes m3 = viewer.noise_message_3();
  EXPECT_TRUE(feed(Source::lan(2), m3).empty());
  a = feed(Source::lan(1), m3);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a[0].is<Action::SessionEstablished>());
  // A repeated message after establishment is ignored.
  EXPECT_TRUE(feed(Source::lan(1), m3).empty());
  EXPECT_EQ(driver.session_phase(), sd::SessionDriver::Phase::Established);
}

TEST_F(Admission, HandshakeMessageThatCannotBeReadEndsTheSession) {
  LogCapture logs;
  const std::string sid = open_lan(1, viewer);
  // A message that is present but unreadable is fatal, unlike a frame with the message element
  // missing, which is ignored. Five bytes are too few even for the 32-byte public key that opens a
  // handshake message.
  const Actions a = feed(Source::lan(1), plain(mt::NOISE_HANDSHAKE, {Value::str(sid), Value::bin(Bytes(5, 1))}));
  EXPECT_EQ(a, (Actions{Action::Send{Source::lan(1), build_session_end(sid, true)},
                        Action::SessionEnded{sid, false, false}}));
  EXPECT_TRUE(logs.contains("noise read failed — ending session"));
  EXPECT_EQ(*logs.find("[CV-SESSEND] session end decided")->field("reason"), "noise_read_failed");
}

// A session that starts while another is live handshakes beside it; the
// live one ends only once the newcomer's pinned key is verified. Whether its
// SESSION_END carries `true` depends on the old route and on the client.
TEST_F(Admission, SupersedeRulesPerSource) {
  ViewerPeer other("viewer-2");
  pair(other);
  // The same id and key as `viewer`, but separate handshake state. Using `viewer` itself for the
  // new session would overwrite the state of its live one.
  ViewerPeer again("viewer-1", viewer.keys());

  // The flag is true only when the old session ran over LAN and the newcomer is the same client.
  // Row five shows that the same client is not enough once the old route is the relay, and rows
  // two and four that a LAN route is not enough either.
  struct Case {
    const char* what;
    bool old_relay;
    bool new_relay;
    bool same_client;
    bool retryable;
  } cases[] = {
      {"LAN by the same client on a new connection", false, false, true, true},
      {"LAN by another client", false, false, false, false},
      {"relay session of the same client over a LAN one", false, true, true, true},
      {"relay session of another client over a LAN one", false, true, false, false},
      {"LAN session of the same client over a relayed one", true, false, true, false},
      {"relay over relay", true, true, true, false},
  };
  std::uint64_t conn = 100;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row established, so that the session opened next is the live one
    // and not a newcomer beside an older one.
    driver.end_active_session();
    std::string old_sid;
    Source old_route = Source::relay();
    if (c.old_relay) {
      // The counter grows only when the old session is relayed. Rows three and four therefore both
      // use new-relay-0, which is harmless because the first is ended before the second begins,
      // while the last row pairs old-relay-2 with new-relay-2.
      old_sid = establish_relay(viewer, "old-relay-" + std::to_string(++n));
    } else {
      old_route = Source::lan(++conn);
      old_sid = establish_lan(conn, viewer, true);
    }
    ViewerPeer& newcomer = c.same_client ? again : other;
    Actions a;
    Source new_route = Source::relay();
    std::string new_sid;
    if (c.new_relay) {
      new_sid = "new-relay-" + std::to_string(n);
      a = feed(Source::relay(), plain(mt::SESSION_READY, {Value::str(new_sid), Value::str(newcomer.device_id())}));
    } else {
      new_route = Source::lan(++conn);
      feed(new_route, newcomer.auth_request());
      a = feed(new_route, newcomer.session_request("host-1"));
      ASSERT_FALSE(a.empty());
      // On LAN the driver picks the session id and reports it in SESSION_READY. Taking that frame
      // off leaves both branches with the same list, CAPABILITIES alone, since a relayed session
      // already has its id.
      new_sid = first_text(a.front().get_if<Action::Send>()->frame);
      a.erase(a.begin());  // SESSION_READY comes first
    }
    // Before the key proof: CAPABILITIES to the newcomer, the live session untouched.
    ASSERT_EQ(a.size(), 1u) << ::testing::PrintToString(describe(a));
    EXPECT_EQ(a[0].get_if<Action::Send>()->route, new_route);
    EXPECT_EQ(describe_frame(a[0].get_if<Action::Send>()->frame).substr(0, 16), "MSG_CAPABILITIES");
    // The two sessions are reported separately: source and streaming id still describe the old
    // one, and the pending id describes the newcomer.
    EXPECT_EQ(driver.session_source(), old_route);
    EXPECT_EQ(driver.streaming_session_id(), old_sid);
    EXPECT_EQ(driver.pending_session_id(), new_sid);

    const Actions done = handshake(new_route, newcomer, new_sid);
    // The order is part of the contract. The old peer is told first, then the runtime learns that
    // the old session ended, and only then that the new one is established, so it does not see two
    // established sessions at once.
    ASSERT_EQ(done.size(), 3u) << ::testing::PrintToString(describe(done));
    EXPECT_EQ(done[0], Action(Action::Send{old_route, build_session_end(old_sid, c.retryable)}));
    // The second field is true because the old session had been established; the third is true
    // only for an old session on LAN.
    EXPECT_EQ(done[1], Action(Action::SessionEnded{old_sid, true, !c.old_relay}));
    EXPECT_EQ(done[2], Action(Action::SessionEstablished{new_sid, newcomer.device_id()}));
    EXPECT_EQ(driver.session_source(), new_route);
    EXPECT_EQ(driver.session_client_id(), newcomer.device_id());
    EXPECT_EQ(driver.pending_session_id(), std::nullopt);
  }
}

// A device that names a paired client's id but holds another key gets the
// answers the protocol gives anyone up to the key proof, then the refusal;
// the live session of that client never notices.
TEST_F(Admission, AClaimedIdWithAnotherKeyLeavesTheLiveSessionRunning) {
  LogCapture logs;
  const std::string live = establish_lan(1, viewer);
  ViewerPeer impostor("viewer-1");  // the paired id, its own key
  const Source conn = Source::lan(2);
  // Authentication looks at the claimed id and not at a key, so a stranger using a paired id is
  // accepted here and is stopped only after the handshake.
  EXPECT_EQ(feed(conn, impostor.auth_request()), (Actions{Action::Send{conn, build_auth_response(true, std::nullopt)}}));
  const Actions started = feed(conn, impostor.session_request("host-1"));
  ASSERT_EQ(started.size(), 2u) << ::testing::PrintToString(describe(started));  // SESSION_READY, CAPABILITIES
  for (const auto& a : started) EXPECT_EQ(a.get_if<Action::Send>()->route, conn);
  const std::string sid = first_text(started[0].get_if<Action::Send>()->frame);

  const Actions refused = handshake(conn, impostor, sid);
  // No SessionEnded accompanies the notice, unlike the refusal of a lone session, because the
  // runtime was told nothing about a pending one.
  EXPECT_EQ(refused, (Actions{Action::Send{conn, build_session_end(sid, true)}}))
      << ::testing::PrintToString(describe(refused));
  EXPECT_TRUE(logs.contains("PEER STATIC MISMATCH — possible MITM, refusing"));
  EXPECT_EQ(*logs.find("[CV-SESSEND] pending session ended — the live session goes on")->field("reason"),
            "post_handshake_authorize_refused");
  // The driver logs the end of a live session under a different line, so its absence confirms that
  // only the pending one was touched.
  EXPECT_FALSE(logs.contains("[CV-SESSEND] session end decided"));
  EXPECT_EQ(driver.streaming_session_id(), live);
  EXPECT_EQ(driver.pending_session_id(), std::nullopt);

  // The live session still carries sealed traffic.
  const Actions ping = feed(Source::lan(1), viewer.seal(mt::E2E_PING, Bytes{1, 2, 3}));
  ASSERT_FALSE(ping.empty());
  for (const auto& a : ping) EXPECT_FALSE(a.is<Action::SessionEnded>());
}

// The pending session ends alone, however it ends; none of its endings
// reaches the runtime as SessionEnded.
TEST_F(Admission, APendingSessionEndsAloneWhateverEndsIt) {
  ViewerPeer other("viewer-2");
  pair(other);
  struct Case {
    const char* what;
    // Ends the pending session in the row's own way, given its route and id, and returns the
    // resulting actions for the shared checks below.
    std::function<Actions(const Source&, const std::string&)> end;
    bool notice;  // its peer gets SESSION_END
  } cases[] = {
      {"its connection closes", [&](const Source& s, const std::string&) { return driver.lan_closed(s.conn_id()); },
       false},
      {"its peer sends SESSION_END",
       [&](const Source& s, const std::string& sid) { return feed(s, ViewerPeer::session_end(sid)); }, false},
      {"an unreadable handshake message",
       [&](const Source& s, const std::string& sid) {
         return feed(s, plain(mt::NOISE_HANDSHAKE, {Value::str(sid), Value::bin(Bytes(5, 1))}));
       },
       true},
      {"it stays silent",
       [&](const Source&, const std::string&) {
         // 16 s after its last frame; the live one spoke 6 s ago.
         clock.advance(std::chrono::seconds(6));
         return driver.tick(clock.now());
       },
       true},
      {"its client is unpaired",
       [&](const Source&, const std::string&) { return driver.unpair_client("viewer-2"); }, true},
  };
  std::uint64_t conn = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver.end_active_session();
    pair(other);
    const Source live_route = Source::lan(++conn);
    const std::string live = establish_lan(conn, viewer);
    const Source route = Source::lan(++conn);
    const std::string sid = open_lan(conn, other);
    ASSERT_EQ(driver.pending_session_id(), sid);
    if (std::string(c.what) == "it stays silent") {
      // Both sessions were last heard at time 0. The ping at 10 s refreshes only the live one, so
      // the tick at 16 s finds the pending session past the 15 s LAN limit and the live one silent
      // for 6 s.
      clock.advance(std::chrono::seconds(10));
      feed(live_route, viewer.seal(mt::E2E_PING, Bytes{1}));
    }
    const Actions a = c.end(route, sid);
    for (const auto& x : a) {
      EXPECT_FALSE(x.is<Action::SessionEnded>()) << ::testing::PrintToString(describe(a));
      if (const auto* send = x.get_if<Action::Send>()) {
        // Other frames may go elsewhere, but a SESSION_END must go to the pending peer; one sent
        // to the live route would cut off the wrong viewer.
        if (describe_frame(send->frame).starts_with("SESSION_END")) {
          EXPECT_EQ(send->route, route);
        }
      }
    }
    // A pending peer that hung up or ended the session itself must receive no frame at all; in the
    // other rows it must be told.
    const bool told = std::any_of(a.begin(), a.end(), [&](const Action& x) {
      const auto* send = x.get_if<Action::Send>();
      return send && send->route == route;
    });
    EXPECT_EQ(told, c.notice);
    EXPECT_EQ(driver.pending_session_id(), std::nullopt);
    EXPECT_EQ(driver.streaming_session_id(), live);
  }

  // A newer request replaces the pending one, whose peer is told.
  driver.end_active_session();
  pair(other);  // the last case unpaired it
  const std::string live = establish_lan(50, viewer);
  const std::string first = open_lan(51, other);
  ViewerPeer again("viewer-2", other.keys());
  feed(Source::lan(52), again.auth_request());
  const Actions a = feed(Source::lan(52), again.session_request("host-1"));
  ASSERT_GE(a.size(), 3u);
  // SESSION_READY for the new session comes first, then the notice to the peer being replaced.
  // There is one pending place, so a second request does not wait behind the first.
  EXPECT_EQ(a[1], Action(Action::Send{Source::lan(51), build_session_end(first, true)}));
  const std::string second = first_text(a[0].get_if<Action::Send>()->frame);
  EXPECT_EQ(driver.pending_session_id(), second);
  EXPECT_TRUE(feed(Source::lan(51), other.noise_message_1(first)).empty());  // the replaced one is gone
  const Actions done = handshake(Source::lan(52), again, second);
  ASSERT_FALSE(done.empty());
  // The flag is false because viewer-2 displaces viewer-1, the rule for LAN sessions of different
  // clients.
  EXPECT_EQ(done[0], Action(Action::Send{Source::lan(50), build_session_end(live, false)}));
  EXPECT_EQ(driver.streaming_session_id(), second);
}

TEST_F(Admission, ResponderInitFailureKeepsTheEndingAndStartsNothing) {
  LogCapture logs;
  sd::HostIdentity broken = identity_of(host_keys);
  broken.noise_private_key = Bytes(5, 1);  // not a key
  sd::SessionDriver d(broken, sd::DriverConfig{}, roster, corvane_core::random::system_random());
  (void)d.handle_frame(Source::lan(1), viewer.auth_request(), injector, clock.now());
  const Actions a = d.handle_frame(Source::lan(1), viewer.session_request("host-1"), injector, clock.now());
  // SESSION_READY has already been queued when the responder is created with the 5-byte key. The
  // failure keeps that frame, but CAPABILITIES do not follow and no session remains.
  ASSERT_EQ(a.size(), 1u) << ::testing::PrintToString(describe(a));  // only SESSION_READY
  EXPECT_FALSE(d.has_session());
  const auto line = logs.find("responder init failed");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, corvane_core::logging::Level::Error);
}

}  // namespace
}  // namespace driver_test
