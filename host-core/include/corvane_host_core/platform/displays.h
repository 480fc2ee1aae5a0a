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

  // A global point to pixels of the captured frame, clamped into the frame;
  // nothing for a non-finite coordinate or a display without area.
  std::optional<std::pair<double, double>> to_capture(double x, double y) const noexcept;
  // A point of the captured frame to a global point, clamped into the
  // display's bounds (both edges included); nothing for a non-finite
  // coordinate or result. With a capture size of 0 the point is taken as it
  // is (unscaled, without the origin) and only clamped.
  std::optional<std::pair<double, double>> remap_clamped(double x, double y) const noexcept;

  friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

// What to capture after the captured display went away.
struct DisplayRetarget {
  enum class Kind : std::uint8_t {
    Keep,        // the current choice still stands
    SwitchTo,    // capture `display_id` instead
    NoDisplays,  // nothing is left to capture
  };
  Kind kind = Kind::Keep;
  std::uint32_t display_id = 0;  // for SwitchTo
  friend bool operator==(const DisplayRetarget&, const DisplayRetarget&) = default;
};

// NoDisplays for an empty list; Keep when `current` is 0 (none chosen) or
// still listed; otherwise SwitchTo the main display, or the first one when
// none is main.
DisplayRetarget retarget_after_display_loss(const std::vector<DisplayEntry>& displays, std::uint32_t current);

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
