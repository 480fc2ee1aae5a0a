/*
 * Draws a console-shaped glyph as a single path, red while the shared view-only flag is set and
 * green otherwise, and runs the toggle callback on a click.
 */
#include "corvane_viewer_linux/control_toggle.h"

namespace corvane_viewer_linux::control_toggle {

namespace glyph = title_bar_glyph;

void draw_glyph(cairo_t* cr, double w, double h, bool view_only) {
  // Shapes below use a 58 by 96 grid: g.x and g.y map points, g.e scales lengths such as radii.
  const glyph::Grid g = glyph::place(0, 0, w, h, 58, 96);
  auto mv = [&](double u, double v) { cairo_move_to(cr, g.x(u), g.y(v)); };
  auto ln = [&](double u, double v) { cairo_line_to(cr, g.x(u), g.y(v)); };
  auto arc = [&](double cu, double cv, double tu, double tv, double r) {
    glyph::arc_through_corner(cr, g.x(cu), g.y(cv), g.x(tu), g.y(tv), r * g.e);
  };
  cairo_save(cr);
  cairo_new_path(cr);
  // Body.
  mv(6, 0);
  ln(52, 0);
  arc(58, 0, 58, 6, 6);
  ln(58, 74);
  arc(58, 96, 36, 96, 22);
  ln(6, 96);
  arc(0, 96, 0, 90, 6);
  ln(0, 6);
  arc(0, 0, 6, 0, 6);
  cairo_close_path(cr);
  // Screen.
  glyph::rounded_rect(cr, g.x(9), g.y(11), 40 * g.e, 32 * g.e, 3 * g.e);
  // Cross pad.
  const double pad[][2] = {{16, 55.5}, {24, 55.5}, {24, 61.5}, {30, 61.5}, {30, 69.5}, {24, 69.5},
                           {24, 75.5}, {16, 75.5}, {16, 69.5}, {10, 69.5}, {10, 61.5}, {16, 61.5}};
  cairo_new_sub_path(cr);
  mv(pad[0][0], pad[0][1]);
  for (const auto& p : pad) ln(p[0], p[1]);
  cairo_close_path(cr);
  // Buttons: circles of diameter 9.2 by their bounding boxes' corners.
  for (const auto& b : {std::pair{39.4, 56.4}, std::pair{45.4, 66.4}}) {
    // Without a new sub-path cairo_arc would draw a line from the current point to the circle. The
    // first button's centre is (39.4 + 4.6, 56.4 + 4.6) = (44, 61).
    cairo_new_sub_path(cr);
    cairo_arc(cr, g.x(b.first + 4.6), g.y(b.second + 4.6), 4.6 * g.e, 0, 2 * G_PI);
    cairo_close_path(cr);
  }
  // Screen, pad and buttons lie inside the body, so even-odd filling leaves them as holes whatever
  // their winding.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  glyph::set_source(cr, view_only ? glyph::SYSTEM_RED : glyph::SYSTEM_GREEN);
  cairo_fill(cr);
  cairo_restore(cr);
}

ControlToggleView::ControlToggleView(SharedFlag view_only, std::function<void()> toggle)
    : GlyphView(
          WIDTH, HEIGHT,
          [view_only](GtkWidget*, cairo_t* cr, double w, double h) {
            draw_glyph(cr, w, h, view_only && view_only->load());
          },
          [toggle = std::move(toggle)](GtkWidget* view, GdkEventButton*) {
            // The callback runs before the redraw is queued, so a flag it changes shows in the new
            // colour.
            if (toggle) toggle();
            gtk_widget_queue_draw(view);
          }) {}

void ControlToggleView::refresh() { gtk_widget_queue_draw(widget()); }

}  // namespace corvane_viewer_linux::control_toggle
