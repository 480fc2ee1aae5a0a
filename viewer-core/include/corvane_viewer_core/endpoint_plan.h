// Path planning: in which order a viewer tries to reach a host.
//
// Candidates are direct WebSocket URLs (on the LAN or on the Tailscale
// network) and the relay. Everything here is pure, the decision rule of the
// direct-first race included; the race itself, which runs the caller's
// probes concurrently inside the caller's coroutine and says which direct
// URL to use for the first attempt, is on the I/O side (io/direct_race.h).
//
// Texts are trimmed of surrounding Unicode white space wherever a function
// says "trimmed".
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_viewer_core/endpoint_candidate.h"
#include "corvane_viewer_core/transport/probe_outcome.h"

namespace corvane_viewer_core::endpoint_plan {

using transport::lan::ProbeOutcome;

// An ordered list of candidates; the relay, when allowed, is always last.
using Plan = std::vector<EndpointCandidate>;

// A direct URL with its kind (lan or tailscale).
struct DirectCandidate {
  std::string url;
  CandidateKind kind;

  // The URL as given, with the kind of `CandidateKind::of_direct_url`.
  static DirectCandidate classify(std::string_view url);

  friend bool operator==(const DirectCandidate&, const DirectCandidate&) = default;
};

// A forced transport for tests, from CORVANE_TEST_FORCE_TRANSPORT (read by
// settings::ViewerSettings, which logs a "TEST SEAM ACTIVE" warning when
// the pin is set).
struct TransportPin {
  enum Value : std::uint8_t { Unset, Lan, Relay, Tailscale, Invalid };
  Value value = Unset;

  constexpr TransportPin() noexcept = default;
  constexpr TransportPin(Value v) noexcept : value(v) {}  // NOLINT: implicit on purpose

  // None, or a text that is empty once trimmed: Unset. Otherwise the trimmed,
  // ASCII-lower-cased text: "lan", "relay", "tailscale", anything else Invalid.
  static TransportPin from_value(std::optional<std::string_view> value);

  // The variant name used in texts: "Unset", "Lan", "Relay", "Tailscale", "Invalid".
  constexpr std::string_view name() const noexcept {
    switch (value) {
      case Unset: return "Unset";
      case Lan: return "Lan";
      case Relay: return "Relay";
      case Tailscale: return "Tailscale";
      case Invalid: return "Invalid";
    }
    return "Unset";
  }

  friend constexpr bool operator==(TransportPin, TransportPin) noexcept = default;
};

inline constexpr std::string_view FORCE_TRANSPORT_ENV = "CORVANE_TEST_FORCE_TRANSPORT";

// The state of Tailscale on this computer.
enum class LocalTailscale : std::uint8_t { Running = 0, NotRunning = 1, Unknown = 2 };

// "Running", "NotRunning", "Unknown".
std::string_view local_tailscale_name(LocalTailscale state) noexcept;

// A plan, or the one-byte refusal code given instead when the policy forbids
// the relay and no direct URL is usable.
using PlanResult = std::expected<Plan, std::uint8_t>;

// Tailscale paths are not allowed (tailscale-direct off).
inline constexpr std::uint8_t REFUSAL_TAILSCALE_NOT_ALLOWED = 1;
// 2 + 4 x the local Tailscale state: 2 running, 6 not running, 10 unknown.
constexpr std::uint8_t refusal_code(LocalTailscale state) noexcept {
  return static_cast<std::uint8_t>(2 + 4 * static_cast<std::uint8_t>(state));
}

// Keeps every lan candidate, and a tailscale candidate only when
// tailscale-direct is on and the policy is not no_tailscale. Order unchanged.
std::vector<DirectCandidate> filter_trusted_endpoints(std::vector<DirectCandidate> candidates, PathPolicy policy,
                                                      bool tailscale_direct);

// The unpinned plan for one chosen direct URL. The trimmed URL is kept with
// its kind unless it is empty, or a Tailscale URL while tailscale-direct is
// off or the policy is no_tailscale. never_relay: [kept URL], or without one
// the refusal code (1 with tailscale-direct off, else `refusal_code`). Other
// policies: [kept URL if any, relay]. Never an empty plan.
PlanResult plan_with_policy(PathPolicy policy, bool tailscale_direct, LocalTailscale local_tailscale,
                            std::optional<std::string_view> url);

// Pinned plans: [url1 trimmed unless empty, url2 trimmed unless empty or
// equal to url1, relay when allowed].
Plan plan_viewer_candidates(std::optional<std::string_view> url1, std::optional<std::string_view> url2,
                            bool relay_allowed);

// [the trimmed URL as tailscale] when its host is a Tailscale address, else [].
Plan plan_tailscale_pinned(std::optional<std::string_view> url);

// The candidate to try after a session exited: the same one when it had
// streamed, else the next; never past the last; 0 for an empty plan.
std::size_t next_cursor_after_exit(std::size_t cursor, std::size_t plan_len, bool streamed) noexcept;

// The kind tokens joined by ",", e.g. "lan,relay".
std::string plan_kinds_token(const Plan& plan);

// Direct candidates from five slots in order: absent or empty (trimmed)
// slots and repeats of an earlier trimmed URL are skipped; the rest are
// taken trimmed, with their kind.
std::vector<DirectCandidate> direct_candidates_kinded(std::optional<std::string_view> slot1,
                                                      std::optional<std::string_view> slot2,
                                                      std::optional<std::string_view> slot3,
                                                      std::optional<std::string_view> slot4,
                                                      std::optional<std::string_view> slot5);

// The slots are: 1 the LAN URL learnt by mDNS, 2 the endpoint of the connect
// request, 3 the stored LAN URL, 4 the stored Tailscale IPv4 URL, 5 the
// stored Tailscale IPv6 URL. With tailscale-direct on and a policy other
// than no_tailscale all five count; otherwise only slots 1 to 3, and
// tailscale candidates are dropped.
std::vector<DirectCandidate> policy_direct_candidates(PathPolicy policy, bool tailscale_direct,
                                                      std::optional<std::string_view> slot1,
                                                      std::optional<std::string_view> slot2,
                                                      std::optional<std::string_view> slot3,
                                                      std::optional<std::string_view> slot4,
                                                      std::optional<std::string_view> slot5);

// ---------------------------------------------------------------------------
// The direct-first race (run by select_direct_index, io/direct_race.h).

// The timeout the viewer session gives every probe of the race: 1.5 s.
inline constexpr std::chrono::nanoseconds PER_URL_PROBE_TIMEOUT = std::chrono::milliseconds(1500);

// Result of a race over URL indices. `failed` holds every index found not
// reachable (timed-out ones included), `timed_out` those that timed out,
// both in index order. Indices still pending when the race ended are in
// neither list.
struct DirectIndexSelection {
  std::optional<std::size_t> winner;
  std::vector<std::size_t> failed;
  std::vector<std::size_t> timed_out;

  friend bool operator==(const DirectIndexSelection&, const DirectIndexSelection&) = default;
};

// The same, mapped back to copies of the candidates.
struct DirectSelection {
  std::optional<DirectCandidate> winner;
  std::vector<DirectCandidate> failed;
  std::vector<DirectCandidate> timed_out;

  friend bool operator==(const DirectSelection&, const DirectSelection&) = default;
};

// The decision rule of the race, without I/O: fed probe outcomes in the
// order they arrive. A URL wins only when every URL before it has failed or
// timed out; an earlier URL still pending is waited for even when a later
// one has already answered. The race has ended once a winner is known or
// every URL has failed (at once for no URLs).
class DirectRace {
 public:
  explicit DirectRace(std::size_t count);

  // Records the outcome of probe `index` and returns whether the race has
  // ended. Outcomes after the end, for an index out of range or for an
  // index already recorded are ignored.
  bool record(std::size_t index, ProbeOutcome outcome);

  bool ended() const noexcept { return ended_; }
  DirectIndexSelection result() const;

 private:
  enum class Status : std::uint8_t { Pending, Reachable, NotReachable };
  void decide();

  std::vector<Status> status_;
  std::vector<bool> timed_out_;
  std::optional<std::size_t> winner_;
  bool ended_ = false;
};

// The winner and both lists of `selection` as copies of the candidates
// (indices out of range are skipped).
DirectSelection map_selection(const std::vector<DirectCandidate>& candidates, const DirectIndexSelection& selection);

}  // namespace corvane_viewer_core::endpoint_plan
