// Displays: the interface the Linux layer implements to list this
// machine's displays and read their geometry and the cursor (X11 RandR),
// and testkit's FakeDisplays stands in for. Nothing here touches the
// system.
//
// Plain queries without state: any thread may call them. None fails: a
// display list that cannot be read is empty, and a cursor that cannot be
// read is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_host_core::traits {

// One active display.
struct DisplayEntry {
  std::string name;  // shown to the viewer, with the size: "Display 1 (1920x1080)"
  std::uint32_t id = 0;
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  bool is_main = false;
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// One display's place in the global desktop space, with the size of the
// frames captured from it.
struct DisplayGeometry {
  double capture_width = 0;  // pixels of the captured frame
  double capture_height = 0;
  double width = 0;  // the display's bounds in the global desktop space
  double height = 0;
  double origin_x = 0;
  double origin_y = 0;
  friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

class Displays {
 public:
  virtual ~Displays() = default;

  // The active displays, at most 16, in the system's order.
  virtual std::vector<DisplayEntry> enumerate_displays() = 0;
  // That display's bounds, with the given capture size.
  virtual DisplayGeometry display_geometry(std::uint32_t display_id, std::uint32_t capture_width,
                                           std::uint32_t capture_height) = 0;
  // The same for the main display.
  virtual DisplayGeometry main_display_geometry(std::uint32_t capture_width, std::uint32_t capture_height) = 0;
  // The cursor in global desktop coordinates.
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
};

}  // namespace corvane_host_core::traits
