/*
 * Lists the tailnet devices of the same user and says for each whether it can be connected to. One
 * Tailscale status answer supplies both this computer's identity and the devices; suitable devices
 * are then probed at the same time, and each result is combined with its device into a row.
 * Failures before the probes give an empty list with a status word, while a failed probe affects
 * only its own row.
 */
#include "corvane_desktop/tailnet_peers_commands.h"

#include <boost/asio/this_coro.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_desktop/tailnet_connect_commands.h"
#include "corvane_desktop/tailnet_pairing_commands.h"
#include "corvane_viewer_core/io/tailnet_discovery.h"
#include "corvane_host_core/io/tailscale_whois.h"

namespace corvane_desktop::tailnet_peers_commands {

namespace net = boost::asio;
namespace rt = corvane_core::runtime;

// The tests run from the most lasting reason to the least: a phone that is offline reads
// "not-a-host", not "offline". A missing verification comes before the probe result, because
// without it no probe was made.
TailnetPeerView TailnetPeerView::classified(tw::TailnetDevice device, bool verified_here,
                                            const std::optional<ProbeResult>& probe) {
  TailnetPeerView row;
  // Two layers have to hold a value: the outer one is empty when no probe ran, the inner one holds
  // an error when the probe failed.
  const bool answered = probe && probe->has_value();
  // online may be unknown, and an empty optional differs from false, so only a device reported
  // offline is excluded here.
  const bool maybe_online = device.online != false;
  if (!tailnet_connect_commands::can_host(device.os)) {
    row.corvane = "not-a-host";
  } else if (!maybe_online) {
    row.corvane = "offline";
  } else if (!verified_here) {
    row.corvane = "verify-here";
  } else {
    // "not-found" covers a failed probe as well as a device without an IPv4 address, which is not
    // probed.
    row.corvane = answered ? "ready" : "not-found";
  }
  if (answered) row.host_device_id = (*probe)->d;
  row.node_stable_id = std::move(device.stable_id);
  row.name = std::move(device.name);
  row.os = std::move(device.os);
  row.online = device.online;
  return row;
}

Json TailnetPeerView::to_json() const {
  Json out = Json::object();
  out["node_stable_id"] = node_stable_id;
  out["name"] = name;
  out["os"] = corvane_core::json::optional_text(os);
  // Keeps three states apart: true, false, and null for unknown.
  out["online"] = online ? Json(*online) : Json(nullptr);
  out["corvane"] = corvane;
  out["host_device_id"] = corvane_core::json::optional_text(host_device_id);
  return out;
}

Json TailnetPeers::to_json() const {
  Json rows = Json::array();
  for (const auto& p : peers) rows.push_back(p.to_json());
  Json out = Json::object();
  out["status"] = status;
  out["peers"] = std::move(rows);
  return out;
}

namespace {

// Uses the same status words as the verification view, so a given failure reads alike in both.
TailnetPeers failed(const tw::WhoisError& error) {
  return TailnetPeers{std::string(tailnet_pairing_commands::failure_status(error)), {}};
}

net::awaitable<std::optional<ProbeResult>> probe_device(corvane_core::ip::Address ipv4) {
  const corvane_core::ip::Endpoint discovery{ipv4, td::DISCOVERY_PORT};
  co_return co_await td::probe(discovery, td::PROBE_TIMEOUT);
}

}  // namespace

// Each step needs the one before it, and the first failure ends the command. Identity and peers
// are parsed from the same body, so they describe the same moment.
net::awaitable<TailnetPeers> get_tailnet_peers() {
  const auto token = tw::discover_local_api();
  if (!token) co_return failed(token.error());
  tw::LocalApiRequest status{tw::LocalApiRequest::Status{}};
  const auto body = co_await tw::local_api_get(std::move(status), *token);
  if (!body) co_return failed(body.error());
  const auto self = tw::parse_self_identity(*body);
  if (!self) co_return failed(self.error());
  auto devices = tw::parse_same_user_peers(*body);
  if (!devices) co_return failed(devices.error());
  // Whether the stored verification holds for this identity; if not, no device is contacted.
  const bool verified_here = tw::verified_as(*self).has_value();

  // One task per device, all running at once on this command's executor;
  // those that do not probe end at once with no result.
  const auto ex = co_await net::this_coro::executor;
  std::vector<rt::TaskHandle<std::optional<ProbeResult>>> tasks;
  tasks.reserve(devices->size());
  for (const auto& device : *devices) {
    const bool probes = verified_here && device.ipv4 && device.online != false &&
                        tailnet_connect_commands::can_host(device.os);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine. Captures would live in the lambda object, which is gone when this round of the
    // loop ends while the task still runs.
    auto body_of = [](bool run, corvane_core::ip::Address ipv4) -> net::awaitable<std::optional<ProbeResult>> {
      if (!run) co_return std::nullopt;
      co_return co_await probe_device(ipv4);
    };
    // The empty address only fills the parameter: without an IPv4 address, probes is false and the
    // task ends before using it.
    tasks.push_back(rt::spawn(ex, LOG_TARGET, "tailnet peer probe",
                              body_of(probes, device.ipv4.value_or(corvane_core::ip::Address{}))));
  }
  TailnetPeers answer{"ok", {}};
  answer.peers.reserve(devices->size());
  for (std::size_t i = 0; i < devices->size(); ++i) {
    // Joined by index, so task i meets device i and the rows keep the order of the list. As the
    // probes run together, the wait follows the slowest one and not their sum.
    auto end = co_await tasks[i].join();
    std::optional<ProbeResult> result;
    // A task that did not return normally counts as no answer, so one failure does not cost the
    // whole list.
    if (end.returned() && end.value) result = std::move(*end.value);
    answer.peers.push_back(TailnetPeerView::classified(std::move((*devices)[i]), verified_here, result));
  }
  co_return answer;
}

}  // namespace corvane_desktop::tailnet_peers_commands
