// The Tailscale facts that codeless pairing over the tailnet rests on: the
// records the local Tailscale daemon gives about this machine and about a
// connecting peer, the identity this host pinned when it was verified, the
// identity a viewer states in its pairing confirm, the pure verdicts over
// them, and the verifier interface through which the host runtime asks the
// daemon.
//
// The verdicts are pure and never fail. The verifier is an interface only:
// the host runtime owns the implementation and calls it outside the session
// engine, which takes the answers as values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_core/ip_address.h"

namespace corvane_host_core::tailscale_whois {

// Why a question to the local Tailscale daemon got no answer.
struct WhoisError {
  enum class Kind : std::uint8_t {
    NotDetected = 0,      // "tailscale daemon not detected"
    TokenUnreadable = 1,  // "tailscale localapi token unreadable"
    Transport = 2,        // "tailscale localapi transport failure"
    Refused = 3,          // "tailscale localapi refused the address"
    Malformed = 4,        // "tailscale localapi answer malformed"
    Unsupported = 5,      // "tailnet verification unsupported on this platform"
  };
  Kind kind = Kind::NotDetected;
  std::string detail;        // Transport and Malformed: what went wrong
  std::uint16_t status = 0;  // Refused: the HTTP status of the answer

  // The fixed reason text of the kind (the detail is not part of it).
  std::string_view reason_text() const noexcept;
  friend bool operator==(const WhoisError&, const WhoisError&) = default;
};

// This machine as the daemon sees it.
struct SelfIdentity {
  std::string stable_id;
  std::string login_name;  // may be empty
  std::uint64_t user_id = 0;
  std::string host_name;
  std::string tailnet_name;
  std::string magic_dns_suffix;
  friend bool operator==(const SelfIdentity&, const SelfIdentity&) = default;
};

// This machine's identity as stored when the user verified it.
struct PinnedIdentity {
  std::string node_stable_id;  // never empty
  std::string login_name;      // may be empty
  friend bool operator==(const PinnedIdentity&, const PinnedIdentity&) = default;
};

// The Tailscale identity a viewer states in its pairing confirm.
struct TailnetClaim {
  std::string node_stable_id;  // key "s"
  std::string login_name;      // key "l"
  friend bool operator==(const TailnetClaim&, const TailnetClaim&) = default;
};

// One node as the daemon's whois describes it.
struct TailnetPeer {
  std::string stable_id;
  std::string name;  // DNS name, usually with a trailing dot
  std::string login_name;
  std::string display_name;
  std::vector<std::string> tags;
  std::vector<std::string> primary_routes;
  std::vector<std::string> addresses;    // own addresses as host prefixes ("/32", "/128")
  std::vector<std::string> allowed_ips;  // prefixes the node may originate
  std::optional<std::string> v4_masq_addr;
  std::uint64_t user_id = 0;
  bool online = false;

  // The name without its trailing dots and, when a dot follows the first
  // character, cut at the first dot; the stable id when nothing is left.
  std::string short_name() const;
  friend bool operator==(const TailnetPeer&, const TailnetPeer&) = default;
};

// The daemon's judgement of a connecting peer. Eligible says only that the
// peer is a human-owned node of this account; whether it is the same user
// and login is left to the verdicts below.
struct Eligibility {
  struct Eligible {
    TailnetPeer peer;
    friend bool operator==(const Eligible&, const Eligible&) = default;
  };
  struct Tagged {  // "tailnet peer is tagged (no human owner)"
    std::vector<std::string> tags;
    friend bool operator==(const Tagged&, const Tagged&) = default;
  };
  struct SubnetRouter {  // "tailnet peer advertises subnet routes"
    friend bool operator==(const SubnetRouter&, const SubnetRouter&) = default;
  };
  struct ForeignAccount {  // "tailnet peer belongs to another Tailscale account"
    std::uint64_t peer_user_id = 0;
    std::uint64_t self_user_id = 0;
    friend bool operator==(const ForeignAccount&, const ForeignAccount&) = default;
  };
  std::variant<Eligible, Tagged, SubnetRouter, ForeignAccount> value;

  // The peer when eligible, else null.
  const TailnetPeer* peer() const noexcept;
  // The refusal's reason text; empty when eligible.
  std::string_view reason_text() const noexcept;
  friend bool operator==(const Eligibility&, const Eligibility&) = default;
};

// What the verifier answers about a peer address.
using VerifyAnswer = std::expected<Eligibility, WhoisError>;

// Why a verdict refuses a peer, in the fixed order of their codes.
enum class TailnetRefusal : std::uint8_t {
  NotVerified = 0,      // "this machine is not verified with Tailscale"
  IdentityChanged = 1,  // "this machine's Tailscale identity changed since it was verified"
  NoPinnedLogin = 2,    // "this machine's Tailscale verification carries no login"
  Tagged = 3,           // "tailnet peer is tagged (no human owner)"
  SubnetRouter = 4,     // "tailnet peer advertises subnet routes"
  OtherLogin = 5,       // "tailnet peer is not signed in to the same Tailscale login"
  NoClaim = 6,          // "the viewer did not state a Tailscale verification"
  ClaimOtherNode = 7,   // "the viewer's Tailscale verification names a different node"
  ClaimOtherLogin = 8,  // "the viewer verified with a different Tailscale login"
  WrongDevice = 9,      // "the node at that address is not the device that was chosen"
};

std::string_view reason_text(TailnetRefusal refusal) noexcept;

// Whether `peer` is signed in to the same Tailscale login as this verified
// machine; none when it is. First matching step decides: no pin; the pin no
// longer names this machine; the pin has no login (after trimming); the
// peer has tags; serves routes or may originate prefixes beyond its own
// addresses; differs in user id from this machine or in login from the pin.
std::optional<TailnetRefusal> check_same_login(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                               const std::optional<PinnedIdentity>& pinned);

// Whether a tailnet viewer may pair without the operator: check_same_login,
// then the viewer's claim must exist, name the peer's node (a non-empty id,
// byte for byte) and the pinned login. None when it may.
std::optional<TailnetRefusal> host_auto_pair_verdict(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                                     const std::optional<PinnedIdentity>& pinned,
                                                     const std::optional<TailnetClaim>& claim);

// The host runtime's view of Tailscale. Calls may wait on the local daemon:
// the runtime makes them from its blocking pool, never from the session
// engine.
class TailnetVerifier {
 public:
  virtual ~TailnetVerifier() = default;
  // Who is behind a connecting peer's socket address.
  virtual VerifyAnswer verify_peer(const corvane_core::ip::Endpoint& address) = 0;
  // This machine's own identity.
  virtual std::expected<SelfIdentity, WhoisError> self_identity() = 0;
  // The identity pinned when this machine was verified, if any.
  virtual std::optional<PinnedIdentity> pinned_identity() = 0;
};

}  // namespace corvane_host_core::tailscale_whois
