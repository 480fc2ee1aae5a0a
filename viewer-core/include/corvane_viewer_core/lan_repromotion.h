// When and where a session that fell back to a worse path (normally the
// relay) moves back to a direct one. Pure values owned by one supervisor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_viewer_core/endpoint_plan.h"

namespace corvane_viewer_core::lan_repromotion {

using endpoint_plan::CandidateKind;
using endpoint_plan::EndpointCandidate;
using endpoint_plan::Plan;

// Time on the current path before a move back is considered.
inline constexpr std::uint64_t MIN_DWELL_SECS = 60;
// Moves back per connect attempt.
inline constexpr std::uint32_t MAX_REPROMOTIONS = 2;

// Why a move back does not happen now, in the order the checks run.
enum class Decline : std::uint8_t {
  AlreadyBest,
  NotEstablished,
  DwellTooShort,
  BudgetSpent,
  TargetNotSeen,
  TransferActive,
};

// "AlreadyBest", "NotEstablished", ...
std::string_view decline_name(Decline why) noexcept;

// What brings an upgrade target into view; the values are those of the
// target's kind (lan, tailscale).
enum class Trigger : std::uint8_t {
  LanPresence = CandidateKind::lan,
  TailnetPeerOnline = CandidateKind::tailscale,
};

// "lan_presence", "tailnet_peer_online".
std::string_view trigger_token(Trigger trigger) noexcept;
constexpr CandidateKind trigger_kind(Trigger trigger) noexcept {
  return trigger == Trigger::LanPresence ? CandidateKind::lan : CandidateKind::tailscale;
}

struct RepromotionFacts {
  std::uint64_t dwell_secs = 0;   // whole seconds on the current path
  bool on_worse_path = false;     // the current candidate is not the best kind available
  bool established = false;
  bool target_seen = false;       // a better path answered
  bool transfer_active = false;   // a file transfer is running
};

class RepromotionPolicy {
 public:
  // Whether it is worth looking for a target: on a worse path, established,
  // at least 60 s there and fewer than two moves so far.
  bool needs_trigger(bool on_worse_path, bool established, std::uint64_t dwell_secs) const noexcept;

  // None to go ahead, else the first decline that applies.
  std::optional<Decline> evaluate(const RepromotionFacts& facts) const noexcept;

  // Called after a move; saturates at two.
  void record_repromotion() noexcept;

  std::uint32_t count() const noexcept { return count_; }

 private:
  std::uint32_t count_ = 0;
};

struct UpgradeTarget {
  EndpointCandidate candidate;
  Trigger trigger;

  friend bool operator==(const UpgradeTarget&, const UpgradeTarget&) = default;
};

// Candidates strictly better than the one at `cursor`, best first, with no
// URL twice. On the relay, the out-of-plan LAN URL (when not a Tailscale
// host) and Tailscale URL (when a Tailscale host) join the plan's earlier
// entries. Empty when the cursor is past the plan.
std::vector<UpgradeTarget> upgrade_targets(const Plan& plan, std::size_t cursor,
                                           std::optional<std::string_view> lan_url,
                                           std::optional<std::string_view> tailnet_url);

// The plan after moving to `target`: the target, then the old plan's entries
// of a strictly worse kind in order, without repeats (relay entries are
// equal by kind alone).
Plan epoch_plan(const EndpointCandidate& target, const Plan& old_plan);

}  // namespace corvane_viewer_core::lan_repromotion
