/*
 * Connects this computer, as a viewer, to one device of the tailnet and pairs with it first when
 * it is not yet known. connect_tailnet_peer gathers the local keys, device id and name, and
 * connect_core does the work through TailnetConnectOps. It checks the local identity, asks the
 * device's discovery port, checks who owns the address, and only then pairs. Because pairing takes
 * time, identity and owner are checked again before the host is stored. The result carries the
 * host's device id, its endpoint and whether the pairing is new.
 */
#include "corvane_desktop/tailnet_connect_commands.h"

#include <unistd.h>

#include <array>
#include <filesystem>

#include "corvane_core/base64.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"
#include "corvane_desktop/app.h"
#include "corvane_viewer_core/io/tailnet_discovery.h"
#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/io/tailnet_pair.h"

namespace corvane_desktop::tailnet_connect_commands {

namespace net = boost::asio;
namespace storage = corvane_core::storage;

namespace {

// Copies the text into an owned error that converts to whichever expected type the calling
// coroutine returns.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The host's IPv4 tailnet URL, recorded where it can be; a failure is
// ignored.
void record_tailnet_url(const std::string& host_id, const std::string& endpoint) {
  (void)storage::set_paired_host_tailscale_url(host_id, storage::TailnetFamily::V4, endpoint);
}

}  // namespace

// The host name arrives as raw bytes, so invalid UTF-8 is replaced rather than refused; an empty
// name gets a fixed one.
std::string viewer_name(std::string_view host_name_bytes) {
  std::string name = corvane_core::text::to_utf8_lossy(host_name_bytes);
  if (name.empty()) return "Corvane Desktop";
  return name;
}

Json TailnetConnectTarget::to_json() const {
  Json out = Json::object();
  out["host_device_id"] = host_device_id;
  out["endpoint"] = endpoint;
  out["newly_paired"] = newly_paired;
  return out;
}

net::awaitable<StatusResult> LiveOps::status() { co_return co_await tw::status_snapshot(); }

std::optional<tw::PinnedIdentity> LiveOps::pin() { return tw::pinned_identity(); }

net::awaitable<std::expected<td::DiscoveryAnswer, td::ProbeError>> LiveOps::probe(corvane_core::ip::Endpoint address) {
  co_return co_await td::probe(address, td::PROBE_TIMEOUT);
}

net::awaitable<std::expected<tw::TailnetPeer, tw::WhoisError>> LiveOps::whois(corvane_core::ip::Endpoint address) {
  co_return co_await tw::whois(address);
}

net::awaitable<std::expected<tp::PairingInit, tp::TailnetPairError>> LiveOps::pair(std::string url,
                                                                                   std::vector<std::uint8_t> confirm) {
  co_return co_await tp::pair_codeless(std::move(url), std::move(confirm));
}

// Succeeds only if the live identity can be read and the stored pin matches it; both failures give
// the same text, asking for verification first. The devices, identity and pin returned belong
// together. ops is held by reference and must outlive the await.
net::awaitable<std::expected<Verified, std::string>> verified_now(TailnetConnectOps& ops) {
  auto status = co_await ops.status();
  if (!status) co_return fail(VERIFY_FIRST);
  // The match reads status->first, so it has to come before the moves below.
  auto pin = tw::pin_matching(ops.pin(), status->first);
  if (!pin) co_return fail(VERIFY_FIRST);
  co_return Verified{std::move(status->first), std::move(status->second), std::move(*pin)};
}

// With port 9000 the result ends in ":9000/ws". The address is inserted without brackets, so it
// must be IPv4.
std::string tailnet_url(const corvane_core::ip::Address& ipv4, std::uint16_t port) {
  return "ws://" + ipv4.to_string() + ":" + std::to_string(port) + "/ws";
}

// An unknown system counts as able to host, so a device is not ruled out for lack of data. Case is
// ignored: "iOS" becomes "ios" and is refused.
bool can_host(const std::optional<std::string>& os) {
  if (!os) return true;
  const std::string lower = corvane_core::text::lower_ascii(*os);
  return lower != "android" && lower != "ios";
}

// Runs the whole connection for one stable node id. Nothing is written to storage until the checks
// before it have passed, and the texts E1 to E5 tell the caller how far it got.
net::awaitable<std::expected<TailnetConnectTarget, std::string>> connect_core(TailnetConnectOps& ops,
                                                                              std::string node_stable_id,
                                                                              ViewerSelf viewer) {
  namespace logging = corvane_core::logging;
  auto verified = co_await verified_now(ops);
  if (!verified) co_return std::unexpected(verified.error());
  const tw::TailnetDevice* found = tw::find_device(verified->devices, node_stable_id);
  if (found == nullptr) co_return fail(E1);
  // find_device returns a pointer into the device list; the copy lets the later steps use the
  // address and name without relying on that list.
  const tw::TailnetDevice device = *found;
  if (!device.ipv4) co_return fail(E2);

  // The discovery port is fixed, while the port the host serves on comes from the answer, so the
  // probe has to come before the whois and the URL.
  const corvane_core::ip::Endpoint discovery{*device.ipv4, td::DISCOVERY_PORT};
  const auto answer = co_await ops.probe(discovery);
  if (!answer) co_return fail(E2);
  const corvane_core::ip::Endpoint host_address{*device.ipv4, answer->port};
  const auto first = co_await ops.whois(host_address);
  if (!first) co_return fail(E3);
  // The verdict holds a value when the peer is refused and is empty when it may be used. The exact
  // reason goes to the log; the caller gets the general E3.
  if (const auto refusal = tw::viewer_auto_connect_verdict(*first, node_stable_id, verified->self, verified->pin)) {
    logging::info(LOG_TARGET, "[CV-VIEW] tailnet connect refused before pairing", {{"why", tw::reason_text(*refusal)}});
    co_return fail(E3);
  }
  const std::string endpoint = tailnet_url(*device.ipv4, answer->port);

  // Already paired: only the endpoint is recorded.
  for (const auto& host : storage::load_paired_hosts()) {
    // Only an active entry skips pairing; a host stored with another status goes through it again.
    if (host.user_id == answer->d && host.status == "active") {
      record_tailnet_url(answer->d, endpoint);
      co_return TailnetConnectTarget{answer->d, endpoint, false};
    }
  }

  // The confirmation carries this viewer's id, key and name together with the pinned node id and
  // login, so it speaks for the identity just checked.
  auto confirm = corvane_viewer_core::control::build_tailnet_pairing_confirm(
      viewer.device_id, viewer.public_key, viewer.name, verified->pin.node_stable_id, verified->pin.login_name);
  const auto init = co_await ops.pair(endpoint, std::move(confirm));
  if (!init) {
    logging::info(LOG_TARGET, "[CV-VIEW] tailnet pairing got no MSG_PAIRING_INIT",
                  {{"error", tp::display_text(init.error())}});
    co_return fail(E4);
  }
  // The host must give the same device id that it gave to the probe, a key of exactly 32 bytes,
  // and an id other than this viewer's own, which would mean pairing with itself.
  if (init->host_device_id != answer->d || init->host_public_key.size() != 32 ||
      init->host_device_id == viewer.device_id) {
    co_return fail(E5);
  }

  // The login or the pin may have changed while pairing was awaited, so both are read afresh
  // instead of reusing the first result.
  auto again = co_await verified_now(ops);
  if (!again) co_return std::unexpected(again.error());
  const auto second = co_await ops.whois(host_address);
  if (!second) co_return fail(E5);
  // The address must still belong to the same node as before pairing, and the verdict is repeated
  // with the new identity and pin. Without this, a key could be stored for a peer that is no
  // longer the one checked.
  if (second->stable_id != first->stable_id ||
      tw::viewer_auto_connect_verdict(*second, node_stable_id, again->self, again->pin)) {
    logging::warn(LOG_TARGET,
                  "[CV-VIEW] tailnet pairing: the peer changed between the pairing and the persist — nothing pinned");
    co_return fail(E5);
  }

  const std::string key = corvane_core::base64::encode(init->host_public_key);
  // A host that sends no name is listed under its tailnet device name.
  const std::string name = init->host_name.empty() ? device.name : init->host_name;
  if (auto stored = storage::add_paired_host_with_origin(init->host_device_id, key, name, storage::PairingOrigin::Tailnet);
      !stored) {
    co_return std::unexpected("failed to store paired host: " + stored.error().to_string());
  }
  // Recorded after the host is stored, since the URL is attached to that paired host. Its failure
  // does not undo the pairing.
  record_tailnet_url(init->host_device_id, endpoint);
  logging::info(LOG_TARGET, "[CV-VIEW] paired over Tailscale (both ends verified, same login)",
                {{"host", init->host_device_id}});
  co_return TailnetConnectTarget{init->host_device_id, endpoint, true};
}

net::awaitable<std::expected<TailnetConnectTarget, std::string>> connect_tailnet_peer(std::string node_stable_id) {
  if (const auto app = app::current()) {
    (void)app->app_data_dir();  // created when it can be; a failure is not this command's
    // Set before the device id is read and the host is stored, so that storage works in the
    // application's folder.
    storage::set_state_dir(app->app_data_path());
  }
  const auto keys = corvane_core::crypto::load_or_generate_client_keypair();
  if (!keys) co_return std::unexpected("client keypair: " + keys.error().to_string());
  const auto device_id = storage::get_or_create_client_device_id();
  if (!device_id) co_return std::unexpected("client device id: " + device_id.error().to_string());
  // gethostname may fill at most 255 of the 256 bytes, so the last stays zero and ends the text
  // even when a long name is cut. On failure the name is empty and viewer_name supplies the fixed
  // one.
  std::array<char, 256> host{};
  const std::string_view host_name =
      ::gethostname(host.data(), host.size() - 1) == 0 ? std::string_view(host.data()) : std::string_view();
  ViewerSelf viewer{*device_id, std::vector<std::uint8_t>(keys->public_key.begin(), keys->public_key.end()),
                    viewer_name(host_name)};
  // connect_core keeps a reference to ops; it stays valid because this coroutine holds the object
  // until the await is done.
  LiveOps ops;
  co_return co_await connect_core(ops, std::move(node_stable_id), std::move(viewer));
}

}  // namespace corvane_desktop::tailnet_connect_commands
