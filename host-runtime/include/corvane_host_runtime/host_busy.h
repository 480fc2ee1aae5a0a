// The host-busy detector: decides with hysteresis, one adaptation window
// at a time, when other processes saturate the machine so that the bitrate
// loop holds its link evidence and tells the viewer. Pure.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane_host_runtime::host_busy {

struct BusyInput {
  std::optional<std::uint32_t> cpu_sys_pct10;
  std::optional<std::uint32_t> cpu_proc_pct10;
  double window_s = 0;
  double actual_fps = 0;      // the encoder's frame rate in the window
  double producer_q_ms = 0;   // capture-to-encode age
  std::uint32_t target_fps = 0;
};

enum class Transition : std::uint8_t { Left = 0, Entered = 1, None = 2 };

struct BusyOutput {
  std::uint32_t state_ms = 0;
  std::uint8_t severity = 0;
  Transition transition = Transition::None;
  bool is_busy = false;
  bool refresh = false;
  bool stressed = false;
  bool pressured = false;
};

struct HostBusyDetector {
  double enter_s = 0;
  double state_s = 0;
  double refresh_s = 0;
  std::uint8_t severity = 0;
  bool is_busy = false;

  BusyOutput step(const BusyInput& in);
};

}  // namespace corvane_host_runtime::host_busy
