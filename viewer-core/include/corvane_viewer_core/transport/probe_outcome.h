// The answer of a direct probe: did a direct URL answer a WebSocket upgrade?
// Kept apart from the LAN client so that the path planner can race probes
// without depending on the client itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane_viewer_core::transport::lan {

enum class ProbeOutcome : std::uint8_t {
  Reachable = 0,
  Failed = 1,
  TimedOut = 2,
};

constexpr std::string_view probe_outcome_name(ProbeOutcome outcome) noexcept {
  switch (outcome) {
    case ProbeOutcome::Reachable: return "Reachable";
    case ProbeOutcome::Failed: return "Failed";
    case ProbeOutcome::TimedOut: return "TimedOut";
  }
  return "Failed";
}

}  // namespace corvane_viewer_core::transport::lan
