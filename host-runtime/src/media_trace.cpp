// The route-trace window and the viewer's ping payload.
#include "corvane_host_runtime/media_trace.h"

#include <limits>

#include "corvane_core/logging.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_proto/media_trace.h"

namespace corvane_host_runtime::media_trace {

namespace {

// Compares the value with the room left before adding, so the sum cannot wrap: 2 below the
// maximum, adding 5 gives the maximum.
void add_saturating(std::uint64_t& to, std::uint64_t value) noexcept {
  to = value > std::numeric_limits<std::uint64_t>::max() - to ? std::numeric_limits<std::uint64_t>::max() : to + value;
}

}  // namespace

// Adds one routed frame to the window. Each maximum is stored with the pts of the frame that set
// it, and the strict comparisons keep the earliest frame on a tie.
void HostRouteTraceWindow::note_routed(std::uint64_t route_us, std::uint64_t pts_us, std::uint64_t duration_us,
                                       std::uint64_t bytes, std::uint64_t messages,
                                       std::span<const std::uint16_t> counters) noexcept {
  // The first frame has no predecessor and so sets no gap. A time that runs backwards counts as a
  // gap of 0 instead of wrapping to a huge unsigned value.
  if (last_route_qpc_us) {
    const std::uint64_t gap = route_us > *last_route_qpc_us ? route_us - *last_route_qpc_us : 0;
    if (gap > route_gap_max_us) {
      route_gap_max_us = gap;
      route_gap_pts_us = pts_us;
      route_gap_event_qpc_us = route_us;
    }
  }
  last_route_qpc_us = route_us;
  add_saturating(routed_frames, 1);
  add_saturating(wire_bytes, bytes);
  add_saturating(wire_messages, messages);
  if (!counters.empty()) {
    // These are the first and last counters in routing order, not the smallest and largest. If the
    // 16-bit counter wraps, a window from 65534 to 3 has vseq_lo above vseq_hi.
    if (!vseq_lo) vseq_lo = counters.front();
    vseq_hi = counters.back();
  }
  // This subtracts the pts from the route time, so both must be microseconds on the same clock. A
  // pts ahead of the route time counts as age 0.
  const std::uint64_t age = route_us > pts_us ? route_us - pts_us : 0;
  if (age > route_age_max_us) {
    route_age_max_us = age;
    route_age_pts_us = pts_us;
  }
  if (duration_us > route_duration_max_us) {
    route_duration_max_us = duration_us;
    route_duration_pts_us = pts_us;
  }
}

void HostRouteTraceWindow::note_rejected() noexcept { add_saturating(route_rejected, 1); }

}  // namespace corvane_host_runtime::media_trace

namespace corvane_host_runtime::host_runtime {

// The window is swapped for a fresh one before it is looked at, so each report covers only what
// came after the previous flush. An empty window writes no line.
void flush_host_route_trace(media_trace::HostRouteTraceWindow& window) {
  const auto snapshot = std::exchange(window, media_trace::HostRouteTraceWindow{});
  if (snapshot.empty()) return;
  emit_host_route_trace(host_trace_mach_us(), snapshot);
}

void emit_host_route_trace(std::uint64_t t_qpc_us, const media_trace::HostRouteTraceWindow& w) {
  // 0 is a valid counter, so a window without counters is logged as -1; the wider signed type
  // holds both that and every 16-bit value.
  auto seq = [](const std::optional<std::uint16_t>& v) -> std::int64_t { return v ? static_cast<std::int64_t>(*v) : -1; };
  corvane_core::logging::info(LOG_TARGET, "[CV-TRACE-HOST] route stages",
                              {{"t_qpc_us", t_qpc_us},
                               {"routed_frames", w.routed_frames},
                               {"route_rejected", w.route_rejected},
                               {"wire_bytes", w.wire_bytes},
                               {"wire_messages", w.wire_messages},
                               {"vseq_lo", seq(w.vseq_lo)},
                               {"vseq_hi", seq(w.vseq_hi)},
                               {"route_age_max_us", w.route_age_max_us},
                               {"route_age_pts_us", w.route_age_pts_us},
                               {"route_duration_max_us", w.route_duration_max_us},
                               {"route_duration_pts_us", w.route_duration_pts_us},
                               {"route_gap_max_us", w.route_gap_max_us},
                               {"route_gap_pts_us", w.route_gap_pts_us},
                               {"route_gap_event_qpc_us", w.route_gap_event_qpc_us}});
}

}  // namespace corvane_host_runtime::host_runtime
