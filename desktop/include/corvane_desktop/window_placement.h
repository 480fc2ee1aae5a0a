// The main window's first placement: a window that would reach past the
// work area of its monitor (a saved or default size on a small screen) is
// shrunk to fit and moved inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_desktop::window_placement {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::window_placement";

// A window's outer rectangle or a work area, in physical pixels.
struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// "(x, y) w × h", for the log.
std::string describe(const Rect& rect);

// Where the window goes, or nothing when it lies inside already: its size
// clamped to the work area's, then moved left or up just enough to end at
// the area's far edge, and never before its near edge. The sums saturate at
// the 32-bit limits.
std::optional<Rect> first_show_fit(const Rect& window, const Rect& work_area);

// first_show_fit on the program's window `label` against the work area of
// its monitor; applies the change and logs it. Every failure is silent.
// Main thread.
void apply_first_show_fit(std::string_view label);

}  // namespace corvane_desktop::window_placement
