/*
 * Decides when a session on a worse path may move to a better one, to which endpoints, and with
 * what plan afterwards. RepromotionPolicy applies the limits and counts the moves; upgrade_targets
 * lists the better endpoints, and epoch_plan builds the fallback order for the one chosen. Kinds
 * compare by rank, the smaller being better.
 */
#include "corvane_viewer_core/lan_repromotion.h"

#include <algorithm>
#include <string>

#include "corvane_core/text.h"

namespace corvane_viewer_core::lan_repromotion {

std::string_view decline_name(Decline why) noexcept {
  switch (why) {
    case Decline::AlreadyBest: return "AlreadyBest";
    case Decline::NotEstablished: return "NotEstablished";
    case Decline::DwellTooShort: return "DwellTooShort";
    case Decline::BudgetSpent: return "BudgetSpent";
    case Decline::TargetNotSeen: return "TargetNotSeen";
    case Decline::TransferActive: return "TransferActive";
  }
  return "AlreadyBest";
}

std::string_view trigger_token(Trigger trigger) noexcept {
  return trigger == Trigger::LanPresence ? "lan_presence" : "tailnet_peer_online";
}

// These are the first four checks of evaluate, without the target and transfer checks. The two
// must change together, or a trigger would be awaited that evaluate then declines.
bool RepromotionPolicy::needs_trigger(bool on_worse_path, bool established, std::uint64_t dwell_secs) const noexcept {
  return on_worse_path && established && dwell_secs >= MIN_DWELL_SECS && count_ < MAX_REPROMOTIONS;
}

// The first failing check names the reason, so order matters: a session neither established nor
// past its dwell gives NotEstablished. No value means go ahead.
std::optional<Decline> RepromotionPolicy::evaluate(const RepromotionFacts& facts) const noexcept {
  if (!facts.on_worse_path) return Decline::AlreadyBest;
  if (!facts.established) return Decline::NotEstablished;
  if (facts.dwell_secs < MIN_DWELL_SECS) return Decline::DwellTooShort;
  if (count_ >= MAX_REPROMOTIONS) return Decline::BudgetSpent;
  if (!facts.target_seen) return Decline::TargetNotSeen;
  if (facts.transfer_active) return Decline::TransferActive;
  return std::nullopt;
}

void RepromotionPolicy::record_repromotion() noexcept { count_ = std::min(count_ + 1, MAX_REPROMOTIONS); }

// The two URLs count only while the current entry is a relay; otherwise targets come from the plan
// entries before the cursor. On the relay of a plan lan A, tailscale B, relay, with lan_url A and
// tailnet_url C, the result is lan A, tailscale B, tailscale C: the second A is dropped.
std::vector<UpgradeTarget> upgrade_targets(const Plan& plan, std::size_t cursor,
                                           std::optional<std::string_view> lan_url,
                                           std::optional<std::string_view> tailnet_url) {
  if (cursor >= plan.size()) return {};
  const CandidateKind current = plan[cursor].kind;
  auto trimmed = [](std::optional<std::string_view> u) -> std::optional<std::string_view> {
    if (!u) return std::nullopt;
    auto t = corvane_core::text::trim_unicode_whitespace(*u);
    if (t.empty()) return std::nullopt;
    return t;
  };

  std::vector<EndpointCandidate> collected;
  if (current == CandidateKind::relay) {
    if (auto u = trimmed(lan_url); u && CandidateKind::of_direct_url(*u) != CandidateKind::tailscale) {
      collected.push_back({std::string(*u), CandidateKind::lan});
    }
  }
  collected.insert(collected.end(), plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(cursor));
  if (current == CandidateKind::relay) {
    if (auto u = trimmed(tailnet_url); u && CandidateKind::of_direct_url(*u) == CandidateKind::tailscale) {
      collected.push_back({std::string(*u), CandidateKind::tailscale});
    }
  }
  // Best kind first, collection order within a kind; only kinds better than
  // the current one can be targets.
  std::vector<UpgradeTarget> out;
  for (const CandidateKind kind : {CandidateKind::lan, CandidateKind::tailscale}) {
    if (kind >= current) break;
    for (const auto& c : collected) {
      if (c.kind != kind || !c.url) continue;
      // Matching goes by URL alone, so a URL collected under both kinds stays as lan, the kind
      // visited first.
      if (std::ranges::any_of(out, [&](const UpgradeTarget& t) { return t.candidate.url == c.url; })) continue;
      out.push_back({c, kind == CandidateKind::lan ? Trigger::LanPresence : Trigger::TailnetPeerOnline});
    }
  }
  return out;
}

// The target leads, followed by old entries of strictly worse kinds in their old order. With
// target lan A, an old plan of lan B, tailscale C, relay becomes lan A, tailscale C, relay.
Plan epoch_plan(const EndpointCandidate& target, const Plan& old_plan) {
  Plan plan{target};
  auto same = [](const EndpointCandidate& a, const EndpointCandidate& b) {
    if (a.kind != b.kind) return false;
    // Relays are equal whatever their URL, so the new plan holds one at most.
    return a.kind == CandidateKind::relay || a.url == b.url;
  };
  for (const auto& c : old_plan) {
    if (c.kind <= target.kind) continue;
    if (std::ranges::any_of(plan, [&](const EndpointCandidate& p) { return same(p, c); })) continue;
    plan.push_back(c);
  }
  return plan;
}

}  // namespace corvane_viewer_core::lan_repromotion
