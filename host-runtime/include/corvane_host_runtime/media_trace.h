// The host's media trace (CORVANE_MEDIA_TRACE=1, read once at bring-up): a
// window of statistics over the video packets the loop hands to the
// transports, written about once a second as "[CV-TRACE-HOST] route
// stages"; and the payload of the viewer's end-to-end ping, a clock-trace
// ping or a plain one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane_proto/media_trace.h"

namespace corvane_host_runtime::media_trace {

// Every counter saturates; the optional values are absent until noted.
struct HostRouteTraceWindow {
  std::uint64_t routed_frames = 0;   // packets handed over completely
  std::uint64_t route_rejected = 0;  // packets of which a message was refused
  std::uint64_t wire_bytes = 0;
  std::uint64_t wire_messages = 0;
  std::optional<std::uint16_t> vseq_lo;  // first video frame counter of the window
  std::optional<std::uint16_t> vseq_hi;  // last one
  std::optional<std::uint64_t> last_route_qpc_us;
  std::uint64_t route_age_max_us = 0;
  std::uint64_t route_age_pts_us = 0;
  std::uint64_t route_duration_max_us = 0;
  std::uint64_t route_duration_pts_us = 0;
  std::uint64_t route_gap_max_us = 0;
  std::uint64_t route_gap_pts_us = 0;
  std::uint64_t route_gap_event_qpc_us = 0;

  // One packet handed over completely at `route_us` (host monotonic µs),
  // captured at `pts_us`, the hand-over taking `duration_us`, with its
  // messages' bytes and count and their 16-bit video counters in order.
  // Ties keep the earliest packet's values.
  void note_routed(std::uint64_t route_us, std::uint64_t pts_us, std::uint64_t duration_us, std::uint64_t bytes,
                   std::uint64_t messages, std::span<const std::uint16_t> counters) noexcept;
  // One packet not handed over completely.
  void note_rejected() noexcept;
  bool empty() const noexcept { return routed_frames == 0 && route_rejected == 0; }
};

// The viewer's end-to-end ping payload (the wire's media trace).
using corvane_proto::media_trace::viewer_clock_ping_payload;

}  // namespace corvane_host_runtime::media_trace

namespace corvane_host_runtime::host_runtime {

// Takes the window's values and empties it; writes them when a packet was
// routed or rejected, stamped with host_trace_mach_us().
void flush_host_route_trace(media_trace::HostRouteTraceWindow& window);
// "[CV-TRACE-HOST] route stages" with the window's values (vseq_* -1 and
// absent stamps 0 when absent).
void emit_host_route_trace(std::uint64_t t_qpc_us, const media_trace::HostRouteTraceWindow& snapshot);

}  // namespace corvane_host_runtime::host_runtime
