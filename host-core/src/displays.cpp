/*
 * Converts points between a display's own coordinates and those of its captured picture, and picks
 * another display when the current one is gone.
 */
#include <algorithm>
#include <cmath>

#include "corvane_host_core/platform/displays.h"

namespace corvane_host_core::traits {

std::optional<std::pair<double, double>> DisplayGeometry::to_capture(double x, double y) const noexcept {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  // Written as a negated comparison so that a NaN size is refused along with zero and negative
  // ones.
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  // With origin 100, width 1440 and capture width 2880, x = 820 gives 720 * 2880 / 1440 = 1440.
  const double px = std::clamp((x - origin_x) * capture_width / width, 0.0, capture_width);
  const double py = std::clamp((y - origin_y) * capture_height / height, 0.0, capture_height);
  return std::pair{px, py};
}

std::optional<std::pair<double, double>> DisplayGeometry::remap_clamped(double x, double y) const noexcept {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  double gx = x;
  double gy = y;
  // Without a capture size the point is taken as already being in display coordinates and is only
  // clamped.
  if (capture_width > 0 && capture_height > 0) {
    gx = x * width / capture_width + origin_x;
    gy = y * height / capture_height + origin_y;
    if (!std::isfinite(gx) || !std::isfinite(gy)) return std::nullopt;
  }
  gx = std::clamp(gx, origin_x, origin_x + width);
  gy = std::clamp(gy, origin_y, origin_y + height);
  return std::pair{gx, gy};
}

DisplayRetarget retarget_after_display_loss(const std::vector<DisplayEntry>& displays, std::uint32_t current) {
  if (displays.empty()) return {DisplayRetarget::Kind::NoDisplays, 0};
  // An id of 0 is kept without a lookup, but only after the empty list has been ruled out.
  if (current == 0) return {DisplayRetarget::Kind::Keep, 0};
  for (const auto& d : displays) {
    if (d.id == current) return {DisplayRetarget::Kind::Keep, 0};
  }
  for (const auto& d : displays) {
    if (d.is_main) return {DisplayRetarget::Kind::SwitchTo, d.id};
  }
  return {DisplayRetarget::Kind::SwitchTo, displays.front().id};
}

}  // namespace corvane_host_core::traits
