// The remote desktop of a session shown across several viewer windows: a
// tile sink standing for the whole desktop that forwards each operation to
// the windows' own sinks, each update cut to the part that falls into each
// window, at that window's coordinates. An update that fits one window is
// passed on as it is; only one that straddles windows is copied, and only
// the part each window shows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvane_viewer_core/platform/tile_sink.h"

namespace corvane_desktop::rdp::monitor_surface {

namespace ts = corvane_viewer_core::tile_sink;

// One window's part of the remote desktop, in desktop pixels.
struct Viewport {
  std::shared_ptr<ts::TileSink> sink;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class MonitorSurface final : public ts::TileSink {
 public:
  explicit MonitorSurface(std::vector<Viewport> viewports) : viewports_(std::move(viewports)) {}

  // Each window's surface is its own part's size, whatever the desktop's.
  void surface_reset(std::uint32_t width, std::uint32_t height) override;
  void surface_destroyed() override;
  // Malformed updates (empty, a byte count that is not width x height x 4,
  // a rectangle past 32 bits) are dropped.
  void update_rect(ts::TileRect rect, std::span<const std::uint8_t> pixels, bool already_bgra) override;
  void present() override;
  // The first window's count; 0 without windows.
  std::uint64_t frames_presented_snapshot() override;
  // Whether some window's sink has pixels; false without windows.
  bool has_received_pixels() override;

  const std::vector<Viewport>& viewports() const { return viewports_; }

 private:
  std::vector<Viewport> viewports_;
};

}  // namespace corvane_desktop::rdp::monitor_surface
