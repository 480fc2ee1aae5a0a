// Codeless pairing over the tailnet in the session driver: the hold for the
// operator, the auto-pair with its reason codes and persist-time re-check,
// the operator's approval of a tailnet hold, and the whole road through the
// runtime stand-in with a scripted verifier. After every case the roster
// file is compared whole.
#include <gtest/gtest.h>

#include "corvane_testkit/fake_tailnet_verifier.h"
#include "driver_fixture.h"
#include "pairing_fixture.h"

namespace driver_test {
namespace {

namespace pt = pairing_test;
namespace pr = corvane_host_core::pairing;
namespace tw = corvane_host_core::tailscale_whois;
using corvane_testkit::LogCapture;
using corvane_testkit::ViewerPeer;
using pt::row_of;

// These tests hand the verifier's answers to the driver as arguments, which lets them set the
// first verdict and the re-check separately. The roster starts with one viewer paired by code, and
// the laptop is the client that tries to join over the tailnet.
class TailnetPairing : public DriverTest {
 protected:
  // The request comes from LAN connection 7, so holds and replies must name that same route.
  // Passing nullopt builds a confirm in which the viewer states no Tailscale verification.
  Action::TailnetVerifyRequest request(std::optional<tw::TailnetClaim> claim = pt::laptop_claim()) const {
    return {Source::lan(7), sd::TailnetConfirm{"laptop-1", "Laptop", pt::key_bytes(laptop), std::move(claim)}};
  }
  // Rows are read from the roster file, so a change made only in the driver's memory would not
  // satisfy the tests.
  std::vector<std::string> roster() const { return pt::roster_file(state); }
  std::vector<std::string> initial_roster() const { return {row_of(viewer, "active", "code", "Viewer")}; }
  // The new row goes last because the lists are compared in order.
  std::vector<std::string> with_laptop() const {
    auto rows = initial_roster();
    rows.push_back(row_of(laptop, "active", "tailnet", "Laptop"));
    return rows;
  }
  // The reply carries this driver's own public key, so it is built from the live identity and can
  // be compared byte for byte.
  Bytes init_reply() const {
    return corvane_host_core::control::build_pairing_init_reply("host-1", "Test Host", "Linux",
                                                                driver.identity().noise_public_key);
  }
  // The node id in the card matters beyond display: an approval is refused when the fresh answer
  // names another node than the one held.
  pr::TailnetPeerCard laptop_card() const { return {"nLAPTOP", "laptop", "alice@example.com", 42, false}; }

  ViewerPeer laptop{"laptop-1"};
};

TEST_F(TailnetPairing, AutoPairWhenBothEndsAreVerifiedToTheSameLogin) {
  // Another client waits in the held slot: the auto-pair neither checks nor touches it.
  ASSERT_EQ(describe(feed(Source::relay(), raw(mt::PAIRING_CONFIRM, pt::relay_body(ViewerPeer("phone-1"))))),
            std::vector<std::string>{"HoldPairingConfirm"});
  // An open code round is set up only to show later that auto-pairing leaves it open.
  driver.install_pairing(pr::PairingState{"482913", clock.now()});
  LogCapture logs;
  // The first eligible verdict is the whois answer that starts the decision; the last one is the
  // re-check made just before the roster is written.
  const Actions a =
      driver.complete_tailnet_auto_pair(request(), pt::eligible(), pt::self_identity(), pt::pin(), pt::eligible(),
                                        clock.now());
  // The size is asserted first so that the indexing below cannot run past the end. The pairing is
  // reported before the reply is sent.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Action(Action::Paired{"laptop-1", false, false, pr::PairingMode::Tailnet}));
  EXPECT_EQ(a[1], Action(Action::Send{Source::lan(7), init_reply()}));
  EXPECT_EQ(*logs.find("[CV-HOST] tailnet pairing AUTO-APPROVED — both ends verified with Tailscale to the same "
                       "login (owner ruling a)")
                 ->field("client_device_id"),
            "laptop-1");
  EXPECT_EQ(driver.held_confirm()->client_device_id, "phone-1");
  EXPECT_TRUE(driver.pairing());  // the code round is not touched
  EXPECT_EQ(roster(), with_laptop());
}

// The row numbers follow the order of the checks, and each row leaves the earlier checks satisfied
// so that its own reason is the one logged. The re-check is eligible throughout, so the fallback
// to a prompt cannot come from there.
TEST_F(TailnetPairing, EveryReasonNotToAutoPairPromptsInstead) {
  tw::SelfIdentity moved_self = pt::self_identity();
  moved_self.stable_id = "nNEW";
  // Row 2 blanks the login in both self and pin. If only one were blank the two would differ, and
  // the identity check before it would answer first.
  tw::SelfIdentity blank_self = pt::self_identity();
  blank_self.login_name = "  ";
  // The tag sits on a peer whose verdict is still eligible, so the peer is known and can be shown
  // to the operator. A Tagged verdict, tested further down, gives no hold.
  tw::TailnetPeer tagged = pt::laptop();
  tagged.tags = {"tag:server"};
  tw::TailnetPeer router = pt::laptop();
  router.primary_routes = {"10.0.0.0/8"};
  tw::TailnetPeer bob = pt::laptop();
  bob.login_name = "bob@example.com";
  const struct {
    const char* what;
    tw::Eligibility verdict;
    tw::SelfIdentity self;
    std::optional<tw::PinnedIdentity> pinned;
    std::optional<tw::TailnetClaim> claim;
    std::string why;
  } cases[] = {
      {"0 no pin", pt::eligible(), pt::self_identity(), std::nullopt, pt::laptop_claim(),
       "this machine is not verified with Tailscale"},
      {"1 identity changed", pt::eligible(), moved_self, pt::pin(), pt::laptop_claim(),
       "this machine's Tailscale identity changed since it was verified"},
      {"2 no pinned login", pt::eligible(), blank_self, tw::PinnedIdentity{"nSELF", "  "}, pt::laptop_claim(),
       "this machine's Tailscale verification carries no login"},
      {"3 tagged", pt::eligible(tagged), pt::self_identity(), pt::pin(), pt::laptop_claim(),
       "tailnet peer is tagged (no human owner)"},
      {"4 subnet routes", pt::eligible(router), pt::self_identity(), pt::pin(), pt::laptop_claim(),
       "tailnet peer advertises subnet routes"},
      {"5 other login", pt::eligible(bob), pt::self_identity(), pt::pin(), pt::laptop_claim(),
       "tailnet peer is not signed in to the same Tailscale login"},
      {"6 no claim", pt::eligible(), pt::self_identity(), pt::pin(), std::nullopt,
       "the viewer did not state a Tailscale verification"},
      {"7 claimed node empty", pt::eligible(), pt::self_identity(), pt::pin(),
       tw::TailnetClaim{"", "alice@example.com"}, "the viewer's Tailscale verification names a different node"},
      {"7 claimed node another", pt::eligible(), pt::self_identity(), pt::pin(),
       tw::TailnetClaim{"nDESK", "alice@example.com"}, "the viewer's Tailscale verification names a different node"},
      {"8 claimed login another", pt::eligible(), pt::self_identity(), pt::pin(),
       tw::TailnetClaim{"nLAPTOP", "bob@example.com"}, "the viewer verified with a different Tailscale login"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Failing the same-login check is not final here: the same call goes on to place the confirm
    // in the held slot and returns that hold as its only action.
    const Actions a =
        driver.complete_tailnet_auto_pair(request(c.claim), c.verdict, c.self, c.pinned, pt::eligible(), clock.now());
    const auto prompt = logs.find("tailnet confirm is not same-login verified on both ends — prompting instead");
    ASSERT_TRUE(prompt) << c.what;
    EXPECT_EQ(*prompt->field("why"), c.why) << c.what;
    EXPECT_EQ(*prompt->field("client_device_id"), "laptop-1") << c.what;
    ASSERT_EQ(a.size(), 1u) << c.what;
    const auto* hold = a[0].get_if<Action::HoldPairingConfirm>();
    ASSERT_TRUE(hold) << c.what;
    EXPECT_EQ(hold->mode, pr::PairingMode::Tailnet);
    // The card names the node the verifier reported, even in the rows where the claim is missing,
    // empty or says nDESK.
    EXPECT_EQ(hold->tailnet->stable_node_id, "nLAPTOP");
    EXPECT_EQ(driver.held_route(), Source::lan(7)) << c.what;
    EXPECT_EQ(roster(), initial_roster()) << c.what;
    // Declining frees the held slot. Without this the next row's confirm would be discarded, since
    // the slot goes to whoever came first.
    ASSERT_TRUE(driver.decide_pending_pairing(false, clock.now(), [] { return std::nullopt; })) << c.what;
  }
}

// In contrast to the table above, these verdicts rule out the operator prompt too, so the viewer
// is left with the code ceremony.
TEST_F(TailnetPairing, APeerThatIsNotEligibleIsNeitherPairedNorHeld) {
  const tw::Eligibility refusals[] = {
      tw::Eligibility{tw::Eligibility::Tagged{{"tag:ci"}}},
      tw::Eligibility{tw::Eligibility::SubnetRouter{}},
      tw::Eligibility{tw::Eligibility::ForeignAccount{9, 42}},
  };
  for (const auto& verdict : refusals) {
    LogCapture logs;
    // The re-check is eligible on purpose: the refusal has to come from the first verdict.
    EXPECT_TRUE(driver.complete_tailnet_auto_pair(request(), verdict, pt::self_identity(), pt::pin(), pt::eligible(),
                                                  clock.now())
                    .empty());
    // All three verdicts log the same general reason at the same-login step; the specific reason
    // appears only in the refusal that follows.
    EXPECT_EQ(*logs.find("tailnet confirm is not same-login verified on both ends — prompting instead")->field("why"),
              "tailnet peer is not signed in to the same Tailscale login");
    EXPECT_EQ(*logs.find("tailnet pairing refused — the code ceremony still applies")->field("why"),
              verdict.reason_text());
    // Asking for a hold directly must refuse as well, so the rule does not depend on going through
    // the auto-pair first.
    EXPECT_TRUE(driver.begin_tailnet_hold(request(), verdict, pt::self_identity(), clock.now()).empty());
    EXPECT_FALSE(driver.held_confirm());
    EXPECT_EQ(roster(), initial_roster());
  }
}

// The first two rows fail on the confirm itself even though their re-check is eligible. The last
// three pass every earlier check and fail on the second answer, which covers a peer or daemon that
// changes between the verdict and the write.
TEST_F(TailnetPairing, RefusalsBeforeAndAtThePersistTimeRecheck) {
  tw::TailnetPeer renamed = pt::laptop();
  // The login is unchanged, so only the node id can give the change away.
  renamed.stable_id = "nOTHER";
  const struct {
    const char* what;
    Action::TailnetVerifyRequest request;
    tw::VerifyAnswer recheck;
    const char* log;
    std::string why;
  } cases[] = {
      {"31-byte key",
       {Source::lan(7), sd::TailnetConfirm{"laptop-1", "Laptop", Bytes(31, 1), pt::laptop_claim()}},
       pt::eligible(),
       "tailnet auto-pair refused before persist",
       "tailnet confirm: bad client key"},
      {"empty client id",
       {Source::lan(7), sd::TailnetConfirm{"", "Laptop", pt::key_bytes(laptop), pt::laptop_claim()}},
       pt::eligible(),
       "tailnet auto-pair refused before persist",
       "tailnet confirm: missing client id"},
      {"peer changed", request(), pt::eligible(renamed),
       "tailnet auto-pair refused at the persist-time re-check — nothing persisted",
       "tailnet approve: peer changed since the prompt"},
      {"daemon gone", request(), std::unexpected(pt::whois_error(tw::WhoisError::Kind::NotDetected)),
       "tailnet auto-pair refused at the persist-time re-check — nothing persisted", "tailscale daemon not detected"},
      {"now tagged", request(), tw::Eligibility{tw::Eligibility::Tagged{{"tag:x"}}},
       "tailnet auto-pair refused at the persist-time re-check — nothing persisted",
       "tailnet peer is tagged (no human owner)"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_TRUE(driver.complete_tailnet_auto_pair(c.request, pt::eligible(), pt::self_identity(), pt::pin(),
                                                  c.recheck, clock.now())
                    .empty())
        << c.what;
    const auto line = logs.find(c.log);
    ASSERT_TRUE(line) << c.what << "\n" << logs.dump();
    EXPECT_EQ(*line->field("why"), c.why) << c.what;
    // A failure at this stage is not turned into an operator prompt; the request simply ends.
    EXPECT_FALSE(driver.held_confirm()) << c.what;
    EXPECT_EQ(roster(), initial_roster()) << c.what;
  }
}

// Tailnet and relay confirms compete for one slot. The later one is dropped, not queued, so the
// laptop has to ask again once the slot is free.
TEST_F(TailnetPairing, TheHeldSlotIsSharedWithRelayConfirmsFirstCome) {
  ASSERT_EQ(describe(feed(Source::relay(), raw(mt::PAIRING_CONFIRM, pt::relay_body(ViewerPeer("phone-1"))))),
            std::vector<std::string>{"HoldPairingConfirm"});
  LogCapture logs;
  EXPECT_TRUE(driver.begin_tailnet_hold(request(), pt::eligible(), pt::self_identity(), clock.now()).empty());
  EXPECT_EQ(*logs.find("a pairing confirm is already held for the operator — this tailnet one is DISCARDED "
                       "(first-come)")
                 ->field("client_device_id"),
            "laptop-1");
  EXPECT_EQ(driver.held_confirm()->client_device_id, "phone-1");

  // After 301 seconds the phone's hold no longer blocks the slot, and the same request that was
  // just discarded is accepted.
  clock.advance(std::chrono::seconds(301));
  const Actions a = driver.begin_tailnet_hold(request(), pt::eligible(), pt::self_identity(), clock.now());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], Action(Action::HoldPairingConfirm{"laptop-1", "Laptop", pt::key_bytes(laptop), laptop_card(),
                                                    pr::PairingMode::Tailnet}));
  EXPECT_EQ(driver.held_route(), Source::lan(7));
  // The new hold carries its own start time, not the time of the hold it replaced.
  EXPECT_EQ(driver.held_at(), clock.now());
  EXPECT_EQ(roster(), initial_roster());
}

// Time passes between the prompt and the operator's yes, so approval asks for a new answer and
// does not rely on the verdict that created the hold.
TEST_F(TailnetPairing, TheOperatorApprovesATailnetHoldAgainstAFreshAnswer) {
  tw::TailnetPeer renamed = pt::laptop();
  renamed.stable_id = "nOTHER";
  const struct {
    const char* what;
    // There are two ways to fail: an empty optional means no answer came, while an error inside it
    // says why the daemon refused. Both must leave the roster alone.
    std::optional<tw::VerifyAnswer> answer;
    std::string why;  // empty: stored
  } cases[] = {
      {"same node", pt::eligible(), ""},
      {"peer re-registered under another node", pt::eligible(renamed),
       "tailnet approve: peer changed since the prompt"},
      {"no answer", std::nullopt, "tailscale daemon not detected"},
      {"localapi refused", std::unexpected(tw::WhoisError{tw::WhoisError::Kind::Refused, {}, 403}),
       "tailscale localapi refused the address"},
  };
  for (const auto& c : cases) {
    // Each row needs a hold of its own. A single returned action also shows that the previous
    // decision released the slot.
    ASSERT_EQ(driver.begin_tailnet_hold(request(), pt::eligible(), pt::self_identity(), clock.now()).size(), 1u);
    LogCapture logs;
    // The count catches both an approval that skips the question and one that asks twice.
    int asked = 0;
    const auto result = driver.decide_pending_pairing(true, clock.now(), [&] {
      ++asked;
      return c.answer;
    });
    EXPECT_EQ(asked, 1) << c.what;
    // A refused approval still returns a value, but with an empty action list. The hold and its
    // route are gone either way, so the operator cannot approve the same confirm again.
    ASSERT_TRUE(result) << c.what;
    EXPECT_FALSE(driver.held_confirm()) << c.what;
    EXPECT_FALSE(driver.held_route()) << c.what;
    if (c.why.empty()) {
      ASSERT_EQ(result->size(), 2u) << c.what;
      EXPECT_EQ((*result)[0], Action(Action::Paired{"laptop-1", false, false, pr::PairingMode::Tailnet}));
      EXPECT_EQ((*result)[1], Action(Action::Send{Source::lan(7), init_reply()}));
      EXPECT_EQ(roster(), with_laptop()) << c.what;
      // The stored laptop is wiped and the viewer paired again, because the rows that follow
      // expect the initial roster.
      ASSERT_TRUE(corvane_core::storage::save_paired_clients({}));
      pair(viewer);
    } else {
      EXPECT_TRUE(result->empty()) << c.what;
      EXPECT_EQ(*logs.find("approved pairing confirm failed to persist")->field("why"), c.why) << c.what;
      EXPECT_EQ(roster(), initial_roster()) << c.what;
    }
  }
  // Declining a tailnet hold sends nothing and asks nothing.
  ASSERT_EQ(driver.begin_tailnet_hold(request(), pt::eligible(), pt::self_identity(), clock.now()).size(), 1u);
  // The callback would return a good answer, so the flag is what shows that declining never
  // consults the verifier.
  bool asked = false;
  const auto declined = driver.decide_pending_pairing(false, clock.now(), [&] {
    asked = true;
    return std::optional<tw::VerifyAnswer>(pt::eligible());
  });
  ASSERT_TRUE(declined);
  EXPECT_TRUE(declined->empty());
  EXPECT_FALSE(asked);
  EXPECT_EQ(roster(), initial_roster());
}

// The whole road: a codeless confirm on a LAN connection, the runtime's
// verifier questions, the driver's answer.
class TailnetRoad : public TailnetPairing {
 protected:
  // The runtime gets a pointer to the verifier, so answers that a test scripts later are seen. The
  // entry for connection 7 must match the route used in send_codeless, as it supplies the address
  // to ask about.
  TailnetRoad() {
    configure([](sd::DriverConfig& c) { c.tailnet_door = true; });
    runtime.verifier = &verifier;
    runtime.peer_addresses[7] = {corvane_core::ip::Address::parse("100.101.102.103").value(), 52000};
    verifier.self = pt::self_identity();
    verifier.pinned = pt::pin();
  }
  // The default claim names the node and login that the scripted peer has, so auto-pairing can
  // succeed; nullopt leaves the claim out and leads to the operator.
  Actions send_codeless(std::optional<Value> claim = pt::claim_map("nLAPTOP", "alice@example.com")) {
    return runtime.deliver(Source::lan(7),
                           raw(mt::PAIRING_CONFIRM, pt::direct_body(pt::Direct{"laptop-1", pt::key_bytes(laptop),
                                                                              Value::str(""), "Laptop", std::nullopt,
                                                                              std::move(claim)})),
                           clock.now());
  }
  // The effects cover what the runtime did after the driver's first reply too, so they can be
  // longer than the list deliver returns.
  std::vector<std::string> effect_names() const { return describe(runtime.effects); }

  corvane_testkit::FakeTailnetVerifier verifier;
};

TEST_F(TailnetRoad, SameLoginPairsWithoutTheOperator) {
  // One scripted answer serves both questions of this test, the whois and the re-check.
  verifier.answers = {pt::eligible()};
  // Deliver returns only the driver's request for verification; the pairing follows once the
  // runtime brings back the answer.
  EXPECT_EQ(describe(send_codeless()), std::vector<std::string>{"TailnetVerifyRequest"});
  EXPECT_EQ(effect_names(), (std::vector<std::string>{"TailnetVerifyRequest", "Paired"}));
  const auto sent = runtime.take_sent(Source::lan(7));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], init_reply());
  EXPECT_EQ(verifier.asked.size(), 2u);  // the whois and the persist-time re-check
  EXPECT_EQ(roster(), with_laptop());
}

TEST_F(TailnetRoad, WithoutAClaimTheOperatorDecides) {
  verifier.answers = {pt::eligible()};
  send_codeless(std::nullopt);
  EXPECT_EQ(effect_names(), (std::vector<std::string>{"TailnetVerifyRequest", "HoldPairingConfirm"}));
  // The viewer hears nothing while the operator has not decided, so no host key goes out early.
  EXPECT_TRUE(runtime.take_all_sent().empty());
  EXPECT_EQ(roster(), initial_roster());

  const auto decided = runtime.decide(true, clock.now());
  ASSERT_TRUE(decided);
  EXPECT_EQ(describe(*decided), (std::vector<std::string>{"Paired", "Send(lan:7) MSG_PAIRING_INIT [\"host-1\", "
                                                                     "\"Test Host\", \"Linux\", bin(32)]"}));
  EXPECT_EQ(verifier.asked.size(), 2u);  // the whois and the fresh answer at the decision
  EXPECT_EQ(roster(), with_laptop());
}

TEST_F(TailnetRoad, APeerThatMovedBeforeTheDecisionIsNotStored) {
  tw::TailnetPeer renamed = pt::laptop();
  renamed.stable_id = "nOTHER";
  // The answers are used in order: the first creates the hold, the second, with another node id,
  // meets the approval.
  verifier.answers = {pt::eligible(), pt::eligible(renamed)};
  verifier.pinned.reset();  // not verified: always the operator
  send_codeless();
  EXPECT_EQ(effect_names(), (std::vector<std::string>{"TailnetVerifyRequest", "HoldPairingConfirm"}));
  const auto decided = runtime.decide(true, clock.now());
  ASSERT_TRUE(decided);
  // The decision was taken, so there is a value, but it holds no actions: neither a pairing nor a
  // reply results.
  EXPECT_TRUE(decided->empty());
  EXPECT_TRUE(runtime.take_all_sent().empty());
  EXPECT_EQ(roster(), initial_roster());
}

// With no verified peer there is nothing to show the operator, so the confirm is neither paired
// nor held.
TEST_F(TailnetRoad, ADaemonThatDoesNotAnswerEndsTheRoad) {
  send_codeless();  // no answers scripted: the daemon is not detected
  EXPECT_EQ(effect_names(), std::vector<std::string>{"TailnetVerifyRequest"});
  EXPECT_FALSE(driver.held_confirm());
  EXPECT_EQ(roster(), initial_roster());
}

}  // namespace
}  // namespace driver_test
