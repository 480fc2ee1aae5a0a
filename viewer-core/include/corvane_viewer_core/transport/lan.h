// The viewer's direct WebSocket client (LAN and Tailscale URLs of the form
// "ws://host:port/ws") and the direct probe the path planner races.
//
// The probe only checks that a URL answers a WebSocket upgrade: it reads no
// message and closes the connection in the background, so many probes can
// run at once and finish while their closes are still under way.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane_viewer_core/transport.h"
#include "corvane_viewer_core/transport/probe_outcome.h"

namespace corvane_viewer_core::transport::lan {

// The connect timeout of LanClient::connect.
inline constexpr std::chrono::seconds DEFAULT_CONNECT_TIMEOUT{5};
// How long the probe's background close waits for the closing handshake.
inline constexpr std::chrono::milliseconds PROBE_CLOSE_GRACE{500};

// Opens a WebSocket to `url` (library default limits) within `timeout`:
// Reachable at once when the upgrade succeeded, else Failed (logged "[CV-VIEW]
// direct probe failed" with url and error) or TimedOut (logged "[CV-VIEW]
// direct probe timed out" with url and timeout_ms). Runs on the calling
// coroutine's executor and honours its cancellation (the race cancels the
// probes it no longer needs); a cancelled probe logs nothing.
boost::asio::awaitable<ProbeOutcome> probe_lan_endpoint(std::string url, std::chrono::nanoseconds timeout);

}  // namespace corvane_viewer_core::transport::lan
