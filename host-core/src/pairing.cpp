/*
 * Decides whether a client becomes paired with this host and writes the accepted ones to the
 * roster. A confirm body is decoded into a list of elements, and its first element selects the
 * direct form, which must carry the armed code, or the relay form. The outcome is a refusal, a
 * paired client, or a held confirm that has touched nothing in the roster. Held confirms are
 * completed later through approve_held_relay_pairing, and the two tailnet approvals first compare
 * a fresh peer lookup with the peer recorded on the hold. Code generation and the QR payload that
 * carries a code also live here.
 */
#include "corvane_host_core/pairing.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "corvane_core/base64.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/tailnet.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/session_driver.h"

namespace corvane_host_core::pairing {

namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace tw = tailscale_whois;
using corvane_proto::element;
using corvane_proto::Value;

namespace {

constexpr std::string_view kTarget = "corvane_host_core::pairing";
constexpr std::size_t kKeyLen = 32;

// wrong_code stays false unless the caller passes it, so a refusal for a bad key or a missing id
// can be told apart from a failed code entry.
ConfirmOutcome refused(std::string reason, bool wrong_code = false) {
  return ConfirmOutcome{ConfirmOutcome::Refused{std::move(reason), wrong_code}};
}

std::optional<std::string> text_at(std::span<const Value> items, std::size_t i) {
  const Value* v = element(items, i);
  return v ? control::s(*v) : std::nullopt;
}

// Element `i` as a client key: bytes as as_bytes reads them, exactly 32.
std::optional<Bytes> key_at(std::span<const Value> items, std::size_t i) {
  const Value* v = element(items, i);
  if (!v) return std::nullopt;
  auto bytes = control::as_bytes(*v);
  if (!bytes || bytes->size() != kKeyLen) return std::nullopt;
  return bytes;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// buffers. Its running time does not depend on where the bytes differ, which a plain string
// comparison would reveal.
bool codes_match(std::string_view offered, std::string_view armed) {
  return offered.size() == armed.size() && CRYPTO_memcmp(offered.data(), armed.data(), armed.size()) == 0;
}

// The text under a one-letter key of a map; the first such key counts.
std::optional<std::string> map_text(const Value& map, std::string_view key) {
  const auto* items = map.as_map();
  if (!items) return std::nullopt;
  // Keys and values alternate in one flat list, so the step is two, and the i + 1 bound skips a
  // trailing key that has no value.
  for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
    if (control::s((*items)[i]) == key) return control::s((*items)[i + 1]);
  }
  return std::nullopt;
}

// A claim needs both texts. A map with just one of them counts as no claim, the same as a missing
// element or one that is not a map.
std::optional<tw::TailnetClaim> claim_at(std::span<const Value> items, std::size_t i) {
  const Value* v = element(items, i);
  if (!v || !v->as_map()) return std::nullopt;
  auto node = map_text(*v, "s");
  auto login = map_text(*v, "l");
  if (!node || !login) return std::nullopt;
  return tw::TailnetClaim{std::move(*node), std::move(*login)};
}

// Whether the key pinned for the client (its first roster record, the one
// the session handshake checks against) is `key`.
bool pinned_key_is(roster_store::RosterStore& roster, std::string_view client_id, ByteView key) {
  for (const auto& record : roster.paired_clients()) {
    if (record.user_id != client_id) continue;
    // The roster keeps keys as base64 text, so the record is decoded before comparing bytes. A
    // record that does not decode counts as a mismatch, and later records with the same id are not
    // consulted.
    const auto pinned = corvane_core::base64::decode(record.public_key);
    return pinned && std::ranges::equal(*pinned, key);
  }
  return false;
}

bool store_client(roster_store::RosterStore& roster, std::string_view client_id, ByteView key, std::string_view name,
                  PairingMode mode) {
  return roster.add_paired_client(client_id, corvane_core::base64::encode(key), name, origin_of(mode)).has_value();
}

// False means either that no token was offered or that saving it failed. Callers pass the result
// on in the outcome and do not refuse the pairing because of it.
bool save_token(roster_store::RosterStore& roster, const std::optional<std::string>& token) {
  return token && roster.save_received_agent_token(*token).has_value();
}

// Reads the relay layout: element 1 is the client key, 2 the client id, 3 an optional token, 4 an
// optional name and 6 the mode. The direct form puts the code at 2 and the name at 5, so the
// indexes cannot be shared between the two.
ConfirmOutcome relay_form(std::span<const Value> items, bool hold_unknown_relay_clients,
                          roster_store::RosterStore& roster) {
  auto key = key_at(items, 1);
  if (!key) return refused("relay confirm: bad client key");
  auto client_id = text_at(items, 2);
  if (!client_id) return refused("relay confirm: missing client id");
  std::string name = text_at(items, 4).value_or("");
  std::optional<std::string> token = text_at(items, 3);
  const PairingMode mode = pairing_mode_of(items);

  // With holding on, only an active client that offers its pinned key goes straight through. An
  // unknown or inactive client, or a known one with a different key, is held before anything is
  // written, so a new key cannot replace the pinned one here without approval.
  if (hold_unknown_relay_clients) {
    const bool active = roster.is_paired_active(*client_id);
    if (!active || !pinned_key_is(roster, *client_id, *key)) {
      if (active) {
        logging::warn(kTarget, "relay confirm offers a key other than the pinned one — held for the operator",
                      {{"client_device_id", *client_id}});
      }
      // The moves empty client_id, so the warning that logs it has to come first.
      return ConfirmOutcome{ConfirmOutcome::Held{
          PendingRelayConfirm{std::move(*client_id), std::move(name), std::move(*key), std::move(token), {}, mode}}};
    }
  }
  // The token goes to the roster before the client record does, and its result is kept only to be
  // reported in the outcome.
  const bool token_saved = save_token(roster, token);
  if (!store_client(roster, *client_id, *key, name, mode)) return refused("relay confirm: persist failed");
  return ConfirmOutcome{
      ConfirmOutcome::PairedRelay{std::move(*client_id), std::move(*key), std::move(name), mode, token_saved, true}};
}

}  // namespace

std::string_view pairing_mode_name(PairingMode mode) noexcept {
  switch (mode) {
    case PairingMode::Qr: return "qr";
    case PairingMode::Code: return "code";
    case PairingMode::Unstated: return "unstated";
    case PairingMode::Tailnet: return "tailnet";
  }
  // Reached only by a value outside the enumerators, which gets the same word as Unstated.
  return "unstated";
}

storage::PairingOrigin origin_of(PairingMode mode) noexcept {
  switch (mode) {
    case PairingMode::Qr: return storage::PairingOrigin::Qr;
    case PairingMode::Code: return storage::PairingOrigin::Code;
    case PairingMode::Tailnet: return storage::PairingOrigin::Tailnet;
    // Unstated leaves the switch and is stored as Unknown, as is a value outside the enumerators.
    case PairingMode::Unstated: break;
  }
  return storage::PairingOrigin::Unknown;
}

std::optional<PairingState> PairingState::generate(Instant now, corvane_core::random::RandomSource& random) {
  // Rejection sampling keeps the 900000 codes equally likely.
  constexpr std::uint32_t kSpan = 900'000;
  // The largest multiple of 900000 that fits: 4772 * 900000 = 4294800000. Draws at or above it are
  // thrown away, which is 167296 values out of 2^32, so a retry is rare.
  constexpr std::uint32_t kLimit = (0xffffffffu / kSpan) * kSpan;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    // A failing random source ends generation with no state, so no code is ever made from the
    // zeroed buffer.
    if (!random.fill(b)) return std::nullopt;
    const std::uint32_t r = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                            std::uint32_t{b[3]};
    if (r >= kLimit) continue;
    // The offset keeps the code at six digits without padding: r = 900001 leaves remainder 1 and
    // gives 100001, and the highest possible code is 999999.
    return PairingState{fmt::format("{}", 100'000 + r % kSpan), now};
  }
}

// The comparison is strict, so a code whose age equals CODE_LIFETIME exactly is still accepted.
bool PairingState::expired(Instant now) const noexcept { return now - created_at > CODE_LIFETIME; }

// A missing or unknown word gives Unstated. The word "tailnet" is not recognised either: that mode
// is set by begin_tailnet_pairing and cannot be requested in a confirm body.
PairingMode pairing_mode_of(std::span<const Value> elements) {
  const auto word = text_at(elements, 6);
  if (word == "qr") return PairingMode::Qr;
  if (word == "code") return PairingMode::Code;
  return PairingMode::Unstated;
}

bool is_relay_form(ByteView body, std::string_view host_device_id) {
  const auto items = corvane_proto::read_body(body);
  if (!items) return false;
  // A missing first element compares unequal to the id, so a body without one is not a relay form.
  return text_at(*items, 0) == host_device_id;
}

// The device id, key, name, platform, code and version are written in every payload. An optional
// field that has no value is left out entirely, not written as null.
corvane_core::json::Expected<std::string> qr_payload_json(const session_driver::HostIdentity& identity,
                                                          std::string_view code,
                            std::optional<std::string_view> lan_url, std::optional<std::string_view> relay_url,
                            std::optional<std::string_view> mac, std::optional<std::string_view> tailscale_url,
                            std::optional<std::string_view> tailscale_url_v6) {
  using corvane_core::json::Json;
  Json doc = Json::object();
  doc["c"] = code;
  doc["d"] = identity.device_id;
  doc["k"] = corvane_core::base64::encode(identity.noise_public_key);
  if (lan_url) doc["l"] = *lan_url;
  if (mac && !mac->empty()) doc["m"] = *mac;
  doc["n"] = identity.host_name;
  doc["p"] = identity.platform;
  if (relay_url) doc["r"] = *relay_url;
  // A URL whose host is not recognised as a Tailscale one is dropped without an error, and the
  // rest of the payload is still produced.
  if (tailscale_url && corvane_core::tailnet::url_host_is_tailscale(*tailscale_url)) doc["t"] = *tailscale_url;
  if (tailscale_url_v6 && corvane_core::tailnet::url_host_is_tailscale(*tailscale_url_v6)) {
    doc["t6"] = *tailscale_url_v6;
  }
  doc["v"] = 4;
  return corvane_core::json::dump_compact(doc);
}

// Reads a direct confirm without checking the code or touching the roster. The relay form, a
// missing client id and a bad key all give nullopt, while a missing name becomes empty text and a
// missing claim stays empty.
std::optional<session_driver::TailnetConfirm> peek_direct_confirm(ByteView body, std::string_view host_device_id) {
  const auto items = corvane_proto::read_body(body);
  if (!items) return std::nullopt;
  auto client_id = text_at(*items, 0);
  if (!client_id || *client_id == host_device_id) return std::nullopt;
  auto key = key_at(*items, 1);
  if (!key) return std::nullopt;
  return session_driver::TailnetConfirm{std::move(*client_id), text_at(*items, 5).value_or(""), std::move(*key),
                                        claim_at(*items, 7)};
}

ConfirmOutcome handle_pairing_confirm(ByteView body, const session_driver::HostIdentity& identity,
                                      std::optional<std::string_view> armed_code, bool hold_unknown_relay_clients,
                                      roster_store::RosterStore& roster) {
  const auto items = corvane_proto::read_body(body);
  if (!items) return refused("malformed payload");
  auto first = text_at(*items, 0);
  if (!first) return refused("direct confirm: missing client id");
  // The host's own id in first place marks the relay form; any other text there is taken as the
  // client's id.
  if (*first == identity.device_id) return relay_form(*items, hold_unknown_relay_clients, roster);

  auto key = key_at(*items, 1);
  if (!key) return refused("direct confirm: bad client key");
  const auto offered = text_at(*items, 2);
  if (!armed_code || !offered || !codes_match(*offered, *armed_code)) {
    // wrong_code is set only when a code was armed and the client sent a non-empty one. With
    // 123456 armed, an offer of 654321 sets it, while an empty offer, or any offer with no code
    // armed, is refused without it.
    return refused("pairing code mismatch or expired", armed_code && offered && !offered->empty());
  }
  std::string name = text_at(*items, 5).value_or("");
  const PairingMode mode = pairing_mode_of(*items);
  // The client is stored before the reply is built, so a client is not told it is paired when the
  // roster write failed.
  if (!store_client(roster, *first, *key, name, mode)) return refused("direct confirm: persist failed");
  Bytes reply = control::build_pairing_init_reply(identity.device_id, identity.host_name, identity.platform,
                                                  identity.noise_public_key);
  return ConfirmOutcome{
      ConfirmOutcome::PairedDirect{std::move(*first), std::move(*key), std::move(name), mode, std::move(reply)}};
}

// Accepts nothing by itself: a verified peer produces a hold with no token, and the roster is not
// involved until one of the approve functions runs.
ConfirmOutcome begin_tailnet_pairing(std::string_view client_id, std::string_view client_name, ByteView client_key,
                                     const tw::Eligibility& verification, const tw::SelfIdentity& self_identity) {
  if (client_key.size() != kKeyLen) return refused("tailnet confirm: bad client key");
  if (client_id.empty()) return refused("tailnet confirm: missing client id");
  const tw::TailnetPeer* peer = verification.peer();
  if (!peer) return refused(std::string(verification.reason_text()));
  // The card keeps the node id so that approval can check it is still the same peer. The last
  // field tells whether the peer belongs to a user other than this host's own.
  TailnetPeerCard card{peer->stable_id, peer->short_name(), peer->login_name, peer->user_id,
                       peer->user_id != self_identity.user_id};
  return ConfirmOutcome{ConfirmOutcome::Held{PendingRelayConfirm{std::string(client_id), std::string(client_name),
                                                                 Bytes(client_key.begin(), client_key.end()),
                                                                 std::nullopt, std::move(card), PairingMode::Tailnet}}};
}

std::optional<tw::TailnetRefusal> tailnet_auto_pair_verdict(const tw::VerifyAnswer& peer_lookup,
                                                            const tw::SelfIdentity& self_identity,
                                                            const std::optional<tw::PinnedIdentity>& pinned,
                                                            const std::optional<tw::TailnetClaim>& claim) {
  // A failed lookup and a lookup that found no eligible peer both end as a null pointer, and both
  // are answered with OtherLogin.
  const tw::TailnetPeer* peer = peer_lookup ? peer_lookup->peer() : nullptr;
  if (!peer) return tw::TailnetRefusal::OtherLogin;
  return tw::host_auto_pair_verdict(*peer, self_identity, pinned, claim);
}

// The shared last step for held confirms. It does not check the mode or the peer, so tailnet holds
// must pass through one of the two tailnet approvals first.
ConfirmOutcome approve_held_relay_pairing(const PendingRelayConfirm& held, roster_store::RosterStore& roster) {
  const bool token_saved = save_token(roster, held.agent_token);
  if (!store_client(roster, held.client_device_id, held.client_key, held.client_name, held.mode)) {
    return refused("relay confirm: persist failed");
  }
  return ConfirmOutcome{ConfirmOutcome::PairedRelay{held.client_device_id, held.client_key, held.client_name,
                                                    held.mode, token_saved, false}};
}

// Approves without relying on the earlier verdict: the peer comes from recheck and the auto-pair
// rules are run again on it. Any failed check returns before the roster is changed.
ConfirmOutcome approve_tailnet_auto_pair(const PendingRelayConfirm& held, const tw::SelfIdentity& self_identity,
                                         const std::optional<tw::PinnedIdentity>& pinned,
                                         const std::optional<tw::TailnetClaim>& claim,
                                         const tw::VerifyAnswer& recheck, roster_store::RosterStore& roster) {
  if (held.mode != PairingMode::Tailnet) return refused("tailnet approve: not a tailnet hold");
  // Must precede the node comparison below, which dereferences held.tailnet.
  if (!held.tailnet) return refused("tailnet approve: no peer on the hold");
  if (!recheck) return refused(std::string(recheck.error().reason_text()));
  const tw::TailnetPeer* peer = recheck->peer();
  if (!peer) return refused(std::string(recheck->reason_text()));
  // The same address may resolve to another node by the time of approval, so the fresh node id has
  // to equal the one recorded when the hold was made.
  if (peer->stable_id != held.tailnet->stable_node_id) return refused("tailnet approve: peer changed since the prompt");
  if (auto refusal = tw::host_auto_pair_verdict(*peer, self_identity, pinned, claim)) {
    return refused(std::string(tw::reason_text(*refusal)));
  }
  return approve_held_relay_pairing(held, roster);
}

// Differs from the auto-pair approval in not running the login and claim rules; it requires an
// eligible peer with an unchanged node id.
ConfirmOutcome approve_held_tailnet_pairing(const PendingRelayConfirm& held,
                                            const std::optional<tw::VerifyAnswer>& answer,
                                            roster_store::RosterStore& roster) {
  if (held.mode != PairingMode::Tailnet) return refused("tailnet approve: not a tailnet hold");
  if (!answer) return refused("tailscale daemon not detected");
  // The answer has two layers: an empty optional means there was no daemon to ask, while an error
  // inside it means the lookup was made and failed.
  if (!*answer) return refused(std::string(answer->error().reason_text()));
  const tw::TailnetPeer* peer = (*answer)->peer();
  if (!peer) return refused(std::string((*answer)->reason_text()));
  if (!held.tailnet) return refused("tailnet approve: no peer on the hold");
  if (peer->stable_id != held.tailnet->stable_node_id) return refused("tailnet approve: peer changed since the prompt");
  return approve_held_relay_pairing(held, roster);
}

}  // namespace corvane_host_core::pairing
