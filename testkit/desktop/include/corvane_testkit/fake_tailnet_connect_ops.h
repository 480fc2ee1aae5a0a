// TailnetConnectOps from a script, for the one-click connect's tests: each
// operation answers the oldest scripted value of its queue (the last one
// keeps being given) and every call is recorded in order, with what it was
// given.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "corvane_desktop/tailnet_connect_commands.h"

namespace corvane_testkit {

class FakeTailnetConnectOps final : public corvane_desktop::tailnet_connect_commands::TailnetConnectOps {
 public:
  using StatusResult = corvane_desktop::tailnet_connect_commands::StatusResult;
  using ProbeResult = std::expected<corvane_viewer_core::tailnet_discovery::DiscoveryAnswer,
                                    corvane_viewer_core::tailnet_discovery::ProbeError>;
  using WhoisResult = std::expected<corvane_host_core::tailscale_whois::TailnetPeer,
                                    corvane_host_core::tailscale_whois::WhoisError>;
  using PairResult = std::expected<corvane_viewer_core::tailnet_pair::PairingInit,
                                   corvane_viewer_core::tailnet_pair::TailnetPairError>;
  using PinResult = std::optional<corvane_host_core::tailscale_whois::PinnedIdentity>;

  boost::asio::awaitable<StatusResult> status() override;
  PinResult pin() override;
  boost::asio::awaitable<ProbeResult> probe(corvane_core::ip::Endpoint address) override;
  boost::asio::awaitable<WhoisResult> whois(corvane_core::ip::Endpoint address) override;
  boost::asio::awaitable<PairResult> pair(std::string url, std::vector<std::uint8_t> confirm) override;

  std::deque<StatusResult> statuses;
  std::deque<PinResult> pins;
  std::deque<ProbeResult> probes;
  std::deque<WhoisResult> whoises;
  std::deque<PairResult> pairs;

  // "status", "pin", "probe <addr>:<port>", "whois <addr>:<port>", "pair <url>".
  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> confirms;  // what pair was given
};

}  // namespace corvane_testkit
