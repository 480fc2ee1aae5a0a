#include "corvane_viewer_core/transport.h"

namespace corvane_viewer_core::transport {

std::atomic<std::uint64_t> ARRIVAL_BYTES{0};

}  // namespace corvane_viewer_core::transport
