/*
 * Chooses which direct URLs and relay path a viewer may try, and in what order. URLs are trimmed,
 * labelled lan or tailscale by their host, filtered by policy and given back as a candidate list.
 * A race object takes probe outcomes by index and settles on the earliest reachable URL, and a
 * mapper turns those indexes back into candidates. The planning functions share no state; the race
 * alone changes between calls.
 */
#include "corvane_viewer_core/endpoint_plan.h"

#include <algorithm>

#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"

namespace corvane_viewer_core::endpoint_plan {
namespace {

std::string_view trim(std::string_view s) { return corvane_core::text::trim_unicode_whitespace(s); }

// The trimmed text, or none when absent or empty after trimming.
std::optional<std::string_view> trimmed_nonempty(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  auto t = trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

EndpointCandidate direct_candidate(std::string_view trimmed_url) {
  return {std::string(trimmed_url), CandidateKind::of_direct_url(trimmed_url)};
}

}  // namespace

// lan is simply the fallback label: it is given to each URL the Tailscale check refuses, not only
// to local addresses.
CandidateKind CandidateKind::of_direct_url(std::string_view url) {
  return corvane_core::tailnet::url_host_is_tailscale(trim(url)) ? tailscale : lan;
}

DirectCandidate DirectCandidate::classify(std::string_view url) {
  return {std::string(url), CandidateKind::of_direct_url(url)};
}

// Unset covers absent and blank values, while unrecognised text is kept apart as Invalid. Matching
// ignores ASCII case here, unlike in from_token.
TransportPin TransportPin::from_value(std::optional<std::string_view> value) {
  if (!value) return Unset;
  const std::string v = corvane_core::text::lower_ascii(trim(*value));
  if (v.empty()) return Unset;
  if (v == "lan") return Lan;
  if (v == "relay") return Relay;
  if (v == "tailscale") return Tailscale;
  return Invalid;
}

std::optional<PathPolicy> PathPolicy::from_token(std::string_view token) {
  const auto t = trim(token);
  if (t == "automatic") return PathPolicy(automatic);
  if (t == "never_relay") return PathPolicy(never_relay);
  if (t == "no_tailscale") return PathPolicy(no_tailscale);
  return std::nullopt;
}

// A stored never takes precedence over the Tailscale switch, so the result is never_relay even
// with tailscale_direct false; plan_with_policy therefore checks the switch again.
PathPolicy PathPolicy::from_stored(bool tailscale_direct, std::optional<std::string_view> relay_fallback) {
  if (relay_fallback && corvane_core::text::lower_ascii(trim(*relay_fallback)) == "never") return never_relay;
  return tailscale_direct ? automatic : no_tailscale;
}

std::string_view local_tailscale_name(LocalTailscale state) noexcept {
  switch (state) {
    case LocalTailscale::Running: return "Running";
    case LocalTailscale::NotRunning: return "NotRunning";
    case LocalTailscale::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::vector<DirectCandidate> filter_trusted_endpoints(std::vector<DirectCandidate> candidates, PathPolicy policy,
                                                      bool tailscale_direct) {
  const bool tailscale_ok = tailscale_direct && policy != PathPolicy::no_tailscale;
  std::erase_if(candidates,
                [&](const DirectCandidate& c) { return c.kind == CandidateKind::tailscale && !tailscale_ok; });
  return candidates;
}

// With never_relay the plan is one direct candidate or an error, so relay cannot slip in as a
// fallback. With the other policies relay is added last, even when the URL was dropped, so the
// plan is not empty.
PlanResult plan_with_policy(PathPolicy policy, bool tailscale_direct, LocalTailscale local_tailscale,
                            std::optional<std::string_view> url) {
  std::optional<EndpointCandidate> kept;
  if (auto u = trimmed_nonempty(url)) {
    auto candidate = direct_candidate(*u);
    const bool tailscale_ok = tailscale_direct && policy != PathPolicy::no_tailscale;
    if (candidate.kind != CandidateKind::tailscale || tailscale_ok) kept = std::move(candidate);
  }
  if (policy == PathPolicy::never_relay) {
    if (kept) return Plan{std::move(*kept)};
    // The local Tailscale state explains the refusal only when Tailscale was allowed at all.
    return std::unexpected(tailscale_direct ? refusal_code(local_tailscale) : REFUSAL_TAILSCALE_NOT_ALLOWED);
  }
  Plan plan;
  if (kept) plan.push_back(std::move(*kept));
  plan.push_back(EndpointCandidate::relay());
  return plan;
}

Plan plan_viewer_candidates(std::optional<std::string_view> url1, std::optional<std::string_view> url2,
                            bool relay_allowed) {
  Plan plan;
  const auto first = trimmed_nonempty(url1);
  if (first) plan.push_back(direct_candidate(*first));
  // The comparison also holds when first is absent, so a lone url2 is still planned.
  if (const auto second = trimmed_nonempty(url2); second && second != first) plan.push_back(direct_candidate(*second));
  if (relay_allowed) plan.push_back(EndpointCandidate::relay());
  return plan;
}

// A pinned viewer gets an empty plan, not a lan or relay substitute, when the URL is absent or not
// Tailscale.
Plan plan_tailscale_pinned(std::optional<std::string_view> url) {
  if (!url) return {};
  const auto u = trim(*url);
  if (CandidateKind::of_direct_url(u) != CandidateKind::tailscale) return {};
  return Plan{EndpointCandidate{std::string(u), CandidateKind::tailscale}};
}

// Steps to the next candidate only if the current one did not stream. With three entries, cursor 0
// goes to 1, or stays 0 after streaming; 2 stays 2, and a cursor past the end is pulled back to 2.
std::size_t next_cursor_after_exit(std::size_t cursor, std::size_t plan_len, bool streamed) noexcept {
  if (plan_len == 0) return 0;
  const std::size_t last = plan_len - 1;
  if (cursor >= last) return last;
  return streamed ? cursor : cursor + 1;
}

std::string plan_kinds_token(const Plan& plan) {
  std::string out;
  for (const auto& c : plan) {
    if (!out.empty()) out += ',';
    out += c.kind.token();
  }
  return out;
}

std::vector<DirectCandidate> direct_candidates_kinded(std::optional<std::string_view> slot1,
                                                      std::optional<std::string_view> slot2,
                                                      std::optional<std::string_view> slot3,
                                                      std::optional<std::string_view> slot4,
                                                      std::optional<std::string_view> slot5) {
  std::vector<DirectCandidate> out;
  for (const auto& slot : {slot1, slot2, slot3, slot4, slot5}) {
    const auto u = trimmed_nonempty(slot);
    if (!u) continue;
    // Duplicates are compared after trimming, and the first slot holding a URL sets its place in
    // the order.
    if (std::ranges::any_of(out, [&](const DirectCandidate& c) { return c.url == *u; })) continue;
    out.push_back({std::string(*u), CandidateKind::of_direct_url(*u)});
  }
  return out;
}

std::vector<DirectCandidate> policy_direct_candidates(PathPolicy policy, bool tailscale_direct,
                                                      std::optional<std::string_view> slot1,
                                                      std::optional<std::string_view> slot2,
                                                      std::optional<std::string_view> slot3,
                                                      std::optional<std::string_view> slot4,
                                                      std::optional<std::string_view> slot5) {
  if (policy != PathPolicy::no_tailscale && tailscale_direct) {
    return direct_candidates_kinded(slot1, slot2, slot3, slot4, slot5);
  }
  // Slots 4 and 5 are left out altogether here, and the first three are still filtered by kind,
  // since a Tailscale URL may sit in any slot.
  auto out = direct_candidates_kinded(slot1, slot2, slot3, std::nullopt, std::nullopt);
  std::erase_if(out, [](const DirectCandidate& c) { return c.kind == CandidateKind::tailscale; });
  return out;
}

// Running decide here ends an empty race at once with no winner, since no outcome could arrive to
// end it.
DirectRace::DirectRace(std::size_t count) : status_(count, Status::Pending), timed_out_(count, false) { decide(); }

bool DirectRace::record(std::size_t index, ProbeOutcome outcome) {
  // Late, repeated and out-of-range outcomes are ignored, so the first outcome for an index
  // stands.
  if (ended_ || index >= status_.size() || status_[index] != Status::Pending) return ended_;
  status_[index] = outcome == ProbeOutcome::Reachable ? Status::Reachable : Status::NotReachable;
  if (outcome == ProbeOutcome::TimedOut) timed_out_[index] = true;
  decide();
  return ended_;
}

void DirectRace::decide() {
  for (std::size_t i = 0; i < status_.size(); ++i) {
    if (status_[i] == Status::NotReachable) continue;
    // An earlier pending URL blocks a later reachable one. If index 1 is reachable while 0 is
    // pending, the race waits; if 0 then fails, 1 wins.
    if (status_[i] == Status::Pending) return;
    winner_ = i;
    ended_ = true;
    return;
  }
  ended_ = true;  // every URL failed, or there were none
}

// A timed-out URL appears in both failed and timed_out, because record marks it NotReachable too.
// URLs still pending appear in neither list.
DirectIndexSelection DirectRace::result() const {
  DirectIndexSelection out;
  out.winner = winner_;
  for (std::size_t i = 0; i < status_.size(); ++i) {
    if (status_[i] == Status::NotReachable) out.failed.push_back(i);
    if (timed_out_[i]) out.timed_out.push_back(i);
  }
  return out;
}

DirectSelection map_selection(const std::vector<DirectCandidate>& candidates, const DirectIndexSelection& selection) {
  DirectSelection out;
  auto at = [&](std::size_t i) -> const DirectCandidate* { return i < candidates.size() ? &candidates[i] : nullptr; };
  if (selection.winner) {
    if (const auto* c = at(*selection.winner)) out.winner = *c;
  }
  for (auto i : selection.failed) {
    if (const auto* c = at(i)) out.failed.push_back(*c);
  }
  for (auto i : selection.timed_out) {
    if (const auto* c = at(i)) out.timed_out.push_back(*c);
  }
  return out;
}

}  // namespace corvane_viewer_core::endpoint_plan
