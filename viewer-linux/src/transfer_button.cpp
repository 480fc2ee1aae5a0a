/*
 * Draws two opposed horizontal arrows, the upper pointing right and the lower left, on a 22 by 18
 * grid that glyph::place fits into the given area.
 */
#include "corvane_viewer_linux/transfer_button.h"

namespace corvane_viewer_linux::transfer_button {

namespace glyph = title_bar_glyph;

void draw_glyph(cairo_t* cr, double w, double h, const glyph::Rgba& colour) {
  const glyph::Grid g = glyph::place(0, 0, w, h, 22, 18);
  // The negated comparison also returns on NaN, which g.e <= 0 would let through.
  if (!(g.e > 0)) return;
  auto mv = [&](double u, double v) { cairo_move_to(cr, g.x(u), g.y(v)); };
  auto ln = [&](double u, double v) { cairo_line_to(cr, g.x(u), g.y(v)); };
  cairo_save(cr);
  cairo_new_path(cr);
  mv(3, 6), ln(19, 6);
  mv(16, 3), ln(19, 6), ln(16, 9);
  mv(19, 12), ln(3, 12);
  mv(6, 9), ln(3, 12), ln(6, 15);
  glyph::set_source(cr, colour);
  cairo_set_line_width(cr, g.line_width());
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace corvane_viewer_linux::transfer_button
