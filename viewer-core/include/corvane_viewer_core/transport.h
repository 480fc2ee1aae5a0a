// The viewer transports' shared counters.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane_viewer_core::transport {

// The sum of the lengths of all binary frames either transport has read,
// added before the frame is offered to the inbound plane (so frames the
// plane then drops are included). The receive statistics difference it.
extern std::atomic<std::uint64_t> ARRIVAL_BYTES;

}  // namespace corvane_viewer_core::transport
