/*
 * Turns a choice of local monitors into a desktop layout whose coordinates are relative to the
 * first one chosen, which becomes the primary. monitor_layout() checks each entry while it builds
 * the list, then checks the set as a whole: no two may overlap, and together they must fill their
 * bounding rectangle. Every failure gives the same error, and no partial layout is returned.
 */
#include "corvane_rdp/display.h"

#include <algorithm>
#include <limits>

namespace corvane_rdp::display {

namespace {

constexpr std::int64_t MAX_SIDE = 16384;
constexpr std::size_t MAX_MONITORS = 16;

error::RdpError layout_error() {
  return error::RdpError::other("Select 1\u201316 connected monitors forming a rectangle, up to 16384 pixels per side.");
}

bool fits_i32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Edges are inclusive, so one shared pixel column is an overlap: a right of 1919 meets a left of
// 1919, but not one of 1920.
bool overlap(const MonitorDef& a, const MonitorDef& b) {
  return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

}  // namespace

std::expected<MonitorLayout, error::RdpError> monitor_layout(std::span<const LocalMonitor> monitors,
                                                            std::span<const std::size_t> order) {
  if (order.empty() || order.size() > MAX_MONITORS || order[0] >= monitors.size()) {
    return std::unexpected(layout_error());
  }
  const LocalMonitor& primary = monitors[order[0]];
  std::vector<MonitorDef> defs;
  defs.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t k = order[i];
    // The search covers only the entries before i, so the second use of a monitor is the one that
    // fails.
    if (k >= monitors.size() || std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), k) !=
                                    order.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(layout_error());
    }
    const LocalMonitor& m = monitors[k];
    if (m.width < 1 || m.width > MAX_SIDE || m.height < 1 || m.height > MAX_SIDE) {
      return std::unexpected(layout_error());
    }
    // Widened before subtracting, since positions far apart could overflow a narrower type;
    // fits_i32() then guards the casts below.
    const std::int64_t left = std::int64_t{m.x} - primary.x;
    const std::int64_t top = std::int64_t{m.y} - primary.y;
    const std::int64_t right = left + m.width - 1;
    const std::int64_t bottom = top + m.height - 1;
    if (!fits_i32(left) || !fits_i32(top) || !fits_i32(right) || !fits_i32(bottom)) {
      return std::unexpected(layout_error());
    }
    defs.push_back({static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom),
                    i == 0 ? PRIMARY_MONITOR_FLAG : 0u});
  }
  for (std::size_t a = 0; a < defs.size(); ++a) {
    for (std::size_t b = a + 1; b < defs.size(); ++b) {
      if (overlap(defs[a], defs[b])) return std::unexpected(layout_error());
    }
  }
  std::int64_t min_left = defs[0].left, min_top = defs[0].top, max_right = defs[0].right, max_bottom = defs[0].bottom;
  std::int64_t area = 0;
  for (const auto& d : defs) {
    min_left = std::min<std::int64_t>(min_left, d.left);
    min_top = std::min<std::int64_t>(min_top, d.top);
    max_right = std::max<std::int64_t>(max_right, d.right);
    max_bottom = std::max<std::int64_t>(max_bottom, d.bottom);
    area += (std::int64_t{d.right} - d.left + 1) * (std::int64_t{d.bottom} - d.top + 1);
  }
  const std::int64_t width = max_right - min_left + 1;
  const std::int64_t height = max_bottom - min_top + 1;
  // Without overlaps, the areas add up to the bounding box only if there is no gap. 1920x1080
  // beside 1280x1024 covers 3384320 pixels of a 3200x1080 box with 3456000, so it is refused.
  if (width > MAX_SIDE || height > MAX_SIDE || area != width * height) return std::unexpected(layout_error());
  return MonitorLayout{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), std::move(defs)};
}

}  // namespace corvane_rdp::display
