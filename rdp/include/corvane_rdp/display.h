// The client monitor layout: local displays into RDP monitor definitions and
// the desktop size that spans them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "corvane_rdp/error.h"

namespace corvane_rdp::display {

// One local display, in the desktop's global coordinates.
struct LocalMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An RDP monitor definition (TS_MONITOR_DEF, FreeRDP's rdpMonitor): inclusive
// desktop coordinates, flags 1 for the primary monitor.
struct MonitorDef {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const MonitorDef&, const MonitorDef&) = default;
};

inline constexpr std::uint32_t PRIMARY_MONITOR_FLAG = 1;

struct MonitorLayout {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<MonitorDef> monitors;
};

// The layout of the monitors named by `order` (indices into `monitors`; the
// first names the primary monitor, placed at 0, 0). Fails with Other "Select
// 1–16 connected monitors forming a rectangle, up to 16384 pixels per side."
// unless they form a gap-free, overlap-free rectangle of at most 16384 pixels
// per side.
std::expected<MonitorLayout, error::RdpError> monitor_layout(std::span<const LocalMonitor> monitors,
                                                            std::span<const std::size_t> order);

}  // namespace corvane_rdp::display
