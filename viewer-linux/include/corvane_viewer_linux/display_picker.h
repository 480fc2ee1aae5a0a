// The viewer window's display picker: a monitor glyph in the title bar whose
// click opens a menu of the host's displays (the current one checked), and,
// when the host offers it, an item that adds a virtual display the size of
// this machine's primary monitor; an item removes a virtual display this
// viewer may remove.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_viewer_linux/title_bar_glyph.h"

namespace corvane_viewer_linux::display_picker {

struct Closures {
  // The host's display labels and the index of the current one.
  std::function<std::pair<std::vector<std::string>, std::size_t>()> list;
  std::function<void(std::size_t index)> pick;
  std::function<bool()> offers;  // the host offers a virtual display
  std::function<void(std::uint32_t width, std::uint32_t height, std::uint32_t refresh)> add;
};

// The removal callbacks every picker shares (one process-wide pair behind
// a mutex, held while either runs: neither may call this again).
void set_display_picker_remove(std::function<std::optional<std::uint32_t>()> query,
                               std::function<void(std::uint32_t slot)> remove);

struct ScreenMode {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t refresh = 60;
  friend bool operator==(const ScreenMode&, const ScreenMode&) = default;
};
// A monitor of width x height at `scale` in device pixels (rounded half
// away from zero, clamped to 32 bits); 1920 x 1080 without a monitor or
// when a side comes to 0. Refresh 60.
ScreenMode screen_mode_from(std::optional<std::pair<double, double>> size, double scale) noexcept;

// One entry of the menu, in order.
struct MenuEntry {
  enum class Kind { Display, Separator, Add, Remove } kind = Kind::Display;
  std::string label;
  std::int64_t tag = 0;  // the display index, -2 for add, the slot for remove
  bool checked = false;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
// The menu for these labels: nothing without labels; then the separator and
// the add item when the host offers it; then the remove item when there is
// a removable slot.
std::vector<MenuEntry> menu_model(const std::vector<std::string>& labels, std::size_t current, bool offers,
                                  const ScreenMode& mode, std::optional<std::uint32_t> removable_slot);

class DisplayPickerView : public title_bar_glyph::GlyphView {
 public:
  static constexpr int WIDTH = 22;
  static constexpr int HEIGHT = 18;

  struct State;

  explicit DisplayPickerView(Closures closures);

  // The primary monitor's mode (screen_mode_from).
  static ScreenMode screen_mode();
  // The menu the last click opened (null before one).
  GtkWidget* menu() const;

 private:
  explicit DisplayPickerView(std::shared_ptr<State> state);
  State* state_ = nullptr;  // owned by the view's widget
};

// The monitor glyph, fixed coordinates, in `colour`.
void draw_glyph(cairo_t* cr, double w, double h, const title_bar_glyph::Rgba& colour);

}  // namespace corvane_viewer_linux::display_picker
