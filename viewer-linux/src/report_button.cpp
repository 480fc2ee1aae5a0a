/*
 * Draws a speech bubble with an exclamation mark, scaled from a 22 by 18 grid into the given box
 * and stroked in one pass.
 */
#include "corvane_viewer_linux/report_button.h"

namespace corvane_viewer_linux::report_button {

namespace glyph = title_bar_glyph;

void draw_glyph(cairo_t* cr, double w, double h, const glyph::Rgba& colour) {
  const glyph::Grid g = glyph::place(0, 0, w, h, 22, 18);
  if (!(g.e > 0)) return;
  cairo_save(cr);
  cairo_new_path(cr);
  glyph::rounded_rect(cr, g.x(1), g.y(1), 20 * g.e, 12 * g.e, 3 * g.e);
  cairo_move_to(cr, g.x(5), g.y(13));
  cairo_line_to(cr, g.x(5), g.y(16.96));
  cairo_line_to(cr, g.x(10), g.y(13));
  cairo_move_to(cr, g.x(11), g.y(4));
  cairo_line_to(cr, g.x(11), g.y(8));
  // Starts a separate piece of the path; otherwise cairo_arc() would join the dot to the stem
  // above.
  cairo_new_sub_path(cr);
  cairo_arc(cr, g.x(11), g.y(10), 1 * g.e, 0, 2 * G_PI);
  glyph::set_source(cr, colour);
  cairo_set_line_width(cr, g.line_width());
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace corvane_viewer_linux::report_button
