// The viewer's end of the tailnet discovery line protocol
// (corvane_proto/tailnet_discovery.h): the probe a viewer sends to a peer's
// Tailscale address. The responder is the host core's.
#pragma once

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/ip_address.h"
#include "corvane_proto/tailnet_discovery.h"

namespace corvane_viewer_core::tailnet_discovery {

using namespace corvane_proto::tailnet_discovery;

// Connects to `address`, sends the request line, reads at most 512 bytes up
// to the first line feed (or the close) and validates the line, all within
// `timeout`. Unreachable when the connection cannot be opened; NoAnswer for
// everything after that and for the time-out. Runs in the calling
// coroutine.
boost::asio::awaitable<std::expected<DiscoveryAnswer, ProbeError>> probe(corvane_core::ip::Endpoint address,
                                                                         std::chrono::milliseconds timeout);

}  // namespace corvane_viewer_core::tailnet_discovery
