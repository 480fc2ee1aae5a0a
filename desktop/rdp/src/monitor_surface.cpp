/*
 * Splits one large drawing surface among viewports, each a rectangle with its own sink. Resets,
 * teardown and presents go to every sink in turn, while pixel updates are clipped to each viewport
 * and moved into its local coordinates. A rectangle that spans two viewports reaches both, in
 * pieces.
 */
#include "corvane_desktop/rdp/monitor_surface.h"

#include <algorithm>
#include <cstring>

namespace corvane_desktop::rdp::monitor_surface {

// The incoming size is ignored, because a sink covers just its own viewport.
void MonitorSurface::surface_reset(std::uint32_t, std::uint32_t) {
  for (auto& v : viewports_) v.sink->surface_reset(v.width, v.height);
}

void MonitorSurface::surface_destroyed() {
  for (auto& v : viewports_) v.sink->surface_destroyed();
}

void MonitorSurface::update_rect(ts::TileRect rect, std::span<const std::uint8_t> pixels, bool already_bgra) {
  if (rect.width == 0 || rect.height == 0) return;
  const std::uint64_t area = static_cast<std::uint64_t>(rect.width) * rect.height;
  // The area bound keeps area * 4 from wrapping in 64 bits, so the size test proves four bytes per
  // pixel.
  if (area >= (std::uint64_t{1} << 62) || pixels.size() != area * 4) return;
  const std::uint64_t right = static_cast<std::uint64_t>(rect.x) + rect.width;
  const std::uint64_t bottom = static_cast<std::uint64_t>(rect.y) + rect.height;
  if (right > UINT32_MAX || bottom > UINT32_MAX) return;
  for (auto& v : viewports_) {
    const std::uint64_t vr = static_cast<std::uint64_t>(v.x) + v.width;
    const std::uint64_t vb = static_cast<std::uint64_t>(v.y) + v.height;
    const std::uint64_t left = std::max<std::uint64_t>(rect.x, v.x);
    const std::uint64_t top = std::max<std::uint64_t>(rect.y, v.y);
    const std::uint64_t r = std::min(right, vr);
    const std::uint64_t b = std::min(bottom, vb);
    if (left >= r || top >= b) continue;
    const ts::TileRect local{static_cast<std::uint32_t>(left - v.x), static_cast<std::uint32_t>(top - v.y),
                             static_cast<std::uint32_t>(r - left), static_cast<std::uint32_t>(b - top)};
    // The viewport holds the whole rectangle, so the caller's buffer already has the right stride
    // and needs no copy.
    if (local.width == rect.width && local.height == rect.height) {
      v.sink->update_rect(local, pixels, already_bgra);
      continue;
    }
    std::vector<std::uint8_t> part(static_cast<std::size_t>(local.width) * local.height * 4);
    const std::size_t row = static_cast<std::size_t>(local.width) * 4;
    for (std::uint32_t y = 0; y < local.height; ++y) {
      // Source rows keep the full rectangle's stride. With rect x 1900, width 40 and a viewport at
      // x 1920, row 0 starts 20 pixels in, at byte 80.
      const std::size_t from = ((top - rect.y + y) * rect.width + (left - rect.x)) * 4;
      std::memcpy(part.data() + y * row, pixels.data() + from, row);
    }
    v.sink->update_rect(local, part, already_bgra);
  }
}

void MonitorSurface::present() {
  for (auto& v : viewports_) v.sink->present();
}

std::uint64_t MonitorSurface::frames_presented_snapshot() {
  return viewports_.empty() ? 0 : viewports_.front().sink->frames_presented_snapshot();
}

bool MonitorSurface::has_received_pixels() {
  return std::any_of(viewports_.begin(), viewports_.end(), [](auto& v) { return v.sink->has_received_pixels(); });
}

}  // namespace corvane_desktop::rdp::monitor_surface
