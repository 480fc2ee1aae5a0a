// One click on a "ready" row of the tailnet peers listing: the command
// connect_tailnet_peer (argument key "nodeStableId") turns a same-login
// device into a paired host with a direct tailnet endpoint, without a code.
// It re-reads everything from the chosen node id: this machine's own
// verification, the device's address, its discovery answer and the whois
// verdict on it. An already paired host only gets its tailnet endpoint
// recorded; otherwise a codeless pairing runs over a WebSocket to the
// host's tailnet address, both ends are checked again, and only then is the
// host stored with origin "tailnet".
//
// The outside operations go through TailnetConnectOps, so connect_core can
// be driven by a scripted table; the command passes LiveOps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/ip_address.h"
#include "corvane_core/json.h"
#include "corvane_viewer_core/io/tailnet_discovery.h"
#include "corvane_host_core/tailscale_whois.h"
#include "corvane_viewer_core/tailnet_pair.h"

namespace corvane_desktop::tailnet_connect_commands {

namespace tw = corvane_host_core::tailscale_whois;
namespace td = corvane_viewer_core::tailnet_discovery;
namespace tp = corvane_viewer_core::tailnet_pair;
using Json = corvane_core::json::Json;

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::tailnet_connect_commands";

// The texts the command fails with.
inline constexpr std::string_view E1 = "That device is no longer on your Tailscale account.";
inline constexpr std::string_view E2 =
    "Corvane did not answer on that device. It must be running, hosting, and verified with Tailscale.";
inline constexpr std::string_view E3 =
    "That device is not verified with the same Tailscale account, so it was not connected.";
inline constexpr std::string_view E4 =
    "The other device did not accept the connection. If it asked for approval, approve it there and try again.";
inline constexpr std::string_view E5 = "The device changed while connecting, so it was not paired. Try again.";
inline constexpr std::string_view VERIFY_FIRST = "Verify with Tailscale on this computer first (Settings).";

// This viewer as the pairing confirm names it.
struct ViewerSelf {
  std::string device_id;
  std::vector<std::uint8_t> public_key;
  std::string name;  // this computer's host name, "Corvane Desktop" when empty
};

// The name of a host name as the system gives its bytes: invalid UTF-8
// replaced; "Corvane Desktop" when empty.
std::string viewer_name(std::string_view host_name_bytes);

struct TailnetConnectTarget {
  std::string host_device_id;
  std::string endpoint;  // "ws://<tailscale IPv4>:<port>/ws"
  bool newly_paired = false;

  Json to_json() const;
  friend bool operator==(const TailnetConnectTarget&, const TailnetConnectTarget&) = default;
};

using StatusResult = std::expected<std::pair<tw::SelfIdentity, std::vector<tw::TailnetDevice>>, tw::WhoisError>;

// The outside operations, in slot order.
class TailnetConnectOps {
 public:
  virtual ~TailnetConnectOps() = default;
  virtual boost::asio::awaitable<StatusResult> status() = 0;
  virtual std::optional<tw::PinnedIdentity> pin() = 0;
  virtual boost::asio::awaitable<std::expected<td::DiscoveryAnswer, td::ProbeError>> probe(
      corvane_core::ip::Endpoint address) = 0;
  virtual boost::asio::awaitable<std::expected<tw::TailnetPeer, tw::WhoisError>> whois(
      corvane_core::ip::Endpoint address) = 0;
  virtual boost::asio::awaitable<std::expected<tp::PairingInit, tp::TailnetPairError>> pair(
      std::string url, std::vector<std::uint8_t> confirm) = 0;
};

// The local daemon (status_snapshot, whois), the stored pin, the discovery
// probe with 1.5 s and the codeless pairing exchange.
class LiveOps final : public TailnetConnectOps {
 public:
  boost::asio::awaitable<StatusResult> status() override;
  std::optional<tw::PinnedIdentity> pin() override;
  boost::asio::awaitable<std::expected<td::DiscoveryAnswer, td::ProbeError>> probe(
      corvane_core::ip::Endpoint address) override;
  boost::asio::awaitable<std::expected<tw::TailnetPeer, tw::WhoisError>> whois(
      corvane_core::ip::Endpoint address) override;
  boost::asio::awaitable<std::expected<tp::PairingInit, tp::TailnetPairError>> pair(
      std::string url, std::vector<std::uint8_t> confirm) override;
};

// This machine's identity, its same-login devices and the pin, when the pin
// names this machine as the daemon sees it now; else VERIFY_FIRST.
struct Verified {
  tw::SelfIdentity self;
  std::vector<tw::TailnetDevice> devices;
  tw::PinnedIdentity pin;
};
boost::asio::awaitable<std::expected<Verified, std::string>> verified_now(TailnetConnectOps& ops);

// "ws://a.b.c.d:port/ws".
std::string tailnet_url(const corvane_core::ip::Address& ipv4, std::uint16_t port);

// False for "android" and "ios" (ASCII case ignored); true for anything
// else, an empty text and none.
bool can_host(const std::optional<std::string>& os);

// The connect itself; the roster is read and written through the state
// store. The operations are awaited one after another.
boost::asio::awaitable<std::expected<TailnetConnectTarget, std::string>> connect_core(TailnetConnectOps& ops,
                                                                                      std::string node_stable_id,
                                                                                      ViewerSelf viewer);

// The command: the state directory from the application-data directory
// (when an application is installed), the client key pair and device id,
// then connect_core with LiveOps.
boost::asio::awaitable<std::expected<TailnetConnectTarget, std::string>> connect_tailnet_peer(
    std::string node_stable_id);

}  // namespace corvane_desktop::tailnet_connect_commands
