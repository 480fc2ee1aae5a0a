/*
 * Holds the shared drop-warning object for the control plane and a lock-free subtraction on a
 * depth counter that stops at zero instead of wrapping.
 */
#include "corvane_host_core/io/transport.h"

namespace corvane_host_core::transport {

corvane_core::plane::DropWarning PLANE_DROP_WARNING("corvane_host_core::transport",
                                                    "control plane full — dropping inbound data frames (1s summary)");

std::pair<std::uint64_t, std::uint64_t> subtract_depth(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
  std::uint64_t old = counter.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    // Taking 5 from a depth of 3 stores 0.
    next = old > n ? old - n : 0;
  } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return {old, next};
}

}  // namespace corvane_host_core::transport
