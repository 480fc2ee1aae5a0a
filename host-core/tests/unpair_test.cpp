// Unpairing one client or all, the relay's UNPAIR_NOTIFY and UNPAIR_ACK, and
// wake forwarding: the status words written, the messages to the relay,
// the roster notices, the LAN authentication purge, the sessions ended, and
// that none of the relay's messages is taken from a LAN connection.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "pairing_fixture.h"

namespace driver_test {
namespace {

namespace pt = pairing_test;
using corvane_core::logging::Level;
using corvane_testkit::LogCapture;
using corvane_testkit::ViewerPeer;
using pt::row_of;

// The roster starts with viewer-1 and laptop-1 active and phone-1 unpaired. The three rows let one
// test show both the client that changes and the ones that must not.
class Unpair : public DriverTest {
 protected:
  // Pairing order matters, because rows() expects the laptop's row before the phone's. The phone
  // is paired first and then marked, so it has a record with an inactive status, unlike an id that
  // was never paired.
  Unpair() {
    pair(laptop);
    pair(phone);
    set_status("phone-1", "unpaired");
  }
  std::vector<std::string> roster() const { return pt::roster_file(state); }
  // Builds the whole expected roster, so each comparison also proves that the other clients' rows
  // were left alone. The phone's status defaults to the one the constructor gave it.
  std::vector<std::string> rows(const char* viewer_status, const char* laptop_status,
                                const char* phone_status = "unpaired") const {
    return {row_of(viewer, viewer_status, "code", "Viewer"), row_of(laptop, laptop_status, "code", "Viewer"),
            row_of(phone, phone_status, "code", "Viewer")};
  }

  ViewerPeer laptop{"laptop-1"};
  ViewerPeer phone{"phone-1"};
};

TEST_F(Unpair, OneClientIsMarkedPendingToldToTheRelayAndItsSessionEnded) {
  const std::string sid = establish_lan(1, viewer);
  feed(Source::lan(2), viewer.auth_request());  // a second connection authenticated as viewer-1
  feed(Source::lan(3), laptop.auth_request());
  LogCapture logs;
  // The relay message and the roster notice come before the session's end. Connection 2 loses its
  // authentication without any action of its own, so the list names only lan:1.
  const Actions a = driver.unpair_client("viewer-1");
  EXPECT_EQ(describe(a), (std::vector<std::string>{"Send(relay) UNPAIR [\"viewer-1\"]", "RosterChanged",
                                                   "Send(lan:1) SESSION_END [\"" + sid + "\"]", "SessionEnded"}));
  EXPECT_EQ(roster(), rows("unpair_pending", "active"));
  const auto line = logs.find("unpair initiated");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("device_id"), "viewer-1");
  EXPECT_EQ(*line->field("local_tombstoned"), "true");
  // The purge goes by device id, not by connection: both of viewer-1's connections are forgotten,
  // while laptop-1 on connection 3 stays authenticated.
  EXPECT_FALSE(driver.lan_client(1));
  EXPECT_FALSE(driver.lan_client(2));
  EXPECT_EQ(driver.lan_client(3), "laptop-1");
  EXPECT_FALSE(driver.has_session());
  // The purged connection must authenticate again, and cannot: it is no longer active.
  EXPECT_TRUE(feed(Source::lan(2), viewer.session_request("host-1")).empty());
}

TEST_F(Unpair, AnotherClientsSessionStaysAndAnyStatusBecomesPending) {
  // The live session belongs to viewer-1, so unpairing phone-1 must produce no SESSION_END. The
  // phone's row moves from "unpaired" back to "unpair_pending", which shows that the earlier
  // status does not stop the request.
  const std::string sid = establish_relay(viewer);
  const Actions a = driver.unpair_client("phone-1");
  EXPECT_EQ(describe(a), (std::vector<std::string>{"Send(relay) UNPAIR [\"phone-1\"]", "RosterChanged"}));
  EXPECT_EQ(driver.streaming_session_id(), sid);
  EXPECT_EQ(roster(), rows("active", "active", "unpair_pending"));
}

TEST_F(Unpair, AFailedOrMissingTombstoneStillTellsTheRelay) {
  const struct {
    const char* what;
    const char* id;
    bool break_writes;
    const char* tombstoned;
  } cases[] = {
      {"no such client", "ghost-1", false, "false"},
      {"roster write fails", "laptop-1", true, "false"},
  };
  for (const auto& c : cases) {
    // Nothing in the loop undoes the break, so the case that needs failing writes has to come
    // last.
    if (c.break_writes) pt::break_roster_writes(state);
    LogCapture logs;
    EXPECT_EQ(describe(driver.unpair_client(c.id)),
              (std::vector<std::string>{"Send(relay) UNPAIR [\"" + std::string(c.id) + "\"]", "RosterChanged"}))
        << c.what;
    // A missing record and a failed write both report local_tombstoned as false; only the failed
    // write also logs an error, which the next check tells apart.
    EXPECT_EQ(*logs.find("unpair initiated")->field("local_tombstoned"), c.tombstoned) << c.what;
    const auto error = logs.find("unpair: local tombstone persist failed");
    EXPECT_EQ(error.has_value(), c.break_writes) << c.what;
    if (error) {
      EXPECT_EQ(error->level, Level::Error);
      EXPECT_EQ(*error->field("device_id"), "laptop-1");
      EXPECT_TRUE(error->field("error"));
    }
    // After a failed write the roster file still says "active", although the relay has been told
    // to unpair.
    EXPECT_EQ(roster(), rows("active", "active")) << c.what;
  }
}

TEST_F(Unpair, AllActiveClientsAtOnce) {
  const std::string sid = establish_lan(1, laptop);
  feed(Source::lan(2), viewer.auth_request());
  LogCapture logs;
  // The count covers the clients that were active, here viewer-1 and laptop-1. The relay gets one
  // UNPAIR with an empty array instead of a message for each client, and only the laptop's live
  // session on lan:1 is ended.
  const auto [actions, count] = driver.unpair_all_clients();
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(describe(actions), (std::vector<std::string>{"Send(relay) UNPAIR []", "RosterChanged",
                                                         "Send(lan:1) SESSION_END [\"" + sid + "\"]",
                                                         "SessionEnded"}));
  EXPECT_EQ(*logs.find("unpair-all initiated")->field("count"), "2");
  EXPECT_FALSE(driver.lan_client(2));
  EXPECT_EQ(roster(), rows("unpair_pending", "unpair_pending"));  // the unpaired phone keeps its word

  // None active: the relay is still told and the live session still ends.
  pair(viewer);
  const std::string sid2 = establish_relay(viewer);
  // Changing the status after the session is up leaves a live session with no active client in the
  // roster. The count is then 0, so it must not decide whether the relay is told or the session
  // ended.
  set_status("viewer-1", "unpair_pending");
  const auto [again, none] = driver.unpair_all_clients();
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(describe(again), (std::vector<std::string>{"Send(relay) UNPAIR []", "RosterChanged",
                                                       "Send(relay) SESSION_END [\"" + sid2 + "\"]",
                                                       "SessionEnded"}));
  EXPECT_EQ(roster(), rows("unpair_pending", "unpair_pending"));
}

TEST_F(Unpair, AFailedWriteInUnpairAllGoesOnWithTheNext) {
  pt::break_roster_writes(state);
  LogCapture logs;
  const auto [actions, count] = driver.unpair_all_clients();
  // The count is still 2 though neither status reached the file: it tells how many clients were
  // attempted, not how many were written.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(describe(actions), (std::vector<std::string>{"Send(relay) UNPAIR []", "RosterChanged"}));
  const auto errors = logs.with_message("unpair-all: local tombstone persist failed");
  // One error for each client, in roster order, shows that the first failure does not end the
  // loop.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(*errors[0].field("device_id"), "viewer-1");
  EXPECT_EQ(*errors[1].field("device_id"), "laptop-1");
  EXPECT_EQ(roster(), rows("active", "active"));
}

TEST_F(Unpair, TheViewerUnpairsThroughTheRelay) {
  const std::string sid = establish_lan(1, viewer);
  feed(Source::lan(2), viewer.auth_request());
  // The cases run in order against one driver. The first ends the only session, so the later ones
  // must expect no SESSION_END.
  const struct {
    const char* what;
    const char* initiator;
    bool ends_session;
    const char* found;
  } cases[] = {
      {"the live session's client", "viewer-1", true, "true"},
      {"an already unpaired client", "phone-1", false, "true"},
      {"no record", "ghost-1", false, "false"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The acknowledgement repeats the initiator's id even when there is no such record, and
    // RosterChanged follows in each case.
    const Actions a = feed(Source::relay(), plain(mt::UNPAIR_NOTIFY, {Value::str(c.initiator), Value::str("user")}));
    std::vector<std::string> expected{"Send(relay) UNPAIR_ACK [\"" + std::string(c.initiator) + "\"]",
                                      "RosterChanged"};
    if (c.ends_session) {
      expected.push_back("Send(lan:1) SESSION_END [\"" + sid + "\"]");
      expected.push_back("SessionEnded");
    }
    EXPECT_EQ(describe(a), expected) << c.what;
    const auto line = logs.find("unpair notify — local tombstone set");
    ASSERT_TRUE(line) << c.what;
    EXPECT_EQ(*line->field("initiator"), c.initiator);
    // `found` says that a record exists, not that its status changed: phone-1 was already unpaired
    // and still gives "true".
    EXPECT_EQ(*line->field("found"), c.found) << c.what;
  }
  EXPECT_FALSE(driver.lan_client(2));
  // A viewer that unpairs itself goes straight to "unpaired", whereas an unpair begun on the host
  // waits in "unpair_pending" for the relay's UNPAIR_ACK.
  EXPECT_EQ(roster(), rows("unpaired", "active"));
}

TEST_F(Unpair, UnpairNotifyGoesOnWhenTheTombstoneCannotBeWritten) {
  pt::break_roster_writes(state);
  LogCapture logs;
  // The relay is acknowledged even though the write failed, so an ack does not prove that the host
  // stored the change. The payload here has only the id, which shows that the second element sent
  // in the test above is optional.
  EXPECT_EQ(describe(feed(Source::relay(), plain(mt::UNPAIR_NOTIFY, {Value::str("laptop-1")}))),
            (std::vector<std::string>{"Send(relay) UNPAIR_ACK [\"laptop-1\"]", "RosterChanged"}));
  const auto error = logs.find("unpair notify: tombstone persist failed");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->level, Level::Error);
  EXPECT_FALSE(logs.contains("unpair notify — local tombstone set"));
  EXPECT_EQ(roster(), rows("active", "active"));
}

TEST_F(Unpair, TheRelayConfirmsAnUnpair) {
  (void)driver.unpair_client("laptop-1");
  const struct {
    const char* what;
    const char* peer;
    bool notice;
  } cases[] = {
      {"pending", "laptop-1", true},
      {"even an active one", "viewer-1", true},
      {"no record", "ghost-1", false},
  };
  // An ack sets "unpaired" whatever the status was: laptop-1 comes from "unpair_pending", viewer-1
  // directly from "active". An id without a record gives neither a notice nor a log line.
  for (const auto& c : cases) {
    LogCapture logs;
    const Actions a = feed(Source::relay(), plain(mt::UNPAIR_ACK, {Value::str(c.peer)}));
    EXPECT_EQ(describe(a), c.notice ? std::vector<std::string>{"RosterChanged"} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(logs.contains("unpair converged (unpair_pending → unpaired)"), c.notice) << c.what;
  }
  EXPECT_EQ(roster(), rows("unpaired", "unpaired"));

  pt::break_roster_writes(state);
  LogCapture logs;
  // phone-1 is already unpaired, yet the error shows that a write is attempted for it. Unlike
  // UNPAIR_NOTIFY, an ack whose write fails raises no RosterChanged.
  EXPECT_TRUE(feed(Source::relay(), plain(mt::UNPAIR_ACK, {Value::str("phone-1")})).empty());
  EXPECT_EQ(logs.find("unpair ack: persist failed")->level, Level::Error);
}

TEST_F(Unpair, RelayMessagesFromALanConnectionOrMalformedAreIgnored) {
  // Connection 1 is authenticated and holds the live session, so the LAN cases show that even a
  // client naming itself cannot use the relay's messages.
  const std::string sid = establish_lan(1, viewer);
  // A malformed notify or ack is dropped without a line, while a malformed wake request is logged
  // as a warning. Each frame must yield no action at all.
  const struct {
    const char* what;
    Source source;
    Bytes frame;
    const char* warning;  // nullptr: ignored silently
  } cases[] = {
      {"notify over LAN", Source::lan(1), plain(mt::UNPAIR_NOTIFY, {Value::str("viewer-1")}),
       "ignoring UNPAIR_NOTIFY from non-relay source — LAN peers cannot revoke"},
      {"ack over LAN", Source::lan(1), plain(mt::UNPAIR_ACK, {Value::str("viewer-1")}),
       "ignoring UNPAIR_ACK from non-relay source"},
      {"wake over LAN", Source::lan(1), plain(mt::MSG_WOL_FORWARD, {Value::str("t"), Value::str("aa:bb:cc:dd:ee:ff")}),
       "ignoring MSG_WOL_FORWARD from non-relay source"},
      {"notify, empty array", Source::relay(), plain(mt::UNPAIR_NOTIFY, {}), nullptr},
      {"notify, number", Source::relay(), plain(mt::UNPAIR_NOTIFY, {Value::uint(1)}), nullptr},
      {"ack, not an array", Source::relay(), raw(mt::UNPAIR_ACK, Bytes{0xa1, 'x'}), nullptr},
      {"wake, one element", Source::relay(), plain(mt::MSG_WOL_FORWARD, {Value::str("t")}),
       "ignoring malformed MSG_WOL_FORWARD payload"},
      {"wake, mac not text", Source::relay(), plain(mt::MSG_WOL_FORWARD, {Value::str("t"), Value::uint(7)}),
       "ignoring malformed MSG_WOL_FORWARD payload"},
      {"wake, empty array", Source::relay(), plain(mt::MSG_WOL_FORWARD, {}),
       "ignoring malformed MSG_WOL_FORWARD payload"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    clock.advance(sd::LOG_INTERVAL);  // each warning is written once per 10 s: each case gets its line
    EXPECT_TRUE(feed(c.source, c.frame).empty()) << c.what;
    if (c.warning) {
      const auto line = logs.find(c.warning);
      ASSERT_TRUE(line) << c.what << "\n" << logs.dump();
      EXPECT_EQ(line->level, Level::Warn);
    } else {
      // Silent means no record of any kind, not merely the absence of a particular warning.
      EXPECT_TRUE(logs.records().empty()) << c.what << "\n" << logs.dump();
    }
  }
  // These checks come after the whole table, so they would catch a frame that changed state
  // without returning an action.
  EXPECT_EQ(driver.streaming_session_id(), sid);
  EXPECT_EQ(driver.lan_client(1), "viewer-1");
  EXPECT_EQ(roster(), rows("active", "active"));
}

TEST_F(Unpair, WakeForwardingFromTheRelay) {
  // The first two elements become the action's two fields and a third is ignored, so a longer
  // payload is still accepted. The second frame shows that an empty first text passes too.
  const Actions a = feed(Source::relay(), plain(mt::MSG_WOL_FORWARD, {Value::str("desk-2"),
                                                                      Value::str("aa:bb:cc:dd:ee:ff"),
                                                                      Value::str("extra")}));
  EXPECT_EQ(a, (Actions{Action::WolForward{"desk-2", "aa:bb:cc:dd:ee:ff"}}));
  // The MAC is passed on as the relay wrote it; the runtime parses it.
  EXPECT_EQ(feed(Source::relay(), plain(mt::MSG_WOL_FORWARD, {Value::str(""), Value::str("not a mac")})),
            (Actions{Action::WolForward{"", "not a mac"}}));
  EXPECT_EQ(roster(), rows("active", "active"));
}

}  // namespace
}  // namespace driver_test
