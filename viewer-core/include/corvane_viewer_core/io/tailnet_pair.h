// The viewer's end of a codeless pairing over the tailnet: one LAN-style
// WebSocket connection to the host's tailnet URL, the pairing confirm sent,
// and the host's MSG_PAIRING_INIT awaited.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_viewer_core/tailnet_pair.h"

namespace corvane_viewer_core::tailnet_pair {

// How long the host may take to answer (it may hold the pairing for its
// operator).
inline constexpr std::chrono::seconds PAIR_ANSWER_DEADLINE{60};

// Connects a LanClient to `url` (its own connect time-out applies) over a
// plane of 1024 items, queues `confirm` and waits for the host's answer
// until `deadline` has passed: the offer (read_pairing_answer), Unreadable,
// Closed for a close or the plane's end, NoAnswer at the deadline. Other
// frames are ignored. The client is aborted whatever the outcome. Runs on
// the calling coroutine's executor.
boost::asio::awaitable<std::expected<PairingInit, TailnetPairError>> pair_codeless(
    std::string url, std::vector<std::uint8_t> confirm,
    std::chrono::steady_clock::duration deadline = PAIR_ANSWER_DEADLINE);

}  // namespace corvane_viewer_core::tailnet_pair
