/*
 * Checks how a viewer turns URLs, pins, stored settings and a path policy into an ordered list of
 * endpoints to try. Most tests are tables: each row goes through a planning function and is
 * compared with one expected value. Plans and candidate lists are first flattened to short texts
 * by the describe overloads, so kind, URL and order are all compared at once. plan_under picks the
 * planning function that belongs to a pin, which lets a single table cover both pins and policies.
 * The test of the stored settings works through state saved in a temporary directory, so there the
 * order of its steps matters.
 */
#include "corvane_viewer_core/endpoint_plan.h"

#include <string>

#include <gtest/gtest.h>

#include "corvane_core/settings.h"
#include "corvane_testkit/temp_dir.h"

namespace endpoint_plan_test {
namespace {
namespace ep = corvane_viewer_core::endpoint_plan;
using ep::CandidateKind;
using ep::LocalTailscale;
using ep::PathPolicy;
using ep::TransportPin;

constexpr const char* kLan = "ws://192.168.1.20:7000/ws";
constexpr const char* kTs4 = "ws://100.101.102.103:7000/ws";
constexpr const char* kTs6 = "ws://[fd7a:115c:a1e0::5]:7000/ws";

// "lan=URL,relay" or "refused:N": one readable line per plan.
std::string describe(const ep::Plan& plan) {
  // A comma is written only once something precedes it, so an empty plan gives an empty text. A
  // relay has no URL and shows up as its bare token.
  std::string out;
  for (const auto& c : plan) {
    if (!out.empty()) out += ',';
    out += c.kind.token();
    if (c.url) out += "=" + *c.url;
  }
  return out;
}
std::string describe(const ep::PlanResult& r) {
  // The numeric value of the error becomes part of the text, so the tables below also fix the
  // numbers of the error enum. Renumbering it fails rows such as "refused:6".
  return r ? describe(*r) : "refused:" + std::to_string(static_cast<int>(r.error()));
}

TEST(EndpointPlan, KindOfDirectUrl) {
  struct Case {
    const char* url;
    CandidateKind kind;
  } cases[] = {
      {kLan, CandidateKind::lan},
      {kTs4, CandidateKind::tailscale},
      {kTs6, CandidateKind::tailscale},
      {"  ws://100.64.0.1:7000/ws \t", CandidateKind::tailscale},  // trimmed first
      {"wss://100.64.0.1/ws", CandidateKind::tailscale},
      {"ws://100.128.0.1:7000/ws", CandidateKind::lan},
      {"ws://mac.tail1234.ts.net:7000/ws", CandidateKind::lan},  // names are never tailnet hosts
      {"http://100.64.0.1/ws", CandidateKind::lan},
      {"", CandidateKind::lan},
      {"\x92\xa0", CandidateKind::lan},
      {" ws://100.64.0.1:7000/\xff ", CandidateKind::tailscale},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CandidateKind::of_direct_url(c.url), c.kind) << c.url;
    auto d = ep::DirectCandidate::classify(c.url);
    EXPECT_EQ(d.kind, c.kind) << c.url;
    // classify keeps the text exactly as given. Blanks are ignored for choosing the kind, but the
    // padded rows still expect them in url.
    EXPECT_EQ(d.url, c.url);
  }
  EXPECT_EQ(CandidateKind(CandidateKind::lan).token(), "lan");
  EXPECT_EQ(CandidateKind(CandidateKind::tailscale).token(), "tailscale");
  EXPECT_EQ(CandidateKind(CandidateKind::relay).token(), "relay");
  // Two neighbouring comparisons are enough to fix the whole order: lan, then tailscale, then
  // relay.
  EXPECT_LT(CandidateKind(CandidateKind::lan), CandidateKind::tailscale);
  EXPECT_LT(CandidateKind(CandidateKind::tailscale), CandidateKind::relay);
}

TEST(EndpointPlan, TransportPinFromValue) {
  // Blank text counts as no pin, while an unknown word is Invalid. The two must stay apart,
  // because Unset leads to the policy plan and Invalid to no plan at all. The whole trimmed value
  // has to match one word in any case, so "lan,relay" is Invalid although both halves are known.
  struct Case {
    std::optional<std::string_view> value;
    TransportPin pin;
  } cases[] = {
      {std::nullopt, TransportPin::Unset},
      {"", TransportPin::Unset},
      {"  \t", TransportPin::Unset},
      {"lan", TransportPin::Lan},
      {" LAN ", TransportPin::Lan},
      {"  Relay  ", TransportPin::Relay},
      {"TailScale", TransportPin::Tailscale},
      {"wan", TransportPin::Invalid},
      {"quic", TransportPin::Invalid},
      {"lan,relay", TransportPin::Invalid},
  };
  for (const auto& c : cases) {
    // An empty optional must not be dereferenced, so a row without a value prints a placeholder.
    EXPECT_EQ(TransportPin::from_value(c.value), c.pin) << (c.value ? *c.value : "<none>");
  }
}

TEST(EndpointPlan, PathPolicyFromTokenAndStored) {
  // Policy tokens are trimmed but compared with case, unlike the transport pins above. Anything
  // unknown or empty yields nullopt and not a default policy.
  EXPECT_EQ(PathPolicy::from_token("automatic"), PathPolicy::automatic);
  EXPECT_EQ(PathPolicy::from_token(" never_relay\n"), PathPolicy::never_relay);
  EXPECT_EQ(PathPolicy::from_token("no_tailscale"), PathPolicy::no_tailscale);
  EXPECT_EQ(PathPolicy::from_token("Automatic"), std::nullopt);  // exact after trimming
  EXPECT_EQ(PathPolicy::from_token("never"), std::nullopt);
  EXPECT_EQ(PathPolicy::from_token(""), std::nullopt);
  // Round trip: the token a policy writes must be read back as the same policy, so token and
  // from_token have to change together.
  for (auto p : {PathPolicy::automatic, PathPolicy::never_relay, PathPolicy::no_tailscale}) {
    EXPECT_EQ(PathPolicy::from_token(PathPolicy(p).token()), p);
  }

  // A relay fallback of "never", trimmed and in any case, wins over the Tailscale flag: {false, "
  // NEVER  "} is never_relay and not no_tailscale. Only the full word counts, so "nevermore" is
  // treated like any other text. In the remaining rows the flag alone decides: true gives
  // automatic, false gives no_tailscale.
  struct Case {
    bool tailscale_direct;
    std::optional<std::string_view> relay_fallback;
    PathPolicy policy;
  } cases[] = {
      {false, "  NEVER  ", PathPolicy::never_relay},
      {true, "never", PathPolicy::never_relay},
      {true, "Never", PathPolicy::never_relay},
      {false, "always", PathPolicy::no_tailscale},
      {false, "nevermore", PathPolicy::no_tailscale},
      {false, "", PathPolicy::no_tailscale},
      {false, std::nullopt, PathPolicy::no_tailscale},
      {true, std::nullopt, PathPolicy::automatic},
      {true, "sometimes", PathPolicy::automatic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathPolicy::from_stored(c.tailscale_direct, c.relay_fallback), c.policy)
        << c.tailscale_direct << " " << (c.relay_fallback ? *c.relay_fallback : "<none>");
  }
}

TEST(EndpointPlan, PathPolicyFromTheStoredSettings) {
  namespace st = corvane_core::storage;
  // The first expectation needs an empty state, and each later one builds on the saves before it,
  // so these steps cannot be reordered.
  corvane_testkit::TempStateDir dir;
  // Both settings are loaded again on each call, so every expectation sees the latest save.
  auto stored = [] { return PathPolicy::from_stored(st::load_tailscale_direct_enabled(), st::load_relay_fallback()); };
  EXPECT_EQ(stored(), PathPolicy::no_tailscale);  // nothing stored
  ASSERT_TRUE(st::save_tailscale_direct_enabled(true));
  EXPECT_EQ(stored(), PathPolicy::automatic);
  // Tailscale stays enabled here, yet the policy becomes never_relay because the relay setting is
  // looked at first.
  ASSERT_TRUE(st::save_relay_fallback_never(true));
  EXPECT_EQ(stored(), PathPolicy::never_relay);
  dir.write_raw("relay-fallback", " NEVER\n");  // written by hand, any case
  EXPECT_EQ(stored(), PathPolicy::never_relay);
  ASSERT_TRUE(st::save_relay_fallback_never(false));
  // With "never" cleared as well, the flag decides again, and false brings back the policy of the
  // empty state.
  ASSERT_TRUE(st::save_tailscale_direct_enabled(false));
  EXPECT_EQ(stored(), PathPolicy::no_tailscale);
}

// The plan a connect gets under a pin, composed from the planning functions
// as the viewer session calls them: Lan [URL], Relay [relay], Tailscale the
// pinned Tailscale plan, Unset the policy plan. Invalid is refused by the
// caller before any plan is built.
std::string plan_under(TransportPin pin, PathPolicy policy, bool tailscale_direct, LocalTailscale local,
                       std::optional<std::string_view> url) {
  // Only the Unset arm passes on policy, tailscale_direct and local, which is why the pinned rows
  // of the table give the same plan whatever those columns hold.
  switch (pin.value) {
    case TransportPin::Lan: return describe(ep::plan_viewer_candidates(url, std::nullopt, false));
    case TransportPin::Relay: return describe(ep::plan_viewer_candidates(std::nullopt, std::nullopt, true));
    case TransportPin::Tailscale: return describe(ep::plan_tailscale_pinned(url));
    case TransportPin::Unset: return describe(ep::plan_with_policy(policy, tailscale_direct, local, url));
    case TransportPin::Invalid: return "invalid";
  }
  // Reached only for a pin value outside the cases above. No row expects this text, so such a pin
  // would fail its row.
  return "?";
}

TEST(EndpointPlan, PlanTableUnderPolicyAndPin) {
  const auto A = PathPolicy::automatic;
  const auto N = PathPolicy::never_relay;
  const auto T = PathPolicy::no_tailscale;
  // The local state shows in the table when never_relay has no URL left and tailscale_direct is
  // on: Running gives code 2, NotRunning 6 and Unknown 10. With tailscale_direct off, the code is
  // 1 for both Running and NotRunning.
  const auto Run = LocalTailscale::Running;
  const auto Off = LocalTailscale::NotRunning;
  const auto Unk = LocalTailscale::Unknown;
  // The expected texts hold trimmed URLs. A row with blanks around kLan expects this same text, so
  // plans store the trimmed form, unlike classify, which keeps the blanks.
  const std::string lan = std::string("lan=") + kLan;
  const std::string ts4 = std::string("tailscale=") + kTs4;
  const std::string ts6 = std::string("tailscale=") + kTs6;
  // The url column owns its string because some rows build it from temporaries, such as a blank
  // plus kLan. A string_view would dangle as soon as the table was initialised.
  struct Case {
    TransportPin pin;
    PathPolicy policy;
    bool tailscale_direct;
    LocalTailscale local;
    std::optional<std::string> url;
    std::string expected;
  } cases[] = {
      // No pin, automatic: the kept direct URL, then the relay.
      {TransportPin::Unset, A, true, Run, std::nullopt, "relay"},
      {TransportPin::Unset, A, true, Run, "   ", "relay"},
      {TransportPin::Unset, A, true, Run, kLan, lan + ",relay"},
      {TransportPin::Unset, A, true, Run, std::string(" ") + kLan + " ", lan + ",relay"},
      {TransportPin::Unset, A, true, Run, kTs4, ts4 + ",relay"},
      {TransportPin::Unset, A, true, Run, kTs6, ts6 + ",relay"},
      {TransportPin::Unset, A, false, Run, kTs4, "relay"},  // tailscale-direct off drops a tailnet URL
      {TransportPin::Unset, A, false, Run, kLan, lan + ",relay"},
      // No pin, no_tailscale: tailnet URLs never kept, the relay stays.
      {TransportPin::Unset, T, true, Run, kTs4, "relay"},
      {TransportPin::Unset, T, true, Run, kTs6, "relay"},
      {TransportPin::Unset, T, false, Off, kLan, lan + ",relay"},
      {TransportPin::Unset, T, false, Off, std::nullopt, "relay"},
      // No pin, never_relay: the kept URL alone, or a refusal code.
      {TransportPin::Unset, N, true, Run, kLan, lan},
      {TransportPin::Unset, N, true, Run, kTs4, ts4},
      {TransportPin::Unset, N, true, Run, kTs6, ts6},
      {TransportPin::Unset, N, false, Run, kLan, lan},
      {TransportPin::Unset, N, false, Run, std::nullopt, "refused:1"},
      {TransportPin::Unset, N, false, Off, kTs4, "refused:1"},
      {TransportPin::Unset, N, true, Run, std::nullopt, "refused:2"},
      {TransportPin::Unset, N, true, Off, std::nullopt, "refused:6"},
      {TransportPin::Unset, N, true, Unk, std::nullopt, "refused:10"},
      {TransportPin::Unset, N, true, Unk, "", "refused:10"},
      // Pins ignore the policy.
      {TransportPin::Lan, N, false, Off, kLan, lan},
      {TransportPin::Lan, A, true, Run, kTs4, ts4},
      {TransportPin::Lan, A, true, Run, std::nullopt, ""},
      {TransportPin::Relay, N, true, Run, kLan, "relay"},
      {TransportPin::Relay, T, false, Off, std::nullopt, "relay"},
      {TransportPin::Tailscale, T, false, Off, kTs4, ts4},
      {TransportPin::Tailscale, A, true, Run, std::string("\t") + kTs6, ts6},
      {TransportPin::Tailscale, A, true, Run, kLan, ""},
      {TransportPin::Tailscale, A, true, Run, std::nullopt, ""},
      {TransportPin::Invalid, A, true, Run, kLan, "invalid"},
  };
  for (const auto& c : cases) {
    // The optional string turns into an optional view of the row's own text, which outlives the
    // call. A Lan pin with kTs4 still expects the label tailscale: the pin picks the slot, but the
    // kind comes from the URL's host.
    EXPECT_EQ(plan_under(c.pin, c.policy, c.tailscale_direct, c.local, c.url), c.expected)
        << c.pin.name() << " " << PathPolicy(c.policy).token() << " ts_direct=" << c.tailscale_direct << " "
        << ep::local_tailscale_name(c.local) << " url=" << c.url.value_or("<none>");
  }
}

TEST(EndpointPlan, PolicyPlanIsNeverEmptyAndRelayIsLast) {
  // Runs 3 policies, 2 flags, 3 local states and 3 URLs, 54 combinations in all, and checks rules
  // that hold for a plan of any content.
  for (auto policy : {PathPolicy::automatic, PathPolicy::never_relay, PathPolicy::no_tailscale}) {
    for (bool ts : {false, true}) {
      for (auto local : {LocalTailscale::Running, LocalTailscale::NotRunning, LocalTailscale::Unknown}) {
        using Url = std::optional<std::string_view>;
        for (Url url : {Url{}, Url{kLan}, Url{kTs4}}) {
          auto r = ep::plan_with_policy(policy, ts, local, url);
          // A refusal carries no plan, so there is nothing to inspect. The table above covers the
          // refusal codes.
          if (!r) continue;
          // Must stay an ASSERT: calling back() on an empty plan is undefined, so the test has to
          // stop here.
          ASSERT_FALSE(r->empty());
          // Writing i + 1 < size avoids size - 1, which would wrap for an unsigned zero, and
          // leaves out the last entry.
          for (std::size_t i = 0; i + 1 < r->size(); ++i) EXPECT_NE((*r)[i].kind, CandidateKind::relay);
          // Compares two booleans, so it checks both directions: a relay comes last under
          // automatic and no_tailscale, and must not come last under never_relay.
          EXPECT_EQ(r->back().kind == CandidateKind::relay, policy != PathPolicy::never_relay);
        }
      }
    }
  }
}

TEST(EndpointPlan, PinnedCandidates) {
  const std::string u = kLan;
  // The second slot equals the first after trimming, so it is dropped as a duplicate and the URL
  // is tried once.
  EXPECT_EQ(describe(ep::plan_viewer_candidates(u, "  " + u + "  ", true)), "lan=" + u + ",relay");
  EXPECT_EQ(describe(ep::plan_viewer_candidates(u, kTs4, true)), "lan=" + u + ",tailscale=" + kTs4 + ",relay");
  // A blank slot is skipped like a missing one, so the Tailscale URL leads the plan.
  EXPECT_EQ(describe(ep::plan_viewer_candidates(" ", kTs4, false)), std::string("tailscale=") + kTs4);
  // With no slot filled and no relay the result is an empty plan, not a refusal.
  EXPECT_EQ(describe(ep::plan_viewer_candidates(std::nullopt, std::nullopt, false)), "");
  EXPECT_EQ(describe(ep::plan_viewer_candidates(u, std::nullopt, true)), "lan=" + u + ",relay");
}

TEST(EndpointPlan, CursorAfterExit) {
  // The rows follow one rule: the cursor is first limited to the last index, then moves on by one
  // unless the attempt streamed or it is already last. So 7 of 3 becomes 2. SIZE_MAX also gives 2,
  // where a plain cursor + 1 would wrap to 0. An empty plan gives 0.
  struct Case {
    std::size_t cursor, len;
    bool streamed;
    std::size_t next;
  } cases[] = {
      {0, 3, false, 1}, {2, 3, false, 2}, {1, 3, true, 1}, {5, 0, false, 0}, {5, 0, true, 0},
      {0, 1, false, 0}, {7, 3, true, 2},  {1, 3, false, 2}, {SIZE_MAX, 3, false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ep::next_cursor_after_exit(c.cursor, c.len, c.streamed), c.next)
        << c.cursor << "/" << c.len << " streamed=" << c.streamed;
  }
}

TEST(EndpointPlan, KindsToken) {
  // The token joins the kinds in plan order without URLs, and an empty plan gives an empty text.
  EXPECT_EQ(ep::plan_kinds_token({}), "");
  EXPECT_EQ(ep::plan_kinds_token({{std::string(kLan), CandidateKind::lan}, ep::EndpointCandidate::relay()}),
            "lan,relay");
  EXPECT_EQ(ep::plan_kinds_token({{std::string(kLan), CandidateKind::lan},
                                  {std::string(kTs4), CandidateKind::tailscale},
                                  ep::EndpointCandidate::relay()}),
            "lan,tailscale,relay");
}

std::string describe(const std::vector<ep::DirectCandidate>& cs) {
  std::string out;
  for (const auto& c : cs) {
    if (!out.empty()) out += ',';
    // A direct candidate has its URL as a plain string, not an optional, so "=" is written for
    // each entry.
    out += std::string(c.kind.token()) + "=" + c.url;
  }
  return out;
}

TEST(EndpointPlan, DirectCandidateSlots) {
  const std::string lan = kLan;
  // Blanks around the LAN URL, the same URL again, nothing, an empty text and
  // a bracketed Tailscale IPv6 URL.
  const std::string padded = "  " + lan + " ";
  // Five slots give two entries: padded and lan are equal once trimmed, and the missing and empty
  // slots are skipped. The first of the two equal slots survives, in its trimmed form.
  EXPECT_EQ(describe(ep::direct_candidates_kinded(padded, lan, std::nullopt, "", kTs6)),
            "lan=" + lan + ",tailscale=" + kTs6);
  EXPECT_EQ(describe(ep::policy_direct_candidates(PathPolicy::automatic, true, padded, lan, std::nullopt, "", kTs6)),
            "lan=" + lan + ",tailscale=" + kTs6);
  // The policy overrides the flag: tailscale_direct is true, but no_tailscale still drops the IPv6
  // candidate.
  EXPECT_EQ(describe(ep::policy_direct_candidates(PathPolicy::no_tailscale, true, padded, lan, std::nullopt, "", kTs6)),
            "lan=" + lan);

  // Differs from kLan in the last octet, so both LAN entries survive the removal of duplicates.
  const std::string mdns = "ws://192.168.1.30:7000/ws";
  const std::string endpoint_ts = kTs4;
  // Candidates keep slot order and are not sorted by kind: the tailnet endpoint comes before the
  // stored LAN URL. never_relay expects the same lists as automatic, because it restricts the
  // relay and not the direct URLs.
  struct Case {
    PathPolicy policy;
    bool tailscale_direct;
    std::string expected;
  } cases[] = {
      // Slots: mDNS LAN, a tailnet endpoint, stored LAN, stored v4, stored v6.
      {PathPolicy::automatic, true,
       "lan=" + mdns + ",tailscale=" + endpoint_ts + ",lan=" + lan + ",tailscale=ws://100.64.0.9:7000/ws,tailscale=" +
           kTs6},
      {PathPolicy::never_relay, true,
       "lan=" + mdns + ",tailscale=" + endpoint_ts + ",lan=" + lan + ",tailscale=ws://100.64.0.9:7000/ws,tailscale=" +
           kTs6},
      // Tailscale not usable: slots 4 and 5 are not read and a tailnet endpoint is dropped.
      {PathPolicy::automatic, false, "lan=" + mdns + ",lan=" + lan},
      {PathPolicy::never_relay, false, "lan=" + mdns + ",lan=" + lan},
      {PathPolicy::no_tailscale, true, "lan=" + mdns + ",lan=" + lan},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(ep::policy_direct_candidates(c.policy, c.tailscale_direct, mdns, endpoint_ts, lan,
                                                    "ws://100.64.0.9:7000/ws", kTs6)),
              c.expected)
        << PathPolicy(c.policy).token() << " " << c.tailscale_direct;
  }
  // A LAN URL in a stored tailnet slot is not read when Tailscale is not usable.
  EXPECT_EQ(describe(ep::policy_direct_candidates(PathPolicy::automatic, false, std::nullopt, std::nullopt,
                                                  std::nullopt, "ws://10.0.0.2:7000/ws", std::nullopt)),
            "");
}

TEST(EndpointPlan, TrustedEndpointFilter) {
  // The LAN entry sits between two Tailscale ones, so the results show both that order is kept and
  // that dropping works on either side. Each call below expects to start from all three entries.
  std::vector<ep::DirectCandidate> trusted = {ep::DirectCandidate::classify(kTs4),
                                              ep::DirectCandidate::classify(kLan),
                                              ep::DirectCandidate::classify(kTs6)};
  EXPECT_EQ(describe(ep::filter_trusted_endpoints(trusted, PathPolicy::automatic, true)),
            std::string("tailscale=") + kTs4 + ",lan=" + kLan + ",tailscale=" + kTs6);
  // never_relay removes nothing here, as the list holds direct endpoints only.
  EXPECT_EQ(describe(ep::filter_trusted_endpoints(trusted, PathPolicy::never_relay, true)),
            std::string("tailscale=") + kTs4 + ",lan=" + kLan + ",tailscale=" + kTs6);
  EXPECT_EQ(describe(ep::filter_trusted_endpoints(trusted, PathPolicy::automatic, false)),
            std::string("lan=") + kLan);
  EXPECT_EQ(describe(ep::filter_trusted_endpoints(trusted, PathPolicy::no_tailscale, true)),
            std::string("lan=") + kLan);
}

}  // namespace
}  // namespace endpoint_plan_test
