// The executor's actions around pairing: the direct paths a viewer is told,
// re-registering with the relay, a finished pairing and its card, a confirm
// held for the operator and the paired-client rows.
#include <limits>

#include "corvane_core/base64.h"
#include "corvane_core/clock.h"
#include "corvane_core/counting.h"
#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

using corvane_core::counting::saturating_add;

namespace {

namespace logging = corvane_core::logging;
namespace st = corvane_core::storage;
namespace pairing = corvane_host_core::pairing;

// The modes for which no SAS is put before the operator. on_paired leaves the status card alone
// for them and hold_pairing_confirm logs shows_sas as false.
bool pins_by_other_means(pairing::PairingMode mode) {
  return mode == pairing::PairingMode::Qr || mode == pairing::PairingMode::Tailnet;
}

}  // namespace

// Decides whether there is anything new to tell the viewer, without touching any state. With
// Tailscale on but no address known it returns nothing, so a missing address is not announced as
// "no paths". With Tailscale off the paths stay empty, and that empty set is itself news: if the
// last message held a URL, the two differ and the empty one is returned.
std::optional<corvane_proto::HostDirectPaths> direct_paths_announcement(
    bool tailscale_direct, std::optional<std::string> tailnet_v4_url,
    const std::optional<corvane_proto::HostDirectPaths>& last_sent) {
  corvane_proto::HostDirectPaths paths;
  if (tailscale_direct) {
    if (!tailnet_v4_url) return std::nullopt;
    paths.tailnet_v4_url = std::move(tailnet_v4_url);
  }
  // An unset last_sent is unequal to any value, so the first announcement goes out even when it
  // has no URL in it.
  if (last_sent == paths) return std::nullopt;
  return paths;
}

void send_host_direct_paths(LoopState& s) {
  const bool tailscale_direct = st::load_tailscale_direct_enabled();
  std::optional<std::string> v4;
  // Looked up only while the setting is on and a network reader exists. Without the reader v4
  // stays unset, and the function above then returns nothing.
  if (tailscale_direct && s.network) v4 = transport::lan::advertised_tailscale_urls(*s.network, s.lan_port).ipv4;
  const auto* last = s.driver->session_direct_paths();
  auto announced = direct_paths_announcement(tailscale_direct, std::move(v4), last ? *last : std::nullopt);
  if (!announced) return;
  // Kept as a named value because the log line after the send still reads it.
  const corvane_proto::HostDirectPaths paths = std::move(*announced);
  auto sealed = s.driver->build_host_direct_paths_send(paths);
  if (!sealed) {
    logging::debug(LOG_TARGET, "[CV-HOST] direct-paths not sealed (no streaming capable viewer)");
    return;
  }
  (void)route_frame(s, sealed->route, std::move(sealed->frame));
  logging::info(LOG_TARGET, "[CV-HOST] direct-paths sent (0x5F)",
                {{"v4", paths.tailnet_v4_url.has_value()},
                 {"v6", paths.tailnet_v6_url.has_value()},
                 {"empty", !paths.tailnet_v4_url && !paths.tailnet_v6_url}});
}

void reregister_with_roster(LoopState& s) {
  logging::info(LOG_TARGET, "agent JWT saved — re-registering + reconciling roster");
  s.relay->reregister();
  push_paired_client_roster(*s.relay);
}

// Logs the finished pairing and, for modes that show a SAS, publishes the card. A missing record,
// an empty host key or a client key that is not valid base64 all end in the same early return,
// with last_pairing left as it was.
void on_paired(LoopState& s, const sd::Action::Paired& paired) {
  const std::string_view path = paired.via_relay ? "relay" : "direct";
  const std::string_view mode_name = pairing::pairing_mode_name(paired.mode);
  // The client's stored record: its active one when there are several.
  std::optional<st::PairedClient> record;
  for (auto& client : st::load_paired_clients()) {
    if (client.user_id != paired.client_device_id) continue;
    // Read before the move below, which empties client.
    const bool active = client.status == "active";
    // The first match is taken and gives way only to an active one. With rows inactive, active,
    // active for the same device, the second row is kept: the third no longer finds an inactive
    // record to replace.
    if (!record || (active && record->status != "active")) record = std::move(client);
  }
  // The host key is the identity this runtime runs with.
  const auto& host_key = s.identity.noise_public_key;
  std::optional<std::string> sas;
  if (record && !host_key.empty()) {
    if (auto client_key = corvane_core::base64::decode(record->public_key)) {
      sas = corvane_core::crypto::pairing_sas(host_key, *client_key);
    }
  }
  // Past this check record is set as well, because sas is only computed from a record. The card
  // below can therefore read record->name without a test of its own.
  if (!sas) {
    logging::info(LOG_TARGET, "paired (no SAS: client key unreadable)",
                  {{"client_device_id", paired.client_device_id}, {"path", path}, {"mode", mode_name}});
    return;
  }
  // A repair is logged as "repair" whatever its mode, but the check after it still goes by
  // paired.mode.
  logging::info(LOG_TARGET, "[CV-HOST] paired — host-side SAS",
                {{"client_device_id", paired.client_device_id},
                 {"sas", *sas},
                 {"path", path},
                 {"mode", paired.repair ? std::string_view("repair") : mode_name}});
  if (pins_by_other_means(paired.mode)) {
    logging::info(LOG_TARGET, "[CV-HOST] QR pairing — SAS card suppressed (client pinned the host key from the QR)",
                  {{"client_device_id", paired.client_device_id}, {"path", path}});
    return;
  }
  // The SAS is moved out here, so it has to stay behind the log line that prints it.
  LastPairing card{paired.client_device_id, record->name, std::move(*sas), corvane_core::clock::unix_now_secs()};
  status()->last_pairing = std::move(card);
}

// Parks an unknown client's confirm in the status until the operator answers. The SAS comes from
// the key carried by the request, not from a stored record as in on_paired. If a code round is
// open, the hold also ends it.
void hold_pairing_confirm(LoopState& s, const sd::Action::HoldPairingConfirm& held) {
  const auto& host_key = s.identity.noise_public_key;
  if (host_key.empty()) {
    logging::warn(LOG_TARGET, "held pairing confirm: host key unreadable — discarded",
                  {{"client_device_id", held.client_device_id}});
    return;
  }
  std::string sas = corvane_core::crypto::pairing_sas(host_key, held.client_key);
  const bool shows_sas = !pins_by_other_means(held.mode);
  // The request lapses five minutes from now: at 1000 it gets 1300. The saturating sum stops at
  // the largest value, where a wrapped one would lie in the past.
  const std::uint64_t expires_at = saturating_add(corvane_core::clock::unix_now_secs(), 300);
  logging::info(LOG_TARGET, "[CV-HOST] unknown client's pairing confirm HELD for the operator",
                {{"client_device_id", held.client_device_id},
                 {"sas", sas},
                 {"mode", pairing::pairing_mode_name(held.mode)},
                 {"shows_sas", shows_sas}});
  // Built before the status is taken, and after the log line, since sas is moved into it.
  auto record =
      pending_pairing_for_hold(held.client_device_id, held.client_name, std::move(sas), expires_at, held.mode, held.tailnet);
  {
    // One guard covers both writes, so the new request and the withdrawal of the code appear in
    // the status together.
    auto guard = status();
    guard->pending_pairing = std::move(record);
    // The relay spends a code on the confirm it forwards: the round has
    // ended whatever the operator answers, so the panel stops offering it
    // and no later confirm pairs with it. A new code pairs the next device.
    if (held.mode == corvane_host_core::pairing::PairingMode::Code && s.pairing_round) guard->pairing.reset();
  }
  // The same test as under the guard, which is why pairing_round may be reset only here, after
  // both have read it. Holds in other modes leave an open round armed.
  if (held.mode == corvane_host_core::pairing::PairingMode::Code && s.pairing_round) {
    s.pairing_round.reset();
    s.driver->disarm_pairing();
    logging::info(LOG_TARGET, "[CV-HOST] pairing code spent by the held request — a new code pairs the next device",
                  {{"client_device_id", held.client_device_id}});
  }
}

// Only logs. No answer is sent and no state is changed here.
void drop_unresolved_tailnet_request(const sd::Action::TailnetVerifyRequest& request) {
  logging::error(LOG_TARGET,
                 "[CV-HOST] a tailnet verification request reached apply_actions unresolved — the pairing falls "
                 "through to the code ceremony",
                 {{"client_device_id", request.confirm.client_device_id}});
}

void roster_changed() { refresh_paired_clients_view(); }

void rearm_pairing(LoopState& s, Instant now) {
  // The tailnet URL may go into the payload: this build allows it.
  auto armed = arm_pairing(*s.driver, s.identity, s.lan_url, true, s.lan_port, s.relay_url, *s.relay, *s.platform, now);
  if (!armed) {
    logging::error(LOG_TARGET, "pairing re-arm failed", {{"error", armed.error()}});
    return;
  }
  // Reached only when arming succeeded. After a failure pairing_round keeps whatever it held
  // before.
  s.pairing_round = std::move(*armed);
}

}  // namespace corvane_host_runtime::host_runtime
