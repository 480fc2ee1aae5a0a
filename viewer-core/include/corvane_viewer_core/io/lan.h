// The viewer's direct WebSocket client (LAN and Tailscale URLs of the form
// "ws://host:port/ws") and the direct probe the path planner races.
//
// LanClient runs one task per connection on a strand of the executor it is
// given. It reports on the inbound plane (io/transport.h): a LanFrame for every
// binary message, and one LanClosed with the cause as its last item. It sends
// no "connected" item: the first frame is the first sign of life. Dropping
// the handle aborts the task at once: the socket is closed without a close
// frame and nothing more reaches the plane.
//
// The probe only checks that a URL answers a WebSocket upgrade: it reads no
// message and closes the connection in the background, so many probes can
// run at once and finish while their closes are still under way.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_viewer_core/io/transport.h"
#include "corvane_viewer_core/transport/probe_outcome.h"

namespace corvane_viewer_core::transport::lan {

// The connect timeout of LanClient::connect.
inline constexpr std::chrono::seconds DEFAULT_CONNECT_TIMEOUT{5};
// How long the probe's background close waits for the closing handshake.
inline constexpr std::chrono::milliseconds PROBE_CLOSE_GRACE{500};

class LanClient {
 public:
  // connect_with_timeout with 5 s.
  static LanClient connect(boost::asio::any_io_executor executor, std::string url, PlaneSender plane);
  // Starts the connection task and returns at once. Opening (resolve, TCP,
  // TLS for wss://, upgrade) is bounded by `timeout` as a whole.
  static LanClient connect_with_timeout(boost::asio::any_io_executor executor, std::string url, PlaneSender plane,
                                        std::chrono::steady_clock::duration timeout);

  LanClient(LanClient&&) noexcept = default;
  LanClient& operator=(LanClient&& other) noexcept;
  LanClient(const LanClient&) = delete;
  LanClient& operator=(const LanClient&) = delete;
  ~LanClient();

  // Queues one frame; never blocks, never fails. Once the task has ended the
  // frame is discarded.
  void send(Bytes frame);
  // The queue send() feeds, for a sender apart from the client: a send
  // fails once the task has ended. It does not keep the task alive.
  corvane_core::channel::Sender<Bytes> outbound_queue() const { return outbound_; }

  struct Task;

 private:
  LanClient(std::shared_ptr<Task> task, corvane_core::channel::Sender<Bytes> outbound)
      : task_(std::move(task)), outbound_(std::move(outbound)) {}
  void abort() noexcept;

  std::shared_ptr<Task> task_;
  corvane_core::channel::Sender<Bytes> outbound_;
};

// Opens a WebSocket to `url` (library default limits) within `timeout`:
// Reachable at once when the upgrade succeeded, else Failed (logged "[CV-VIEW]
// direct probe failed" with url and error) or TimedOut (logged "[CV-VIEW]
// direct probe timed out" with url and timeout_ms). Runs on the calling
// coroutine's executor and honours its cancellation (the race cancels the
// probes it no longer needs); a cancelled probe logs nothing.
boost::asio::awaitable<ProbeOutcome> probe_lan_endpoint(std::string url, std::chrono::nanoseconds timeout);

}  // namespace corvane_viewer_core::transport::lan
