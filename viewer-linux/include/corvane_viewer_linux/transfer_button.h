// The viewer window's file-transfer button: two opposed arrows in the title
// bar; a click runs the session's action (it opens the transfer window).
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "corvane_viewer_linux/title_bar_glyph.h"

namespace corvane_viewer_linux::transfer_button {

// The two arrows on a 22 x 18 grid fitted into w x h, in `colour`.
void draw_glyph(cairo_t* cr, double w, double h, const title_bar_glyph::Rgba& colour);

class TransferButtonView : public title_bar_glyph::GlyphView {
 public:
  static constexpr int WIDTH = 24;
  static constexpr int HEIGHT = 24;

  explicit TransferButtonView(std::function<void()> action)
      : GlyphView(WIDTH, HEIGHT, title_bar_glyph::in_label_colour(draw_glyph), title_bar_glyph::run_action(std::move(action))) {}
};

}  // namespace corvane_viewer_linux::transfer_button
