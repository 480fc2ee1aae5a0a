// The UI command get_tailnet_peers: the other devices signed in to the same
// Tailscale login as this machine, each with whether a one-click connection
// can be offered. One status request, one discovery probe per eligible
// device (all at once, 1.5 s each), rows in the device list's order. It
// never fails: every problem is folded into the answer's `status` word.
// Nothing is logged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/json.h"
#include "corvane_viewer_core/io/tailnet_discovery.h"
#include "corvane_host_core/tailscale_whois.h"

namespace corvane_desktop::tailnet_peers_commands {

namespace tw = corvane_host_core::tailscale_whois;
namespace td = corvane_viewer_core::tailnet_discovery;
using Json = corvane_core::json::Json;

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::tailnet_peers_commands";

using ProbeResult = std::expected<td::DiscoveryAnswer, td::ProbeError>;

struct TailnetPeerView {
  std::string node_stable_id;
  std::string name;
  std::optional<std::string> os;
  std::optional<bool> online;
  std::string corvane;  // "ready", "not-found", "offline", "verify-here", "not-a-host"
  std::optional<std::string> host_device_id;

  // One row: not a host by its OS; else offline when the daemon says so;
  // else ready (probe answered), not-found (verified here, no answer) or
  // verify-here. The answer's `d` is kept whenever the probe answered.
  static TailnetPeerView classified(tw::TailnetDevice device, bool verified_here,
                                    const std::optional<ProbeResult>& probe);
  Json to_json() const;
  friend bool operator==(const TailnetPeerView&, const TailnetPeerView&) = default;
};

struct TailnetPeers {
  std::string status;  // "ok" or the daemon's failure word
  std::vector<TailnetPeerView> peers;
  Json to_json() const;
};

boost::asio::awaitable<TailnetPeers> get_tailnet_peers();

}  // namespace corvane_desktop::tailnet_peers_commands
