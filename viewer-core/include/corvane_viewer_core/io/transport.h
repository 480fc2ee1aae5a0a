// The transports' side of the viewer's inbound plane: the transport task,
// the session WebSocket's settings and the plane's process-wide counters.
// The item type, the close causes and the establish budget rule are in
// transport.h. Items go in by the inbound plane's rules
// (corvane_core/io/plane.h): a data frame (LanFrame, RelayFrame) is offered
// without waiting, a notice (RelayUp, LanClosed, RelayClosed) waits for
// room, and a transport whose consumer is gone ends quietly.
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
#include "corvane_core/io/plane.h"
#include "corvane_core/io/ws_conn.h"
#include "corvane_viewer_core/transport.h"

namespace corvane_viewer_core::transport {

using corvane_core::plane::Offer;

// The plane-full warning (one line per second, process-wide): "viewer plane
// full — dropping inbound data frames (1s summary)" with `dropped` = the
// drops since the previous warning; tests reset it.
extern corvane_core::plane::DropWarning PLANE_DROP_WARNING;

// Offers a data frame without waiting; a drop is counted by note_plane_drop.
inline Offer offer_frame(PlaneSender& plane, ViewerInbound item) {
  return corvane_core::plane::offer_frame(plane, std::move(item), PLANE_DROP_WARNING);
}
// Sends a notice, waiting for room; false when the consumer is gone.
using corvane_core::plane::send_notice;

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
// Counts one dropped data frame (the plane-full warning above).
inline void note_plane_drop() { PLANE_DROP_WARNING.note(); }
// The same with the wall clock given (Unix milliseconds); a clock behind the
// last warning never warns.
inline void note_plane_drop_at(std::uint64_t now_unix_ms) { PLANE_DROP_WARNING.note_at(now_unix_ms); }
// Drops since the last plane-full warning.
inline std::uint64_t plane_drops_snapshot() noexcept { return PLANE_DROP_WARNING.pending(); }

}  // namespace corvane_viewer_core::transport
