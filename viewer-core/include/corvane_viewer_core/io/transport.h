// The transports' side of the viewer's inbound plane: how a transport task
// puts items in, and the plane's process-wide counters. The item type, the
// close causes and the establish budget rule are in transport.h.
//
// Rules for every transport task:
// - a data frame (LanFrame, RelayFrame) is offered without waiting: queued,
//   or dropped and counted by note_plane_drop when the plane is full, or,
//   when the consumer is gone, dropped and the task ends quietly;
// - a notice (RelayUp, LanClosed, RelayClosed) waits for room; when the
//   consumer is gone it is discarded;
// - items go in the order the transport read them; the closed notice is the
//   transport's last item.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/io/ws_conn.h"
#include "corvane_core/logging.h"
#include "corvane_viewer_core/transport.h"

namespace corvane_viewer_core::transport {

enum class Offer : std::uint8_t {
  Queued,
  Dropped,  // the plane was full; counted by note_plane_drop
  Closed,   // the consumer is gone: the transport ends quietly
};

// Offers a data frame without waiting.
Offer offer_frame(PlaneSender& plane, ViewerInbound item);
// Sends a notice, waiting for room; false when the consumer is gone.
boost::asio::awaitable<bool> send_notice(PlaneSender& plane, ViewerInbound item);

// Settings of the session transports' WebSocket: messages up to 256 KiB,
// written in frames of up to 128 KiB, Nagle's algorithm off (small control
// and input frames go out at once, on the LAN and the relay alike).
inline constexpr std::size_t MAX_MESSAGE_BYTES = 262144;
inline constexpr std::size_t WRITE_BUFFER_BYTES = 131072;
corvane_core::ws::Options session_ws_options();

// What every transport task holds for its end.
struct TransportTask {
  virtual ~TransportTask() = default;
  // The closed notice that carries `cause` (LanClosed or RelayClosed).
  virtual ViewerInbound closed_notice(CloseCause cause) = 0;
  // Releases the connection and the channels; runs once, last.
  virtual void finish() = 0;

  PlaneSender plane;
  bool aborted = false;  // the handle is gone: nothing more reaches the plane
};

// Starts a transport task on its strand. `body` returns the cause of the
// transport's end, nothing for a quiet end (the consumer is gone). A panic
// in the body is logged as one ("[PANIC] task panicked") and ends the
// transport with StreamError "task panicked: <error>". Unless the handle is
// gone, the closed notice is then delivered, waiting for room; finish()
// runs after it.
void spawn_transport(std::shared_ptr<TransportTask> task, const boost::asio::any_io_executor& strand,
                     std::string_view target, std::string name,
                     boost::asio::awaitable<std::optional<CloseCause>> body);

// The sum of the lengths of all binary frames either transport has read,
// added before the frame is offered to the plane (so frames the plane then
// drops are included). The session loop hands its value to the receive
// statistics, which difference it.
extern std::atomic<std::uint64_t> ARRIVAL_BYTES;
// The plane-full warning's limiter (one line per second, process-wide); it
// counts the drops since the last warning.
extern corvane_core::logging::RateLimitedLog PLANE_DROP_WARNING;

// Counts one dropped data frame and, at most once per second process-wide,
// warns "viewer plane full — dropping inbound data frames (1s summary)" with
// `dropped` = the drops since the previous warning (this one included).
void note_plane_drop();
// The same with the wall clock given (Unix milliseconds); a clock behind the
// last warning never warns.
void note_plane_drop_at(std::uint64_t now_unix_ms);
// Drops since the last plane-full warning.
std::uint64_t plane_drops_snapshot() noexcept;

}  // namespace corvane_viewer_core::transport
