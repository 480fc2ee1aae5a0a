// The host's displays on X11: the RandR monitors of the X server as the
// display list (id = the monitor's name atom, main = the primary monitor,
// built-in = an eDP, LVDS or DSI output), their rectangles as geometry in
// the root window's pixel space (the global desktop space here), and the
// pointer position.
#pragma once

#include <memory>
#include <vector>

#include "corvane_host_core/platform/displays.h"
#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::display {

namespace traits = corvane_host_core::traits;

inline constexpr std::size_t MAX_DISPLAYS = 16;

// The entries of at most the first 16 monitors, in order: "Built-in Display
// (WxH)" for a built-in one, else "Display n (WxH)" with n counting the
// others from 1. The primary monitor is main; with none marked primary the
// first is (X has one default screen origin, which stands in for it).
std::vector<traits::DisplayEntry> display_entries(const std::vector<x11::Monitor>& monitors);

// The geometry of the monitor with that id in a list (bounds of 0x0 at the
// origin when none has it), and of the primary one (else the first).
traits::DisplayGeometry monitor_geometry(const std::vector<x11::Monitor>& monitors, std::uint32_t display_id,
                                         std::uint32_t capture_width, std::uint32_t capture_height);
traits::DisplayGeometry main_monitor_geometry(const std::vector<x11::Monitor>& monitors, std::uint32_t capture_width,
                                              std::uint32_t capture_height);

// Displays over a list of monitors a backend reads (a Wayland compositor's):
// the entries, geometry and main display as X11Displays gives them.
class MonitorListDisplays : public traits::Displays {
 public:
  std::vector<traits::DisplayEntry> enumerate_displays() override { return display_entries(monitors()); }
  traits::DisplayGeometry display_geometry(std::uint32_t display_id, std::uint32_t capture_width,
                                           std::uint32_t capture_height) override {
    return monitor_geometry(monitors(), display_id, capture_width, capture_height);
  }
  traits::DisplayGeometry main_display_geometry(std::uint32_t capture_width, std::uint32_t capture_height) override {
    return main_monitor_geometry(monitors(), capture_width, capture_height);
  }

 protected:
  // The monitors now; empty when they cannot be read.
  virtual std::vector<x11::Monitor> monitors() = 0;
};

class X11Displays final : public traits::Displays {
 public:
  explicit X11Displays(std::unique_ptr<x11::Connection> connection);

  std::vector<traits::DisplayEntry> enumerate_displays() override;
  // An id that names no monitor gives bounds of 0x0 at the origin.
  traits::DisplayGeometry display_geometry(std::uint32_t display_id, std::uint32_t capture_width,
                                           std::uint32_t capture_height) override;
  traits::DisplayGeometry main_display_geometry(std::uint32_t capture_width, std::uint32_t capture_height) override;
  std::optional<std::pair<double, double>> cursor_position() override;

 private:
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace corvane_host_linux::display
