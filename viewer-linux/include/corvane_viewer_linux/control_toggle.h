// The viewer window's control toggle: a game-pad glyph in the title bar,
// red while the viewer only watches (the shared view-only flag is set) and
// green while it controls the host. A click runs the session's toggle and
// redraws with the flag's new value.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>

#include "corvane_viewer_linux/title_bar_glyph.h"

namespace corvane_viewer_linux::control_toggle {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The glyph on a 58 x 96 grid fitted into w x h, filled even-odd (the
// screen, cross pad and buttons are cut out of the body).
void draw_glyph(cairo_t* cr, double w, double h, bool view_only);

class ControlToggleView : public title_bar_glyph::GlyphView {
 public:
  static constexpr int WIDTH = 24;
  static constexpr int HEIGHT = 24;

  ControlToggleView(SharedFlag view_only, std::function<void()> toggle);
  // Redraws with the flag's current value.
  void refresh();
};

}  // namespace corvane_viewer_linux::control_toggle
