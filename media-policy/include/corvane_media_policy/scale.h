// Capture sizes of the resolution rungs. The host's capture layer scales the
// screen with `rung_extent`; the policy counts pixels with `rung_pixels`.
#pragma once

#include <array>
#include <cstdint>

namespace corvane_media_policy::scale {

// Target heights by rung index; 0 means the source's own size.
inline constexpr std::array<std::uint32_t, 4> RUNG_HEIGHTS = {0, 1080, 720, 540};

struct Extent {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Extent&, const Extent&) = default;
};

// The size of a width x height source scaled to `target` lines: even, at
// least 2 x 2, aspect kept with the width rounded half up. A zero size, a zero
// target or a target at or above the source height gives the source unchanged.
Extent rung_extent(std::uint32_t width, std::uint32_t height, std::uint32_t target) noexcept;

// Pixels per frame of a source scaled to `max_h` lines: the source's own count
// when `max_h` is 0 or not below the source height, otherwise the product of
// `rung_extent`. 0 when the source size is unknown.
std::uint64_t rung_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t max_h) noexcept;

}  // namespace corvane_media_policy::scale
