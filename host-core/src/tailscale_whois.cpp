/*
 * Turns facts about a tailnet peer, this machine and a pinned identity into a pairing verdict, and
 * turns errors and refusals into fixed English text. The checks in check_same_login run in a set
 * order and the first failure is the reason returned; an empty optional means the peer passed.
 * host_auto_pair_verdict runs those checks first and then compares the viewer's own claim with the
 * peer and the pin.
 */
#include "corvane_host_core/tailscale_whois.h"

#include <algorithm>

#include "corvane_core/text.h"

namespace corvane_host_core::tailscale_whois {

std::string_view WhoisError::reason_text() const noexcept {
  switch (kind) {
    case Kind::NotDetected: return "tailscale daemon not detected";
    case Kind::TokenUnreadable: return "tailscale localapi token unreadable";
    case Kind::Transport: return "tailscale localapi transport failure";
    case Kind::Refused: return "tailscale localapi refused the address";
    case Kind::Malformed: return "tailscale localapi answer malformed";
    case Kind::Unsupported: return "tailnet verification unsupported on this platform";
  }
  // Reached only when kind holds a value outside the listed enumerators, so the function still
  // returns valid text.
  return "tailscale daemon not detected";
}

std::string TailnetPeer::short_name() const {
  // Trailing dots go first, then the first label is kept: "desk.example.ts.net." gives "desk". A
  // name that is empty or only dots falls back to stable_id, and one with a leading dot is
  // returned whole, since its first label would be empty.
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return stable_id;
  const auto dot = rest.find('.');
  if (dot != std::string_view::npos && dot > 0) return std::string(rest.substr(0, dot));
  return std::string(rest);
}

const TailnetPeer* Eligibility::peer() const noexcept {
  const auto* e = std::get_if<Eligible>(&value);
  return e ? &e->peer : nullptr;
}

std::string_view Eligibility::reason_text() const noexcept {
  // The case numbers are positions in the variant, so reordering its alternatives would change
  // these texts without a compile error.
  switch (value.index()) {
    case 1: return "tailnet peer is tagged (no human owner)";
    case 2: return "tailnet peer advertises subnet routes";
    case 3: return "tailnet peer belongs to another Tailscale account";
    default: return {};
  }
}

std::string_view reason_text(TailnetRefusal refusal) noexcept {
  switch (refusal) {
    case TailnetRefusal::NotVerified: return "this machine is not verified with Tailscale";
    case TailnetRefusal::IdentityChanged: return "this machine's Tailscale identity changed since it was verified";
    case TailnetRefusal::NoPinnedLogin: return "this machine's Tailscale verification carries no login";
    case TailnetRefusal::Tagged: return "tailnet peer is tagged (no human owner)";
    case TailnetRefusal::SubnetRouter: return "tailnet peer advertises subnet routes";
    case TailnetRefusal::OtherLogin: return "tailnet peer is not signed in to the same Tailscale login";
    case TailnetRefusal::NoClaim: return "the viewer did not state a Tailscale verification";
    case TailnetRefusal::ClaimOtherNode: return "the viewer's Tailscale verification names a different node";
    case TailnetRefusal::ClaimOtherLogin: return "the viewer verified with a different Tailscale login";
    case TailnetRefusal::WrongDevice: return "the node at that address is not the device that was chosen";
  }
  return "this machine is not verified with Tailscale";
}

std::optional<TailnetRefusal> check_same_login(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                               const std::optional<PinnedIdentity>& pinned) {
  if (!pinned) return TailnetRefusal::NotVerified;
  // The pin must still describe this machine in both node and login before it is used to judge a
  // peer.
  if (pinned->node_stable_id != self_identity.stable_id || pinned->login_name != self_identity.login_name) {
    return TailnetRefusal::IdentityChanged;
  }
  // A blank pinned login has to stop here, because the final comparison would otherwise accept a
  // peer whose login is the same blank string.
  if (corvane_core::text::trim_unicode_whitespace(pinned->login_name).empty()) return TailnetRefusal::NoPinnedLogin;
  if (!peer.tags.empty()) return TailnetRefusal::Tagged;
  if (!peer.primary_routes.empty()) return TailnetRefusal::SubnetRouter;
  if (!peer.allowed_ips.empty()) {
    const bool beyond_own = peer.addresses.empty() || std::ranges::any_of(peer.allowed_ips, [&](const auto& prefix) {
                              return std::ranges::find(peer.addresses, prefix) == peer.addresses.end();
                            });
    if (beyond_own) return TailnetRefusal::SubnetRouter;
  }
  // Both the numeric user and the login name must agree; one match alone is not enough.
  if (peer.user_id == self_identity.user_id && peer.login_name == pinned->login_name) return std::nullopt;
  return TailnetRefusal::OtherLogin;
}

std::optional<TailnetRefusal> host_auto_pair_verdict(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                                     const std::optional<PinnedIdentity>& pinned,
                                                     const std::optional<TailnetClaim>& claim) {
  if (auto refusal = check_same_login(peer, self_identity, pinned)) return refusal;
  if (!pinned) return TailnetRefusal::NotVerified;
  if (!claim) return TailnetRefusal::NoClaim;
  // The explicit empty test keeps an empty claim from matching a peer whose stable_id is also
  // empty.
  if (claim->node_stable_id.empty() || claim->node_stable_id != peer.stable_id) return TailnetRefusal::ClaimOtherNode;
  if (claim->login_name != pinned->login_name) return TailnetRefusal::ClaimOtherLogin;
  return std::nullopt;
}

}  // namespace corvane_host_core::tailscale_whois
