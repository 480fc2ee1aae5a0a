/*
 * Works out the size and pixel count of a frame shrunk to a target height, keeping its shape and
 * making both sides even when it does shrink.
 */
#include "corvane_media_policy/scale.h"

#include <algorithm>
#include <limits>

namespace corvane_media_policy::scale {

Extent rung_extent(std::uint32_t width, std::uint32_t height, std::uint32_t target) noexcept {
  if (width == 0 || height == 0 || target == 0 || target >= height) return {width, height};
  const std::uint32_t new_h = std::max<std::uint32_t>(target & ~1u, 2);
  // Half the height is added to round to nearest: 1366x768 at 720 gives 1280.6, so 1281, then 1280
  // as the even width.
  const std::uint64_t scaled =
      (static_cast<std::uint64_t>(width) * new_h + height / 2) / static_cast<std::uint64_t>(height);
  std::uint32_t new_w =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, std::numeric_limits<std::uint32_t>::max()));
  new_w = std::max<std::uint32_t>(new_w, 2) & ~1u;
  return {new_w, new_h};
}

std::uint64_t rung_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t max_h) noexcept {
  if (max_h == 0 || max_h >= height) return static_cast<std::uint64_t>(width) * height;
  const Extent e = rung_extent(width, height, max_h);
  return static_cast<std::uint64_t>(e.width) * e.height;
}

}  // namespace corvane_media_policy::scale
