// The values a connection plan is made of: the kind of a path, one planned
// candidate and the user's path policy. The plan (endpoint_plan.h) and the
// evidence of the paths a session tried both speak them; nothing here does
// any I/O.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_viewer_core::endpoint_plan {

// The kind of a path. A lower value is a better path.
struct CandidateKind {
  enum Value : std::uint8_t { lan = 0, tailscale = 1, relay = 2 };
  Value value = lan;

  constexpr CandidateKind() noexcept = default;
  constexpr CandidateKind(Value v) noexcept : value(v) {}  // NOLINT: implicit on purpose

  // The trimmed URL's host is a literal Tailscale address: tailscale; else lan.
  static CandidateKind of_direct_url(std::string_view url);

  // "lan", "tailscale", "relay".
  constexpr std::string_view token() const noexcept {
    switch (value) {
      case lan: return "lan";
      case tailscale: return "tailscale";
      case relay: return "relay";
    }
    return "lan";
  }

  friend constexpr bool operator==(CandidateKind, CandidateKind) noexcept = default;
  friend constexpr auto operator<=>(CandidateKind, CandidateKind) noexcept = default;
};

// One planned attempt. The relay has no URL.
struct EndpointCandidate {
  std::optional<std::string> url;
  CandidateKind kind;

  static EndpointCandidate relay() { return {std::nullopt, CandidateKind::relay}; }

  friend bool operator==(const EndpointCandidate&, const EndpointCandidate&) = default;
};

// The user's path policy.
struct PathPolicy {
  enum Value : std::uint8_t { automatic = 0, never_relay = 1, no_tailscale = 2 };
  Value value = automatic;

  constexpr PathPolicy() noexcept = default;
  constexpr PathPolicy(Value v) noexcept : value(v) {}  // NOLINT: implicit on purpose

  // Trimmed, then exactly "automatic", "never_relay" or "no_tailscale".
  static std::optional<PathPolicy> from_token(std::string_view token);
  // never_relay when the relay-fallback text, trimmed, is "never" in any
  // ASCII letter case; otherwise automatic with tailscale-direct on and
  // no_tailscale with it off.
  static PathPolicy from_stored(bool tailscale_direct, std::optional<std::string_view> relay_fallback);

  constexpr std::string_view token() const noexcept {
    switch (value) {
      case automatic: return "automatic";
      case never_relay: return "never_relay";
      case no_tailscale: return "no_tailscale";
    }
    return "automatic";
  }

  friend constexpr bool operator==(PathPolicy, PathPolicy) noexcept = default;
};

}  // namespace corvane_viewer_core::endpoint_plan
