/*
 * Turns the monitor list read over an X connection into display entries with readable names, and
 * into the geometry that goes with a capture size. The free functions work on a plain monitor list
 * and touch no server; the X11Displays methods read a fresh list on each call and hand it to them,
 * so no list is cached between calls. A list that cannot be read is treated as an empty one.
 */
#include "corvane_host_linux/display.h"

#include <cstdlib>

#include <xcb/xcb.h>

namespace corvane_host_linux::display {

namespace {

std::string size_text(const x11::Monitor& m) {
  return "(" + std::to_string(m.width) + "x" + std::to_string(m.height) + ")";
}

traits::DisplayGeometry geometry_of(const x11::Monitor* m, std::uint32_t capture_width, std::uint32_t capture_height) {
  traits::DisplayGeometry g;
  g.capture_width = capture_width;
  g.capture_height = capture_height;
  // A null monitor leaves size and origin at the defaults of DisplayGeometry, so a caller still
  // gets its capture size back.
  if (m != nullptr) {
    g.width = m->width;
    g.height = m->height;
    g.origin_x = m->x;
    g.origin_y = m->y;
  }
  return g;
}

}  // namespace

std::vector<traits::DisplayEntry> display_entries(const std::vector<x11::Monitor>& monitors) {
  std::vector<traits::DisplayEntry> out;
  bool any_primary = false;
  // The scan stops at MAX_DISPLAYS like the loop below: a primary monitor past the cap must not
  // count, or no listed entry would be main.
  for (std::size_t i = 0; i < monitors.size() && i < MAX_DISPLAYS; ++i) any_primary |= monitors[i].primary;
  unsigned n = 0;
  for (std::size_t i = 0; i < monitors.size() && i < MAX_DISPLAYS; ++i) {
    const auto& m = monitors[i];
    traits::DisplayEntry e;
    if (x11::is_builtin(m.name)) {
      e.name = "Built-in Display " + size_text(m);
    } else {
      // The number advances for external monitors alone, so a built-in panel between two others
      // gives Display 1, Built-in Display, Display 2.
      e.name = "Display " + std::to_string(++n) + " " + size_text(m);
    }
    e.id = m.id;
    e.width = m.width;
    e.height = m.height;
    e.is_main = any_primary ? m.primary : i == 0;
    out.push_back(std::move(e));
  }
  return out;
}

X11Displays::X11Displays(std::unique_ptr<x11::Connection> connection) : connection_(std::move(connection)) {}

std::vector<traits::DisplayEntry> X11Displays::enumerate_displays() {
  auto list = x11::monitors(*connection_);
  if (!list) return {};
  return display_entries(*list);
}

traits::DisplayGeometry monitor_geometry(const std::vector<x11::Monitor>& monitors, std::uint32_t display_id,
                                         std::uint32_t capture_width, std::uint32_t capture_height) {
  for (const auto& m : monitors) {
    if (m.id == display_id) return geometry_of(&m, capture_width, capture_height);
  }
  return geometry_of(nullptr, capture_width, capture_height);
}

traits::DisplayGeometry main_monitor_geometry(const std::vector<x11::Monitor>& monitors, std::uint32_t capture_width,
                                              std::uint32_t capture_height) {
  // front() below needs a non-empty list.
  if (monitors.empty()) return geometry_of(nullptr, capture_width, capture_height);
  for (const auto& m : monitors) {
    if (m.primary) return geometry_of(&m, capture_width, capture_height);
  }
  return geometry_of(&monitors.front(), capture_width, capture_height);
}

traits::DisplayGeometry X11Displays::display_geometry(std::uint32_t display_id, std::uint32_t capture_width,
                                                      std::uint32_t capture_height) {
  auto list = x11::monitors(*connection_);
  return monitor_geometry(list ? *list : std::vector<x11::Monitor>{}, display_id, capture_width, capture_height);
}

traits::DisplayGeometry X11Displays::main_display_geometry(std::uint32_t capture_width, std::uint32_t capture_height) {
  auto list = x11::monitors(*connection_);
  return main_monitor_geometry(list ? *list : std::vector<x11::Monitor>{}, capture_width, capture_height);
}

std::optional<std::pair<double, double>> X11Displays::cursor_position() {
  xcb_connection_t* c = connection_->get();
  // The reply is allocated by xcb and ours to free, so the coordinates are copied out first. No
  // error slot is passed, so a failure shows only as null.
  auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr);
  if (reply == nullptr) return std::nullopt;
  const std::pair<double, double> at{reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

}  // namespace corvane_host_linux::display
