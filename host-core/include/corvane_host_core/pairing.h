// The host's pairing rules: the armed pairing code and its lifetime, the
// pairing QR code's JSON, the reading and checking of a PAIRING_CONFIRM in
// its three forms (direct with the code, forwarded by the relay, codeless
// over the tailnet), the decision to hold a confirm for the operator, and
// the storing of a new client in the host roster.
//
// The session engine arms and disarms rounds, passes every PAIRING_CONFIRM
// here and turns the outcomes into actions. Nothing here keeps state: the
// only effects are the roster and agent-token writes of a successful
// pairing, made through the roster store the caller hands in. Every refusal
// is a ConfirmOutcome::Refused with a fixed text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "corvane_core/instant.h"
#include "corvane_core/json.h"
#include "corvane_core/random.h"
#include "corvane_core/paired_record.h"
#include "corvane_host_core/roster_store.h"
#include "corvane_host_core/tailscale_whois.h"
#include "corvane_proto/codec.h"

namespace corvane_host_core::session_driver {
struct HostIdentity;
struct TailnetConfirm;
}  // namespace corvane_host_core::session_driver

namespace corvane_host_core::pairing {

using corvane_proto::ByteView;
using corvane_proto::Bytes;
using Instant = corvane_core::clock::Instant;

// How long an armed code is accepted, and how long a held confirm waits for
// the operator: this long and not a nanosecond more.
inline constexpr std::chrono::seconds CODE_LIFETIME{300};
inline constexpr std::chrono::seconds HOLD_LIFETIME{300};
// Wrong codes one armed round takes; the last of them disarms it.
inline constexpr std::uint32_t MAX_WRONG_CODES = 5;

// How a viewer asked to pair; stored in the roster as the origin "qr",
// "code", "unknown" or "tailnet".
enum class PairingMode : std::uint8_t {
  Qr = 0,
  Code = 1,
  Unstated = 2,
  Tailnet = 3,
};

// "qr", "code", "unstated", "tailnet".
std::string_view pairing_mode_name(PairingMode mode) noexcept;
// The roster origin a pairing of this mode is stored with.
corvane_core::storage::PairingOrigin origin_of(PairingMode mode) noexcept;

// An armed pairing round.
struct PairingState {
  std::string code;  // six decimal digits, never starting with 0
  Instant created_at;

  // A code drawn uniformly from 100000..999999 from `random` (the host's
  // cryptographic generator), stamped `now`; none when it gives nothing.
  static std::optional<PairingState> generate(Instant now, corvane_core::random::RandomSource& random);
  // More than CODE_LIFETIME since the code was drawn (exactly 300 s is not).
  bool expired(Instant now) const noexcept;
};

// The Tailscale facts of a held tailnet peer, as the operator is shown them.
struct TailnetPeerCard {
  std::string stable_node_id;
  std::string short_name;
  std::string login_name;
  std::uint64_t user_id = 0;
  bool other_user = false;  // the peer's user id differs from this machine's
  friend bool operator==(const TailnetPeerCard&, const TailnetPeerCard&) = default;
};

// A pairing confirm held for the operator.
struct PendingRelayConfirm {
  std::string client_device_id;
  std::string client_name;  // empty when not given
  Bytes client_key;         // 32 bytes
  std::optional<std::string> agent_token;  // a credential: never logged
  std::optional<TailnetPeerCard> tailnet;  // tailnet holds only
  PairingMode mode = PairingMode::Unstated;
  friend bool operator==(const PendingRelayConfirm&, const PendingRelayConfirm&) = default;
};

// The result of handling or approving a confirm.
struct ConfirmOutcome {
  // Stored from a direct confirm with the right code; `reply` is the
  // MSG_PAIRING_INIT frame for the confirm's route.
  struct PairedDirect {
    std::string client_device_id;
    Bytes client_key;
    std::string client_name;
    PairingMode mode = PairingMode::Unstated;
    Bytes reply;
    friend bool operator==(const PairedDirect&, const PairedDirect&) = default;
  };
  // Stored from a relay confirm (`repair`: accepted as it arrived) or from
  // an approved hold (`repair` false).
  struct PairedRelay {
    std::string client_device_id;
    Bytes client_key;
    std::string client_name;
    PairingMode mode = PairingMode::Unstated;
    bool token_saved = false;  // an agent token came with it and was stored
    bool repair = false;
    friend bool operator==(const PairedRelay&, const PairedRelay&) = default;
  };
  struct Held {
    PendingRelayConfirm confirm;
    friend bool operator==(const Held&, const Held&) = default;
  };
  struct Refused {
    std::string reason;
    // A round was armed and the confirm offered a non-empty code text that
    // is not its code: one wrong guess.
    bool wrong_code = false;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<PairedDirect, PairedRelay, Held, Refused> value;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const ConfirmOutcome&, const ConfirmOutcome&) = default;
};

// The mode element 6 states: exactly "qr" or "code"; anything else (or no
// element 6) is Unstated.
PairingMode pairing_mode_of(std::span<const corvane_proto::Value> elements);

// Whether a confirm body is in the relay form: an array whose element 0 is
// a text equal to this host's device id.
bool is_relay_form(ByteView body, std::string_view host_device_id);

// The QR code's JSON object, compact, keys in ascending order: "c" code, "d"
// device id, "k" public key (standard Base64), "l" LAN URL when given, "m"
// MAC when given and not empty, "n" host name, "p" platform, "r" relay URL
// when given, "t" / "t6" the Tailscale URLs when given and their host is a
// tailnet address, "v" 4. Fails when a text is not UTF-8.
corvane_core::json::Expected<std::string> qr_payload_json(const session_driver::HostIdentity& identity,
                                                          std::string_view code,
                            std::optional<std::string_view> lan_url, std::optional<std::string_view> relay_url,
                            std::optional<std::string_view> mac, std::optional<std::string_view> tailscale_url,
                            std::optional<std::string_view> tailscale_url_v6);

// A direct-form confirm read without looking at its code: element 0 a text
// other than the host's device id, element 1 exactly 32 bytes, the name
// from element 5, the claim from element 7 (a map with text values under
// "s" and "l"). None when the body is not such a confirm.
std::optional<session_driver::TailnetConfirm> peek_direct_confirm(ByteView body, std::string_view host_device_id);

// Reads and checks a PAIRING_CONFIRM body and stores the client when it
// pairs. `armed_code` is the code of the armed round, none when no round is
// armed or it expired; codes are compared in constant time.
//
// With `hold_unknown_relay_clients` set, a relay-form confirm is held for
// the operator unless its client is an active paired client whose pinned
// key is the key the confirm offers: the relay alone never pins a new key
// for a paired client. Without it (an operator-approved re-entry) the relay
// form is stored as it is.
ConfirmOutcome handle_pairing_confirm(ByteView body, const session_driver::HostIdentity& identity,
                                      std::optional<std::string_view> armed_code, bool hold_unknown_relay_clients,
                                      roster_store::RosterStore& roster);

// The hold of a codeless tailnet confirm, with the card built from the
// verified peer, or a refusal: a key that is not 32 bytes, an empty client
// id, or a peer that is not eligible (its reason text). Stores nothing.
ConfirmOutcome begin_tailnet_pairing(std::string_view client_id, std::string_view client_name, ByteView client_key,
                                     const tailscale_whois::Eligibility& verification,
                                     const tailscale_whois::SelfIdentity& self_identity);

// Whether a tailnet viewer may pair without the operator, from the whois
// answer for its address: an answer that failed or is not eligible refuses
// with OtherLogin, otherwise host_auto_pair_verdict decides. None: it may.
std::optional<tailscale_whois::TailnetRefusal> tailnet_auto_pair_verdict(
    const tailscale_whois::VerifyAnswer& peer_lookup, const tailscale_whois::SelfIdentity& self_identity,
    const std::optional<tailscale_whois::PinnedIdentity>& pinned,
    const std::optional<tailscale_whois::TailnetClaim>& claim);

// Stores a held client (its agent token first, when it has one) with the
// origin of its mode: PairedRelay with repair false, or "relay confirm:
// persist failed".
ConfirmOutcome approve_held_relay_pairing(const PendingRelayConfirm& held, roster_store::RosterStore& roster);

// Stores a tailnet hold without the operator after re-checking the peer on
// a second verifier answer; refuses, in order, a hold that is not a tailnet
// one, a hold without a card, a failed answer, a peer that is not eligible,
// a peer whose node changed since the card, and any auto-pair refusal.
ConfirmOutcome approve_tailnet_auto_pair(const PendingRelayConfirm& held,
                                         const tailscale_whois::SelfIdentity& self_identity,
                                         const std::optional<tailscale_whois::PinnedIdentity>& pinned,
                                         const std::optional<tailscale_whois::TailnetClaim>& claim,
                                         const tailscale_whois::VerifyAnswer& recheck,
                                         roster_store::RosterStore& roster);

// Stores a tailnet hold the operator approved, after checking the
// verifier's fresh answer still names the node on the card; refuses a hold
// that is not a tailnet one, no answer ("tailscale daemon not detected"), a
// failed answer, a peer that is not eligible, no card, a changed node.
ConfirmOutcome approve_held_tailnet_pairing(const PendingRelayConfirm& held,
                                            const std::optional<tailscale_whois::VerifyAnswer>& answer,
                                            roster_store::RosterStore& roster);

}  // namespace corvane_host_core::pairing
