/*
 * Fits a window into its monitor's work area when it is first shown. apply_first_show_fit reads
 * the monitor, position, sizes and scale through webview operations, lets the pure first_show_fit
 * work out the target, and sends the new size and then the position back. If a reading is missing
 * or of the wrong type, or the window already fits, the window is left alone.
 */
#include "corvane_desktop/window_placement.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_platform_linux/webview.h"

namespace corvane_desktop::window_placement {

namespace {

using corvane_core::json::Json;
namespace webview = corvane_platform_linux::webview;

// The far edge of an extent from `a` on a screen coordinate, held within
// the coordinate's range; and its start given the far edge.
std::int32_t far_edge(std::int32_t a, std::uint32_t b) {
  // Added in 64 bits, since the 32-bit sum could overflow: 2147483000 + 1000 gives 2147484000,
  // which is held at 2147483647.
  const std::int64_t sum = static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b);
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t near_edge(std::int32_t a, std::uint32_t b) {
  // The same at the lower end: -2147483000 - 1000 is held at -2147483648.
  const std::int64_t diff = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
  return static_cast<std::int32_t>(std::max<std::int64_t>(diff, std::numeric_limits<std::int32_t>::min()));
}

std::optional<std::int64_t> integer(const Json& value, const char* a, const char* b) {
  const auto outer = value.find(a);
  if (outer == value.end() || !outer->is_object()) return std::nullopt;
  const auto inner = outer->find(b);
  if (inner == outer->end() || !inner->is_number()) return std::nullopt;
  // Read as a double and cut toward zero, so 1280 and 1280.0 give the same result.
  return static_cast<std::int64_t>(inner->get<double>());
}

std::optional<std::int64_t> field(const Json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(it->get<double>());
}

}  // namespace

std::string describe(const Rect& r) { return fmt::format("({}, {}) {} × {}", r.x, r.y, r.width, r.height); }

// Returns nothing when the window already fits. Example: a 600 × 400 window at (900, 500) in a
// 1280 × 700 area at (0, 0) keeps its size; its right edge 1500 exceeds 1280, so x becomes 680,
// and its bottom 900 exceeds 700, so y becomes 300.
std::optional<Rect> first_show_fit(const Rect& window, const Rect& area) {
  Rect to = window;
  // The size is cut first, because the edge checks below use the reduced size. A window larger
  // than the area thus ends up filling it instead of being pushed past its near side.
  to.width = std::min(window.width, area.width);
  to.height = std::min(window.height, area.height);
  const std::int32_t right = far_edge(area.x, area.width);
  const std::int32_t bottom = far_edge(area.y, area.height);
  if (far_edge(window.x, to.width) > right) to.x = near_edge(right, to.width);
  // Comes after the right-edge step so that the near side wins: a window at x = -50 in an area
  // starting at 0 moves to 0.
  to.x = std::max(to.x, area.x);
  if (far_edge(window.y, to.height) > bottom) to.y = near_edge(bottom, to.height);
  to.y = std::max(to.y, area.y);
  if (to == window) return std::nullopt;
  return to;
}

void apply_first_show_fit(std::string_view label) {
  auto monitor = webview::window_operation(label, "current_monitor", Json::object());
  auto position = webview::window_operation(label, "outer_position", Json::object());
  auto size = webview::window_operation(label, "outer_size", Json::object());
  auto inner = webview::window_operation(label, "inner_size", Json::object());
  auto scale = webview::window_operation(label, "scale_factor", Json::object());
  if (!monitor || !position || !size || !inner || !scale || !monitor->is_object()) return;
  const auto wa = monitor->find("work_area");
  if (wa == monitor->end()) return;
  const auto ax = integer(*wa, "position", "x"), ay = integer(*wa, "position", "y");
  const auto aw = integer(*wa, "size", "width"), ah = integer(*wa, "size", "height");
  const auto x = field(*position, "x"), y = field(*position, "y");
  const auto w = field(*size, "width"), h = field(*size, "height");
  const auto iw = field(*inner, "width"), ih = field(*inner, "height");
  if (!ax || !ay || !aw || !ah || !x || !y || !w || !h || !iw || !ih || !scale->is_number()) return;
  const Rect from{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y), static_cast<std::uint32_t>(*w),
                  static_cast<std::uint32_t>(*h)};
  const Rect area{static_cast<std::int32_t>(*ax), static_cast<std::int32_t>(*ay), static_cast<std::uint32_t>(*aw),
                  static_cast<std::uint32_t>(*ah)};
  // The fit works on the outer rectangle, frame included, so the borders are inside the work area
  // too.
  const auto to = first_show_fit(from, area);
  if (!to) return;
  if (to->width != from.width || to->height != from.height) {
    // The size asked for is the inner one, in logical pixels: the frame
    // keeps its own size.
    const std::int64_t factor = std::max<std::int64_t>(1, static_cast<std::int64_t>(scale->get<double>()));
    // The inner size shrinks by as much as the outer one. With an outer width of 1410, an inner
    // one of 1400 and a target of 1280, it is 1400 - 130 = 1270, sent as 635 at scale 2. The scale
    // is at least 1, so the division cannot be by zero, and the size sent is at least 1.
    const std::int64_t width = *iw - (static_cast<std::int64_t>(from.width) - to->width);
    const std::int64_t height = *ih - (static_cast<std::int64_t>(from.height) - to->height);
    (void)webview::window_operation(label, "set_size",
                                    Json{{"width", std::max<std::int64_t>(1, width / factor)},
                                         {"height", std::max<std::int64_t>(1, height / factor)}});
  }
  (void)webview::window_operation(label, "set_position", Json{{"x", to->x}, {"y", to->y}});
  // The results of both operations are dropped, so this line records what was asked for, not what
  // the window manager did.
  corvane_core::logging::info(LOG_TARGET, "[CV-WINDOW] first-show placement clamped to the monitor work area (F20)",
                              {{"from", describe(from)}, {"to", describe(*to)}, {"work_area", describe(area)}});
}

}  // namespace corvane_desktop::window_placement
