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

#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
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

// The sum of the lengths of all binary frames either transport has read,
// added before the frame is offered to the plane (so frames the plane then
// drops are included). The session loop hands its value to the receive
// statistics, which difference it.
extern std::atomic<std::uint64_t> ARRIVAL_BYTES;
// Data frames dropped for a full plane since the last plane-full warning.
extern std::atomic<std::uint64_t> PLANE_DROPS;
// Unix milliseconds of the last plane-full warning; 0 at start.
extern std::atomic<std::uint64_t> LAST_DROP_WARN_MS;

// Counts one dropped data frame and, at most once per second process-wide,
// warns "viewer plane full — dropping inbound data frames (1s summary)" with
// `dropped` = the drops since the previous warning (this one included).
void note_plane_drop();
// The same with the wall clock given (Unix milliseconds).
void note_plane_drop_at(std::uint64_t now_unix_ms);
std::uint64_t plane_drops_snapshot() noexcept;

}  // namespace corvane_viewer_core::transport
