// The viewer window's problem-report button: a speech bubble with an
// exclamation mark in the title bar; a click runs the session's action (it
// opens the problem-report sheet).
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "corvane_viewer_linux/title_bar_glyph.h"

namespace corvane_viewer_linux::report_button {

// The bubble on a 22 x 18 grid fitted into w x h, in `colour`.
void draw_glyph(cairo_t* cr, double w, double h, const title_bar_glyph::Rgba& colour);

class ReportButtonView : public title_bar_glyph::GlyphView {
 public:
  static constexpr int WIDTH = 24;
  static constexpr int HEIGHT = 24;

  explicit ReportButtonView(std::function<void()> action)
      : GlyphView(WIDTH, HEIGHT, title_bar_glyph::in_label_colour(draw_glyph), title_bar_glyph::run_action(std::move(action))) {}
};

}  // namespace corvane_viewer_linux::report_button
