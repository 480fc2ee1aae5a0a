/*
 * Checks when a session on a slower path may move back to a better one, which targets it may try,
 * and which plan it follows afterwards. A policy object holds the count of moves made, while the
 * other facts are passed in at each call, so the tests can run hours of virtual time without
 * waiting. The supervisor loops show the order of calls: evaluate first, and record a move only
 * when nothing declines it. Target lists and plans are turned into strings, so that one comparison
 * covers content and order.
 */
#include "corvane_viewer_core/lan_repromotion.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_testkit/virtual_clock.h"

namespace lan_repromotion_test {
namespace {
namespace lr = corvane_viewer_core::lan_repromotion;
using lr::CandidateKind;
using lr::Decline;
using lr::EndpointCandidate;
using lr::Plan;
using lr::RepromotionFacts;
using lr::Trigger;
using namespace std::chrono_literals;

const std::string kLan = "ws://192.168.1.20:7000/ws";
const std::string kLan2 = "ws://192.168.1.21:7000/ws";
// Lies in the range from which Tailscale assigns addresses. The cases that offer it as a LAN URL
// depend on that.
const std::string kTs = "ws://100.101.102.103:7000/ws";

EndpointCandidate lan(const std::string& u) { return {u, CandidateKind::lan}; }
EndpointCandidate ts(const std::string& u) { return {u, CandidateKind::tailscale}; }
EndpointCandidate relay() { return EndpointCandidate::relay(); }

// When several reasons apply, the first in a fixed order is reported. Being on the best path wins
// over the rest, a short dwell comes before a spent budget, the budget before an unseen target,
// and the target before a running transfer.
TEST(LanRepromotion, DeclinesInOrder) {
  // The fields are, in order, seconds on the path, whether a better path exists, whether the
  // session is established, whether the target was seen, and whether a transfer is active.
  const RepromotionFacts go{60, true, true, true, false};
  struct Case {
    const char* name;
    RepromotionFacts facts;
    std::uint32_t moves_done;
    std::optional<Decline> decline;
  } cases[] = {
      {"all facts hold", go, 0, std::nullopt},
      {"second move", go, 1, std::nullopt},
      {"budget spent", go, 2, Decline::BudgetSpent},
      {"already best", {600, false, true, true, false}, 0, Decline::AlreadyBest},
      {"already best wins over every other reason", {0, false, false, false, true}, 2, Decline::AlreadyBest},
      {"not established", {600, true, false, true, false}, 0, Decline::NotEstablished},
      {"dwell 59 s", {59, true, true, true, false}, 0, Decline::DwellTooShort},
      {"dwell before budget", {59, true, true, true, false}, 2, Decline::DwellTooShort},
      {"budget before target", {60, true, true, false, false}, 2, Decline::BudgetSpent},
      {"target not seen", {60, true, true, false, true}, 0, Decline::TargetNotSeen},
      {"transfer running", {3600, true, true, true, true}, 0, Decline::TransferActive},
  };
  for (const auto& c : cases) {
    lr::RepromotionPolicy policy;
    // The budget can only be used up by recording moves, so each case builds its own policy and
    // replays them.
    for (std::uint32_t i = 0; i < c.moves_done; ++i) policy.record_repromotion();
    EXPECT_EQ(policy.evaluate(c.facts), c.decline) << c.name;
  }
  EXPECT_EQ(lr::decline_name(Decline::TransferActive), "TransferActive");
  EXPECT_EQ(lr::decline_name(Decline::AlreadyBest), "AlreadyBest");
}

// Asks whether looking for a target is worthwhile, so it takes neither the target nor the transfer
// as input. It needs a worse path, an established session, at least 60 seconds on the path and
// fewer than two moves made.
TEST(LanRepromotion, NeedsTrigger) {
  struct Case {
    bool worse, established;
    std::uint64_t dwell;
    std::uint32_t moves_done;
    bool needs;
  } cases[] = {
      {true, true, 60, 0, true},  {true, true, 59, 0, false}, {false, true, 600, 0, false},
      {true, false, 600, 0, false}, {true, true, 600, 1, true}, {true, true, 600, 2, false},
  };
  for (const auto& c : cases) {
    lr::RepromotionPolicy policy;
    for (std::uint32_t i = 0; i < c.moves_done; ++i) policy.record_repromotion();
    EXPECT_EQ(policy.needs_trigger(c.worse, c.established, c.dwell), c.needs)
        << c.worse << c.established << " " << c.dwell << " " << c.moves_done;
  }
}

// A supervisor's view: a relayed session, a LAN target answering all the
// time, checks every 250 ms of virtual time. The session moves back at the
// dwell time and not a millisecond earlier, at most twice.
TEST(LanRepromotion, MovesBackAtTheDwellTimeAndAtMostTwice) {
  corvane_testkit::VirtualClock clock;
  lr::RepromotionPolicy policy;
  auto on_path_since = clock.now();
  std::vector<std::chrono::milliseconds> moves;  // time on the path at each move
  const auto start = clock.now();
  while (clock.now() - start < 10min) {
    clock.advance(250ms);
    const auto on_path = clock.now() - on_path_since;
    // The cast drops fractions: at 59.75 s the policy still sees 59, and the 240th check of 250 ms
    // is the first to see 60.
    const auto dwell_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(on_path).count());
    const RepromotionFacts facts{dwell_secs, true, true, true, false};
    const auto decline = policy.evaluate(facts);
    // With the target seen and no transfer running, evaluate and needs_trigger must give the same
    // answer at each step.
    EXPECT_EQ(decline.has_value(), !policy.needs_trigger(true, true, dwell_secs));
    if (decline) continue;
    policy.record_repromotion();
    moves.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(on_path));
    on_path_since = clock.now();  // the moved session falls back again at once in this scenario
  }
  // Ten minutes leave room for many more moves, so stopping at two is the work of the budget.
  EXPECT_EQ(moves, (std::vector<std::chrono::milliseconds>{60s, 60s}));
  EXPECT_EQ(policy.count(), 2u);

  // One millisecond short of a minute is still too short.
  lr::RepromotionPolicy fresh;
  const auto just_short = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(59999ms).count());
  EXPECT_EQ(fresh.evaluate({just_short, true, true, true, false}), Decline::DwellTooShort);
  const auto exactly = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(60000ms).count());
  EXPECT_EQ(fresh.evaluate({exactly, true, true, true, false}), std::nullopt);

  // The count saturates.
  for (int i = 0; i < 5; ++i) fresh.record_repromotion();
  EXPECT_EQ(fresh.count(), 2u);
  EXPECT_EQ(fresh.evaluate({3600, true, true, true, false}), Decline::BudgetSpent);
}

TEST(LanRepromotion, NeverWhileDeclined) {
  // Hours on the relay with a target in view: no move while the transfer
  // runs or before the session is established; the move comes once both clear.
  corvane_testkit::VirtualClock clock;
  lr::RepromotionPolicy policy;
  const auto start = clock.now();
  // Stays empty if no move is allowed within three hours, and the comparison at the end then
  // fails.
  std::optional<std::chrono::seconds> moved_at;
  while (!moved_at && clock.now() - start < 3h) {
    clock.advance(1s);
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
    // Three conditions clear at different times: the session at 30 s, the dwell at 60 s and the
    // transfer at two hours. The last one decides, and time spent declined still counts as dwell.
    const bool established = t >= 30s;
    const bool transfer = t < 2h;
    const RepromotionFacts facts{static_cast<std::uint64_t>(t.count()), true, established, true, transfer};
    if (!policy.evaluate(facts)) moved_at = t;
  }
  EXPECT_EQ(moved_at, std::optional<std::chrono::seconds>(2h));
}

// Writes each target as kind, URL and trigger, in list order, so a failed case prints something
// readable.
std::string describe(const std::vector<lr::UpgradeTarget>& targets) {
  std::string out;
  for (const auto& t : targets) {
    if (!out.empty()) out += ',';
    out += std::string(t.candidate.kind.token()) + "=" + t.candidate.url.value_or("") + "/" +
           std::string(lr::trigger_token(t.trigger));
  }
  return out;
}

// Only targets better than the candidate at the cursor count, so a session on LAN has none, and
// one on Tailscale can go only to LAN entries earlier in the plan. The extra URLs are used on the
// relay alone. They are trimmed, ignored when blank or of the wrong kind, and merged with the
// plan: the padded LAN URL equals the planned one and appears once.
TEST(LanRepromotion, UpgradeTargets) {
  const std::string lan_t = "lan=" + kLan + "/lan_presence";
  const std::string ts_t = "tailscale=" + kTs + "/tailnet_peer_online";
  struct Case {
    const char* name;
    Plan plan;
    std::size_t cursor;
    std::optional<std::string> lan_url, tailnet_url;
    std::string expected;
  } cases[] = {
      {"relay alone, both extra URLs", {relay()}, 0, kLan, kTs, lan_t + "," + ts_t},
      {"tailscale plan on the relay", {ts(kTs), relay()}, 1, std::nullopt, std::nullopt, ts_t},
      {"on a LAN candidate nothing is better", {lan(kLan), relay()}, 0, kLan2, kTs, ""},
      {"cursor past the plan", {relay()}, 1, kLan, kTs, ""},
      {"empty plan", {}, 0, kLan, kTs, ""},
      {"on tailscale: only earlier LAN entries, extras ignored",
       {lan(kLan), ts(kTs), relay()}, 1, kLan2, kTs, lan_t},
      {"sorted lan first, duplicates dropped",
       {ts(kTs), lan(kLan), relay()}, 2, " " + kLan + " ", kTs, lan_t + "," + ts_t},
      {"a Tailscale URL offered as the LAN URL is ignored", {relay()}, 0, kTs, std::nullopt, ""},
      {"a LAN URL offered as the tailnet URL is ignored", {relay()}, 0, std::nullopt, kLan, ""},
      {"blank extras ignored", {relay()}, 0, "  ", "", ""},
      {"extra LAN URL joins earlier ones in collection order",
       {lan(kLan2), relay()}, 1, kLan, std::nullopt, lan_t + ",lan=" + kLan2 + "/lan_presence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(lr::upgrade_targets(c.plan, c.cursor, c.lan_url, c.tailnet_url)), c.expected) << c.name;
  }
}

// The relay has no URL and is printed as its bare kind.
std::string describe(const Plan& plan) {
  std::string out;
  for (const auto& c : plan) {
    if (!out.empty()) out += ',';
    out += c.kind.token();
    if (c.url) out += "=" + *c.url;
  }
  return out;
}

// The target goes first, followed by the old entries that rank below it. Duplicates keep their
// first position and nothing is sorted: relay, Tailscale, relay behind a LAN target becomes LAN,
// relay, Tailscale. Entries of one kind with different URLs are both kept.
TEST(LanRepromotion, EpochPlan) {
  struct Case {
    const char* name;
    EndpointCandidate target;
    Plan old_plan;
    std::string expected;
  } cases[] = {
      {"LAN target keeps tailscale and relay fallbacks",
       lan(kLan),
       {ts(kTs), relay()},
       "lan=" + kLan + ",tailscale=" + kTs + ",relay"},
      {"tailscale target keeps the relay only", ts(kTs), {lan(kLan), ts(kTs), relay()}, "tailscale=" + kTs + ",relay"},
      {"the old LAN entry is not kept behind a LAN target",
       lan(kLan2),
       {lan(kLan), relay()},
       "lan=" + kLan2 + ",relay"},
      {"repeated relays collapse", lan(kLan), {relay(), ts(kTs), relay()}, "lan=" + kLan + ",relay,tailscale=" + kTs},
      {"repeated tailscale entries collapse",
       lan(kLan),
       {ts(kTs), ts(kTs), ts("ws://100.64.0.2:7000/ws")},
       "lan=" + kLan + ",tailscale=" + kTs + ",tailscale=ws://100.64.0.2:7000/ws"},
      {"empty old plan", lan(kLan), {}, "lan=" + kLan},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(lr::epoch_plan(c.target, c.old_plan)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace lan_repromotion_test
