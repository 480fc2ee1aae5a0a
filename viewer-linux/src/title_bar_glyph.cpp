/*
 * Helpers for small clickable drawings: sizing a glyph, rounding corners, picking the theme's text
 * colour and wrapping a draw and a click function in a GTK widget. make_view puts both functions
 * in one heap object tied to the widget, and GTK's signals reach them through on_draw and
 * on_press. The path helpers only add to cairo's path, so the caller strokes or fills it.
 */
#include "corvane_viewer_linux/title_bar_glyph.h"

#include <algorithm>
#include <cmath>

namespace corvane_viewer_linux::title_bar_glyph {

namespace title_bar_glyph_impl {
namespace {

struct ViewFns {
  DrawFn draw;
  ClickFn click;
};

gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  auto* fns = static_cast<ViewFns*>(data);
  if (fns->draw) fns->draw(w, cr, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
  return TRUE;
}

gboolean on_press(GtkWidget* w, GdkEventButton* event, gpointer data) {
  // A double click also sends GDK_2BUTTON_PRESS besides its two plain presses; skipping that keeps
  // it to one click call a press.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto* fns = static_cast<ViewFns*>(data);
  if (fns->click) fns->click(w, event);
  return TRUE;
}

}  // namespace
}  // namespace title_bar_glyph_impl

using namespace title_bar_glyph_impl;

Grid place(double bx, double by, double w, double h, double gw, double gh) noexcept {
  Grid g;
  // The tighter side decides: a 10 x 10 grid in a 40 x 20 box gives e = 0.85 * min(4, 2) = 1.7, so
  // it is 17 wide and x0 is bx + 11.5.
  g.e = 0.85 * std::min(w / gw, h / gh);
  g.x0 = bx + (w - gw * g.e) / 2;
  g.y0 = by + (h - gh * g.e) / 2;
  return g;
}

void arc_through_corner(cairo_t* cr, double x1, double y1, double x2, double y2, double radius) {
  double x0 = x1, y0 = y1;
  if (cairo_has_current_point(cr)) cairo_get_current_point(cr, &x0, &y0);
  const double ax = x0 - x1, ay = y0 - y1;  // corner to start
  const double bx = x2 - x1, by = y2 - y1;  // corner to end
  const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
  const double cross = ax * by - ay * bx;
  // With no radius, a side of no length or sides in one line, no arc fits and the path just goes
  // to the corner; the divisions below rely on this.
  if (radius <= 0 || la == 0 || lb == 0 || std::abs(cross) < 1e-12 * la * lb) {
    cairo_line_to(cr, x1, y1);
    return;
  }
  const double ux = ax / la, uy = ay / la, vx = bx / lb, vy = by / lb;
  const double theta = std::acos(std::clamp(ux * vx + uy * vy, -1.0, 1.0));  // angle at the corner
  // Distance from the corner to where the arc touches each side: for a right angle and radius 4 it
  // is 4, and the centre lies about 5.66 away.
  const double tangent = radius / std::tan(theta / 2);
  const double t1x = x1 + ux * tangent, t1y = y1 + uy * tangent;
  const double t2x = x1 + vx * tangent, t2y = y1 + vy * tangent;
  const double bisx = ux + vx, bisy = uy + vy;
  const double bl = std::hypot(bisx, bisy);
  const double centre = radius / std::sin(theta / 2);
  const double cx = x1 + bisx / bl * centre, cy = y1 + bisy / bl * centre;
  const double a1 = std::atan2(t1y - cy, t1x - cx);
  const double a2 = std::atan2(t2y - cy, t2x - cx);
  cairo_line_to(cr, t1x, t1y);
  // Travelling start -> corner -> end turns clockwise on screen (y down)
  // when the cross product of the two directions is positive.
  const double turn = (x1 - x0) * (y2 - y1) - (y1 - y0) * (x2 - x1);
  if (turn > 0) {
    cairo_arc(cr, cx, cy, radius, a1, a2);
  } else {
    cairo_arc_negative(cr, cx, cy, radius, a1, a2);
  }
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double radius) {
  // A 30 x 10 box with radius 8 gets r = 5, so its arcs meet without overlapping.
  const double r = std::min({radius, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

Rgba label_colour(GtkWidget* widget) {
  GdkRGBA c{0.92, 0.92, 0.92, 1.0};
  if (widget != nullptr) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &c);
  }
  return {c.red, c.green, c.blue, c.alpha};
}

Rgba secondary_label_colour(GtkWidget* widget) {
  Rgba c = label_colour(widget);
  c.a *= 0.55;
  return c;
}

void set_source(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

DrawFn in_label_colour(void (*glyph)(cairo_t* cr, double width, double height, const Rgba& colour)) {
  // The colour is looked up at each draw, so a theme change shows at the next one.
  return [glyph](GtkWidget* view, cairo_t* cr, double w, double h) { glyph(cr, w, h, label_colour(view)); };
}

ClickFn run_action(std::function<void()> action) {
  return [action = std::move(action)](GtkWidget*, GdkEventButton*) {
    if (action) action();
  };
}

GtkWidget* make_view(int width, int height, DrawFn draw, ClickFn click) {
  GtkWidget* area = gtk_drawing_area_new();
  // Turns the new widget's floating reference into a real one, which the caller must release.
  g_object_ref_sink(area);
  gtk_widget_set_size_request(area, width, height);
  gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
  auto* fns = new ViewFns{std::move(draw), std::move(click)};
  // Frees the functions with the widget, so the pointer given to both signal handlers stays valid
  // while they can run.
  g_object_set_data_full(G_OBJECT(area), "corvane-view-fns", fns, [](gpointer p) { delete static_cast<ViewFns*>(p); });
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), fns);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_press), fns);
  return area;
}

}  // namespace corvane_viewer_linux::title_bar_glyph
