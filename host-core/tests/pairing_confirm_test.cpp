// PAIRING_CONFIRM in the session driver: the armed round and its lifetime,
// the two forms and their sources, the held confirm and the operator's
// decision, and the wrong-code limit. After every case the roster file is
// compared whole.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "pairing_fixture.h"

namespace driver_test {
namespace {

namespace pt = pairing_test;
namespace pr = corvane_host_core::pairing;
using corvane_core::logging::Level;
using corvane_testkit::LogCapture;
using corvane_testkit::ViewerPeer;
using pt::row_of;

// The disarm test searches log lines for this text, so it should not turn up by chance in another
// logged value.
constexpr const char* kCode = "482913";

// Adds short ways to arm a round, feed a confirm, decide on a held one and read the roster back.
// Times come from the fixture's clock, which lets the cases hit a lifetime limit to the
// nanosecond.
class PairingConfirm : public DriverTest {
 protected:
  Actions confirm(const Source& source, const Bytes& body) {
    return feed(source, raw(mt::PAIRING_CONFIRM, body));
  }
  // The second argument is the moment of arming, so passing a past time gives an already aged
  // round without moving the clock.
  void arm(std::chrono::steady_clock::time_point at) { driver.install_pairing(pr::PairingState{kCode, at}); }
  // Reads the file and not the driver's memory, so a change that was never persisted fails the
  // comparison.
  std::vector<std::string> roster() const { return pt::roster_file(state); }
  // The roster as the fixture leaves it: viewer-1, active, paired by code.
  std::vector<std::string> initial_roster() const { return {row_of(viewer, "active", "code", "Viewer")}; }
  // An empty optional means there was nothing left to decide, while an empty action list means a
  // decision was taken and nothing follows from it. The verifier callback returns nothing, which
  // is enough here because a relay hold does not ask it.
  std::optional<Actions> decide(bool approve) {
    return driver.decide_pending_pairing(approve, clock.now(), [] { return std::nullopt; });
  }

  // Neither peer is in the roster when a test starts, so both count as unknown clients until they
  // pair.
  ViewerPeer laptop{"laptop-1"};
  ViewerPeer phone{"phone-1"};
};

// For checks where the kind and order of the actions matter more than their contents.
std::vector<std::string> names(const Actions& actions) { return describe(actions); }

// Only the start of the described reply; the caller appends the argument list.
std::string init_reply_text() { return "Send(lan:3) MSG_PAIRING_INIT"; }

TEST_F(PairingConfirm, TheCodeIsAcceptedUntilExactlyThreeHundredSeconds) {
  const struct {
    const char* what;
    std::chrono::nanoseconds age;
    bool pairs;
  } cases[] = {
      {"fresh", std::chrono::nanoseconds(0), true},
      {"exactly 300 s", std::chrono::seconds(300), true},
      {"300 s and 1 ns", std::chrono::seconds(300) + std::chrono::nanoseconds(1), false},
  };
  for (const auto& c : cases) {
    // The round is backdated by the case's age. At 300 s it still pairs and at 300 s plus 1 ns it
    // does not, so the limit itself belongs to the lifetime.
    arm(clock.now() - c.age);
    LogCapture logs;
    const Actions a = confirm(Source::lan(3), pt::direct_body(laptop, kCode));
    if (c.pairs) {
      ASSERT_EQ(a.size(), 2u) << c.what;
      // The reply goes out before the Paired action and carries the host's public key to the
      // connection that sent the confirm.
      EXPECT_EQ(a[0], Action(Action::Send{Source::lan(3), corvane_host_core::control::build_pairing_init_reply(
                                                              "host-1", "Test Host", "Linux",
                                                              driver.identity().noise_public_key)}))
          << c.what;
      // Both flags are false for a direct confirm. A relay-form pairing sets the first, and sets
      // the second as well when it is stored at once and not after a hold.
      EXPECT_EQ(a[1], Action(Action::Paired{"laptop-1", false, false, pr::PairingMode::Code})) << c.what;
      EXPECT_FALSE(driver.pairing()) << c.what;
      auto expected = initial_roster();
      expected.push_back(row_of(laptop, "active", "code", "Laptop"));
      EXPECT_EQ(roster(), expected) << c.what;
      ASSERT_TRUE(corvane_core::storage::save_paired_clients({}));  // the next case starts with viewer-1 only
      pair(viewer);
    } else {
      // The sender gets no answer to a refusal; the reason appears only in the log.
      EXPECT_TRUE(a.empty()) << c.what;
      EXPECT_EQ(*logs.find("pairing confirm rejected")->field("why"), "pairing code mismatch or expired") << c.what;
      EXPECT_TRUE(driver.pairing()) << c.what;  // past its lifetime, still stored
      EXPECT_EQ(roster(), initial_roster()) << c.what;
    }
  }
}

TEST_F(PairingConfirm, ASuccessConsumesTheRound) {
  arm(clock.now());
  EXPECT_EQ(names(confirm(Source::lan(3), pt::direct_body(laptop, kCode))),
            (std::vector<std::string>{init_reply_text() + " [\"host-1\", \"Test Host\", \"Linux\", bin(32)]",
                                      "Paired"}));
  LogCapture logs;
  // The code is right and the clock has not moved, so only the consumed round can cause this
  // refusal. It is logged with the same reason as a wrong code.
  EXPECT_TRUE(confirm(Source::relay(), pt::direct_body(phone, kCode)).empty());
  EXPECT_EQ(*logs.find("pairing confirm rejected")->field("why"), "pairing code mismatch or expired");
  auto expected = initial_roster();
  expected.push_back(row_of(laptop, "active", "code", "Laptop"));
  EXPECT_EQ(roster(), expected);
}

TEST_F(PairingConfirm, ADirectConfirmOverTheRelayIsAnsweredThere) {
  arm(clock.now());
  // The body says "qr" although it travels in the direct form, and that mode, not the route,
  // becomes the stored origin.
  const Actions a = confirm(Source::relay(), pt::direct_body(pt::Direct{"laptop-1", pt::key_bytes(laptop),
                                                                        Value::str(kCode), "Laptop", "qr"}));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].get_if<Action::Send>()->route, Source::relay());
  // The first flag stays false even though the relay carried the confirm: it follows the form of
  // the body, not the way it came.
  EXPECT_EQ(a[1], Action(Action::Paired{"laptop-1", false, false, pr::PairingMode::Qr}));
  auto expected = initial_roster();
  expected.push_back(row_of(laptop, "active", "qr", "Laptop"));
  EXPECT_EQ(roster(), expected);
}

TEST_F(PairingConfirm, TheRelayFormIsRefusedOverALanConnection) {
  arm(clock.now());
  // Over the relay the first body would be stored at once and the second held, and the third has
  // nothing after the host id. All three get the same reason here, so the route is judged before
  // the sender or the rest of the body.
  const struct {
    const char* what;
    Bytes body;
  } cases[] = {
      {"active client, own key", pt::relay_body(viewer, "tok")},
      {"unknown client", pt::relay_body(laptop)},
      {"malformed rest", corvane_proto::write_body({Value::str("host-1")})},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The refusal warning is written once per 10 s: each refusal here gets its line.
    clock.advance(sd::LOG_INTERVAL);
    // The operator-approved entry is tried first and the ordinary one after it: approval does not
    // lift the rule about the route.
    EXPECT_TRUE(driver.handle_operator_approved_frame(Source::lan(3), raw(mt::PAIRING_CONFIRM, c.body), injector,
                                                      clock.now())
                    .empty())
        << c.what;
    clock.advance(sd::LOG_INTERVAL);
    EXPECT_TRUE(confirm(Source::lan(3), c.body).empty()) << c.what;
    const auto lines = logs.with_message("pairing confirm rejected");
    // One line from each entry. Without the clock steps the second refusal would fall inside the
    // logging interval and leave no line.
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_EQ(*lines[0].field("why"), "relay-form confirm arrived over a LAN connection");
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_FALSE(driver.held_confirm()) << c.what;
    EXPECT_TRUE(driver.pairing()) << c.what;
    EXPECT_FALSE(state.exists("agent-token")) << c.what;
    EXPECT_EQ(roster(), initial_roster()) << c.what;
  }
}

// Walks a relay-form confirm through its outcomes: stored at once for the pinned key or an
// approved re-entry, held for an unknown client. A token adds Reregister only where the pairing is
// stored.
TEST_F(PairingConfirm, RelayConfirmRoads) {
  const struct {
    const char* what;
    const ViewerPeer* sender;
    std::optional<std::string> token;
    bool approved_reentry;
    std::vector<std::string> actions;
    // Also settles whether the token file is expected, because a token is written only together
    // with a roster change.
    bool roster_changes;
  } cases[] = {
      {"active client, own key", &viewer, std::nullopt, false, {"Paired"}, true},
      {"active client, own key, token", &viewer, "tok-9", false, {"Paired", "Reregister"}, true},
      {"unknown client", &laptop, "tok-9", false, {"HoldPairingConfirm"}, false},
      {"unknown client, operator-approved re-entry", &laptop, std::nullopt, true, {"Paired"}, true},
  };
  for (const auto& c : cases) {
    // Armed again for each case, since a relay pairing uses the round up although it carries no
    // code.
    arm(clock.now());
    const Bytes frame = raw(mt::PAIRING_CONFIRM, pt::relay_body(*c.sender, c.token));
    const Actions a = c.approved_reentry
                          ? driver.handle_operator_approved_frame(Source::relay(), frame, injector, clock.now())
                          : feed(Source::relay(), frame);
    EXPECT_EQ(names(a), c.actions) << c.what;
    if (const auto* p = a.front().get_if<Action::Paired>()) {
      EXPECT_EQ(*p, (Action::Paired{c.sender->device_id(), true, true, pr::PairingMode::Qr})) << c.what;
      EXPECT_FALSE(driver.pairing()) << c.what;  // a relay pairing consumes the round too
    } else {
      EXPECT_TRUE(driver.pairing()) << c.what;  // a hold leaves it armed
    }
    // The held case brings a token too, yet no file may exist: the token waits with the confirm.
    EXPECT_EQ(state.exists("agent-token"), c.token && c.roster_changes) << c.what;
    // A known client's row is rewritten in place, its origin going from "code" to "qr" and its
    // name from "Viewer" to "Phone". In the other cases that row must stay as it was.
    std::vector<std::string> expected{c.sender == &viewer ? row_of(viewer, "active", "qr", "Phone")
                                                          : row_of(viewer, "active", "code", "Viewer")};
    if (c.sender != &viewer && c.roster_changes) expected.push_back(row_of(laptop, "active", "qr", "Phone"));
    EXPECT_EQ(roster(), expected) << c.what;
    // Back to the fixture's roster and an empty slot for the next case.
    driver.end_active_session();
    ASSERT_TRUE(corvane_core::storage::save_paired_clients({}));
    pair(viewer);
    (void)decide(false);
    // A leftover token file would make the next case's existence check see the wrong result.
    std::filesystem::remove(state.key_path("agent-token"));
  }
}

TEST_F(PairingConfirm, AChangedKeyOverTheRelayWaitsForTheOperator) {
  const ViewerPeer impostor("viewer-1");  // the paired viewer's id with another key
  LogCapture logs;
  // The id is paired and active, but the key differs from the stored one, so the confirm takes the
  // road of an unknown client and not that of a repair.
  const Actions a = confirm(Source::relay(), pt::relay_body(impostor, "tok-1"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], Action(Action::HoldPairingConfirm{"viewer-1", "Phone", pt::key_bytes(impostor), std::nullopt,
                                                    pr::PairingMode::Qr}));
  EXPECT_TRUE(logs.contains("relay confirm offers a key other than the pinned one — held for the operator"));
  EXPECT_EQ(roster(), initial_roster());
  // Neither key nor token reaches the disk before the operator decides.
  EXPECT_FALSE(state.exists("agent-token"));

  // The pinned key still decides the handshake while the confirm waits.
  const std::string sid = establish_relay(viewer);
  EXPECT_EQ(driver.streaming_session_id(), sid);

  const auto decided = decide(true);
  ASSERT_TRUE(decided);
  EXPECT_EQ(names(*decided), (std::vector<std::string>{"Paired", "Reregister"}));
  EXPECT_EQ((*decided)[0], Action(Action::Paired{"viewer-1", true, false, pr::PairingMode::Qr}));
  // Approval replaces the key in the existing record. The roster still has one row for the id, so
  // the former key is no longer pinned.
  EXPECT_EQ(roster(), std::vector{row_of(impostor, "active", "qr", "Phone")});
  // The token offered with the confirm was kept with the hold and is written only now, which is
  // why Reregister follows Paired.
  EXPECT_EQ(state.read_raw("agent-token"), "tok-1");
}

TEST_F(PairingConfirm, OneConfirmIsHeldAtATimeFirstCome) {
  EXPECT_EQ(names(confirm(Source::relay(), pt::relay_body(laptop))), std::vector<std::string>{"HoldPairingConfirm"});
  const auto first_at = clock.now();
  // A hold of exactly 300 s is still alive, the same inclusive limit as an armed round has.
  clock.advance(std::chrono::seconds(300));
  LogCapture logs;
  EXPECT_TRUE(confirm(Source::relay(), pt::relay_body(phone)).empty());
  const auto discarded =
      logs.find("a pairing confirm is already held for the operator — this one is DISCARDED (first-come)");
  ASSERT_TRUE(discarded) << logs.dump();
  EXPECT_EQ(*discarded->field("client_device_id"), "phone-1");
  EXPECT_EQ(driver.held_confirm()->client_device_id, "laptop-1");
  // The discarded confirm must not renew the first hold's time, or repeated confirms could keep
  // the slot occupied.
  EXPECT_EQ(driver.held_at(), first_at);

  clock.advance(std::chrono::nanoseconds(1));  // the first hold is now past its lifetime
  // No decision is needed to free an expired slot: the next confirm takes it over and its own
  // lifetime starts at the current time.
  EXPECT_EQ(names(confirm(Source::relay(), pt::relay_body(phone))), std::vector<std::string>{"HoldPairingConfirm"});
  EXPECT_EQ(driver.held_confirm()->client_device_id, "phone-1");
  EXPECT_EQ(driver.held_at(), clock.now());
  EXPECT_FALSE(driver.held_route());
  EXPECT_EQ(roster(), initial_roster());
}

// Runs a held confirm through approval, refusal and expiry. Each case begins with a fresh hold, so
// the wait is exactly the age of the hold when the decision comes: 300 s can still be approved,
// 301 s cannot.
TEST_F(PairingConfirm, OperatorDecisions) {
  const struct {
    const char* what;
    std::optional<std::string> token;
    std::chrono::seconds wait;
    bool approve;
    // Declining gives an empty list, expiry gives no list at all. The caller can thus tell a
    // decision that was carried out from one that came too late.
    std::optional<std::vector<std::string>> result;
    const char* log;
    bool stored;
  } cases[] = {
      {"approved", std::nullopt, std::chrono::seconds(300), true, std::vector<std::string>{"Paired"}, nullptr, true},
      {"approved with a token", "tok-2", std::chrono::seconds(10), true,
       std::vector<std::string>{"Paired", "Reregister"}, nullptr, true},
      {"declined", "tok-2", std::chrono::seconds(10), false, std::vector<std::string>{},
       "operator DECLINED a held pairing confirm — nothing persisted", false},
      {"expired", std::nullopt, std::chrono::seconds(301), true, std::nullopt,
       "a held pairing confirm expired before the operator decided — discarded", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(names(confirm(Source::relay(), pt::relay_body(laptop, c.token))),
              std::vector<std::string>{"HoldPairingConfirm"});
    clock.advance(c.wait);
    LogCapture logs;
    bool asked = false;
    // Calls the driver directly and not through decide(), to record whether the verifier callback
    // runs.
    const auto result = driver.decide_pending_pairing(c.approve, clock.now(), [&] {
      asked = true;
      return std::nullopt;
    });
    EXPECT_FALSE(asked) << c.what;  // a relay hold never needs the verifier
    // Has to stop the test on a mismatch, because the comparison below dereferences the expected
    // list whenever there is a result.
    ASSERT_EQ(result.has_value(), c.result.has_value()) << c.what;
    if (result) {
      EXPECT_EQ(names(*result), *c.result) << c.what;
    }
    if (c.log) {
      const auto line = logs.find(c.log);
      ASSERT_TRUE(line) << c.what;
      EXPECT_EQ(*line->field("client_device_id"), "laptop-1");
    }
    // Approval, refusal and expiry all empty the slot, so a second decision finds nothing to act
    // on.
    EXPECT_FALSE(driver.held_confirm()) << c.what;
    EXPECT_FALSE(decide(true)) << c.what;  // nothing held any more
    auto expected = initial_roster();
    if (c.stored) expected.push_back(row_of(laptop, "active", "qr", "Phone"));
    EXPECT_EQ(roster(), expected) << c.what;
    // The declined case carried a token as well, and it must be dropped along with the confirm.
    EXPECT_EQ(state.exists("agent-token"), c.stored && c.token) << c.what;
    if (result && c.stored) {
      EXPECT_EQ(result->front(), Action(Action::Paired{"laptop-1", true, false, pr::PairingMode::Qr})) << c.what;
    }
    ASSERT_TRUE(corvane_core::storage::save_paired_clients({}));
    pair(viewer);
    std::filesystem::remove(state.key_path("agent-token"));
  }
}

TEST_F(PairingConfirm, AnApprovalThatCannotBeStoredIsReported) {
  ASSERT_EQ(names(confirm(Source::relay(), pt::relay_body(laptop))), std::vector<std::string>{"HoldPairingConfirm"});
  // Writes are broken only after the hold is in place, so the failure strikes the approval and
  // nothing before it.
  pt::break_roster_writes(state);
  LogCapture logs;
  const auto result = decide(true);
  ASSERT_TRUE(result);
  // The decision counts as taken, hence a result, but it is empty: no Paired action may announce a
  // record that was not stored.
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(*logs.find("approved pairing confirm failed to persist")->field("why"), "relay confirm: persist failed");
  EXPECT_EQ(roster(), initial_roster());
}

TEST_F(PairingConfirm, CodelessConfirmsGoToTheVerifierOnlyOverLanWithTheDoorOpen) {
  arm(clock.now());
  // The code is present but empty, and a claim follows it. The round armed above has a real code,
  // so it cannot accept this body.
  const Bytes codeless = pt::direct_body(pt::Direct{"laptop-1", pt::key_bytes(laptop), Value::str(""), "Laptop",
                                                    std::nullopt, pt::claim_map("nLAPTOP", "alice@example.com")});
  const struct {
    const char* what;
    Source source;
    bool door;
    bool offered;
  } cases[] = {
      {"LAN, door open", Source::lan(3), true, true},
      {"LAN, door closed", Source::lan(3), false, false},
      {"relay, door open", Source::relay(), true, false},
  };
  for (const auto& c : cases) {
    // The door is changed on the same driver between cases, so each confirm is judged by the
    // setting in force when it arrives.
    configure([&](sd::DriverConfig& config) { config.tailnet_door = c.door; });
    LogCapture logs;
    clock.advance(sd::LOG_INTERVAL);  // each refusal gets its line
    const Actions a = confirm(c.source, codeless);
    if (c.offered) {
      ASSERT_EQ(a.size(), 1u) << c.what;
      // The request hands on the id, name, key and claim together with the connection. At this
      // point nothing is stored and the armed round is left alone.
      EXPECT_EQ(a[0], Action(Action::TailnetVerifyRequest{
                          Source::lan(3), sd::TailnetConfirm{"laptop-1", "Laptop", pt::key_bytes(laptop),
                                                             pt::laptop_claim()}}))
          << c.what;
      EXPECT_EQ(*logs.find("a codeless direct confirm is being offered to the Tailscale verifier")
                     ->field("client_device_id"),
                "laptop-1");
    } else {
      // With the door closed, or over the relay, the confirm ends as an ordinary code refusal,
      // even though it carries a claim.
      EXPECT_TRUE(a.empty()) << c.what;
      EXPECT_EQ(*logs.find("pairing confirm rejected")->field("why"), "pairing code mismatch or expired") << c.what;
    }
    EXPECT_TRUE(driver.pairing()) << c.what;
    EXPECT_EQ(roster(), initial_roster()) << c.what;
  }
  // Other refusals are never offered, whatever the door.
  configure([](sd::DriverConfig& c) { c.tailnet_door = true; });
  LogCapture logs;
  clock.advance(sd::LOG_INTERVAL);
  // The key is 33 bytes long, one more than a 32-byte public key. That fault is what gets
  // reported, and the empty code does not send the confirm to the verifier.
  EXPECT_TRUE(confirm(Source::lan(3), pt::direct_body(pt::Direct{"laptop-1", Bytes(33, 1), Value::str("")})).empty());
  EXPECT_EQ(*logs.find("pairing confirm rejected")->field("why"), "direct confirm: bad client key");
}

TEST_F(PairingConfirm, TheFifthWrongCodeDisarmsTheRound) {
  arm(clock.now());
  LogCapture logs;
  // Sends 111110 to 111113, four wrong codes, one short of the limit.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(confirm(Source::lan(3), pt::direct_body(laptop, "11111" + std::to_string(i))).empty());
  }
  // Guesses that cannot match count for nothing: no text, the empty text.
  EXPECT_TRUE(confirm(Source::lan(3), pt::direct_body(pt::Direct{"laptop-1", pt::key_bytes(laptop), std::nullopt}))
                  .empty());
  EXPECT_TRUE(confirm(Source::lan(3), pt::direct_body(laptop, "")).empty());
  // Six confirms have been refused by now. Had the two without a usable code been counted, the
  // round would already be gone.
  EXPECT_TRUE(driver.pairing());
  EXPECT_FALSE(logs.contains("pairing round disarmed after repeated wrong codes — the operator must arm a new one"));

  // The count belongs to the round and not to a client or route: four guesses from the laptop over
  // LAN and one from the phone over the relay make five.
  EXPECT_TRUE(confirm(Source::relay(), pt::direct_body(phone, "999999")).empty());  // the fifth, from anywhere
  EXPECT_FALSE(driver.pairing());
  const auto disarmed =
      logs.find("pairing round disarmed after repeated wrong codes — the operator must arm a new one");
  ASSERT_TRUE(disarmed) << logs.dump();
  EXPECT_EQ(disarmed->level, Level::Warn);
  EXPECT_EQ(*disarmed->field("wrong_codes"), "5");

  // The right code after it is refused; nothing logged ever carries a code.
  EXPECT_TRUE(confirm(Source::lan(3), pt::direct_body(laptop, kCode)).empty());
  // A disarmed round gives the same reason as a wrong code, so the refusal does not show that the
  // code was right.
  EXPECT_EQ(*logs.with_message("pairing confirm rejected").back().field("why"), "pairing code mismatch or expired");
  // The lines checked include those for the refused guess 999999 and for the right code sent too
  // late.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.line().find(kCode), std::string::npos) << r.line();
    EXPECT_EQ(r.line().find("999999"), std::string::npos) << r.line();
  }
  EXPECT_EQ(roster(), initial_roster());

  // The operator arms a new round: its count starts again.
  arm(clock.now());
  // Four more wrong codes leave the new round usable. If the old count had carried over, the first
  // of them would have disarmed it.
  for (int i = 0; i < 4; ++i) (void)confirm(Source::lan(3), pt::direct_body(laptop, "000000"));
  EXPECT_EQ(names(confirm(Source::lan(3), pt::direct_body(laptop, kCode))).back(), "Paired");
  auto expected = initial_roster();
  expected.push_back(row_of(laptop, "active", "code", "Laptop"));
  EXPECT_EQ(roster(), expected);
}

TEST_F(PairingConfirm, DisarmingAndReplacingRounds) {
  arm(clock.now());
  // Installing over an armed round replaces it; the two codes are not valid side by side.
  driver.install_pairing(pr::PairingState{"777777", clock.now()});
  EXPECT_TRUE(confirm(Source::lan(3), pt::direct_body(laptop, kCode)).empty());  // the old code is gone
  driver.disarm_pairing();
  EXPECT_FALSE(driver.pairing());
  // After disarming, even the code of the latest round is refused, well within its lifetime.
  EXPECT_TRUE(confirm(Source::lan(3), pt::direct_body(laptop, "777777")).empty());
  EXPECT_EQ(roster(), initial_roster());
}

// A roster holding two records for one id, with two keys: the first record
// is the id's pin. The handshake checks the peer's static key against it,
// and a relay confirm is a repair (stored at once) only when it offers that
// record's key; the second record decides neither.
TEST_F(PairingConfirm, TheFirstRosterRecordOfAnIdIsItsPin) {
  ViewerPeer other("viewer-1");  // the same id, another key
  // Raised before each connection is opened, so no id is used twice: 21 live and 22 refused in the
  // first round, 23 and 24 in the second.
  std::uint64_t conn = 20;
  // Both orders are run so that the result must follow the position in the file. With one order, a
  // driver that simply preferred the original viewer's key would pass too.
  for (bool viewer_first : {true, false}) {
    SCOPED_TRACE(viewer_first ? "the viewer's record first" : "the other key's record first");
    ASSERT_TRUE(corvane_core::storage::save_paired_clients({}));
    pair(viewer);
    auto records = corvane_core::storage::load_paired_clients();
    ASSERT_EQ(records.size(), 1u);
    // A copy that differs only in its key, so id, status, origin and name cannot influence which
    // record is chosen.
    auto second = records[0];
    second.public_key = other.public_key_base64();
    if (viewer_first) {
      records.push_back(second);
    } else {
      records.insert(records.begin(), second);
    }
    ASSERT_TRUE(corvane_core::storage::save_paired_clients(records));
    ViewerPeer& pinned = viewer_first ? viewer : other;
    ViewerPeer& unpinned = viewer_first ? other : viewer;
    // Taken after both records are saved; the held confirm and the untouched second row are
    // compared with it.
    const auto before = roster();

    // The handshake: the first record's key is accepted, the second's
    // refused. The refused one runs beside the live session as a pending
    // session and ends alone; the live session goes on.
    const std::uint64_t live_conn = ++conn;
    const std::string sid = establish_lan(live_conn, pinned);
    EXPECT_EQ(driver.streaming_session_id(), sid);
    {
      LogCapture logs;
      const std::string refused_sid = open_lan(++conn, unpinned);
      // The new connection must not displace the live session before its handshake has been
      // checked.
      ASSERT_EQ(driver.pending_session_id(), refused_sid);
      const Actions a = handshake(Source::lan(conn), unpinned, refused_sid);
      // The refusal is a single message to the refused connection, naming its own session id. An
      // action touching the live session would make this comparison fail.
      EXPECT_EQ(a, (Actions{Action::Send{Source::lan(conn), corvane_host_core::control::build_session_end(refused_sid, true)}}))
          << ::testing::PrintToString(describe(a));
      EXPECT_TRUE(logs.contains("PEER STATIC MISMATCH — possible MITM, refusing")) << logs.dump();
      EXPECT_EQ(driver.streaming_session_id(), sid);
      EXPECT_EQ(driver.pending_session_id(), std::nullopt);
    }

    // The relay repair: the first record's key is stored at once; the
    // second's is held for the operator, and the roster is unchanged by it.
    {
      LogCapture logs;
      // This key is in the roster under the same id, but only in the second record, which does not
      // make it a repair.
      const Actions held = confirm(Source::relay(), pt::relay_body(unpinned));
      EXPECT_EQ(names(held), std::vector<std::string>{"HoldPairingConfirm"});
      EXPECT_TRUE(logs.contains("relay confirm offers a key other than the pinned one — held for the operator"));
      EXPECT_EQ(roster(), before);
      (void)decide(false);
    }
    const Actions repaired = confirm(Source::relay(), pt::relay_body(pinned));
    ASSERT_FALSE(repaired.empty());
    // Both flags are true: relay form, and stored without waiting for the operator.
    EXPECT_EQ(repaired[0], Action(Action::Paired{"viewer-1", true, true, pr::PairingMode::Qr}));
    // The repair renews the first record only.
    auto after = roster();
    ASSERT_EQ(after.size(), 2u);
    // The renewed row takes origin "qr" and the name "Phone" and keeps its place, so the same key
    // remains the pin.
    EXPECT_EQ(after[0], row_of(pinned, "active", "qr", "Phone"));
    // The second row keeps its own key, origin and name; a repair that updated records by id alone
    // would change it as well.
    EXPECT_EQ(after[1], before[1]);
    (void)driver.lan_closed(live_conn);  // the next round starts with no live session
  }
}

}  // namespace
}  // namespace driver_test
