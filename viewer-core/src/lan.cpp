/*
 * Tests whether a WebSocket URL can be reached by opening a connection within a timeout, and turns
 * the result into a ProbeOutcome. Failures and timeouts are logged; a connection that opened is
 * closed in the background.
 */
#include "corvane_viewer_core/transport/lan.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_core/logging.h"
#include "ws_conn.h"

namespace corvane_viewer_core::transport::lan {

namespace logging = corvane_core::logging;
using detail::OpenOutcome;
using detail::WsConn;
using detail::WsProfile;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::transport::lan";

std::uint64_t millis(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

boost::asio::awaitable<ProbeOutcome> probe_lan_endpoint(std::string url, std::chrono::nanoseconds timeout) {
  namespace net = boost::asio;
  // A WsConn must be called from its own strand, so open is spawned there while this coroutine
  // waits on the caller's executor.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto conn = std::make_shared<WsConn>(strand);
  const auto outcome = co_await net::co_spawn(
      strand, conn->open(url, WsProfile::LibraryDefaults, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)),
      net::use_awaitable);
  switch (outcome.kind) {
    // The lambda's copy of conn keeps the connection alive until the close ends, which may be
    // after this function has returned.
    case OpenOutcome::Kind::Opened:
      // The close runs on its own; the answer does not wait for it.
      net::co_spawn(
          strand, [conn]() -> net::awaitable<void> { co_await conn->close(PROBE_CLOSE_GRACE); }, net::detached);
      co_return ProbeOutcome::Reachable;
    case OpenOutcome::Kind::Failed:
      logging::info(kTarget, "[CV-VIEW] direct probe failed", {{"url", url}, {"error", outcome.error}});
      co_return ProbeOutcome::Failed;
    case OpenOutcome::Kind::TimedOut:
      logging::info(kTarget, "[CV-VIEW] direct probe timed out", {{"url", url}, {"timeout_ms", millis(timeout)}});
      co_return ProbeOutcome::TimedOut;
    case OpenOutcome::Kind::Cancelled:
      break;
  }
  // Cancellation is raised as operation_aborted, so a cancelled probe is not mistaken for an
  // endpoint that failed.
  throw boost::system::system_error(net::error::operation_aborted);
}

}  // namespace corvane_viewer_core::transport::lan
