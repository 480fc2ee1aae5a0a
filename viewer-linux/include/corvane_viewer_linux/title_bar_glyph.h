// What the viewer window's title-bar views share: a small cairo-drawn
// widget that runs a closure on a click, the design grid their glyphs are
// drawn on, a rounded corner drawn as an arc through the corner point, and
// the colours they draw in.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <utility>

namespace corvane_viewer_linux::title_bar_glyph {

// A design grid of gw x gh units scaled into bounds (bx, by, w, h): scale
// e = 0.85 x min(w / gw, h / gh), the grid centred in the bounds.
struct Grid {
  double e = 0;
  double x0 = 0;
  double y0 = 0;

  double x(double u) const noexcept { return x0 + u * e; }
  double y(double v) const noexcept { return y0 + v * e; }
  // Stroked glyphs: e x 1.6, at least 1.
  double line_width() const noexcept { return e * 1.6 < 1 ? 1 : e * 1.6; }
};
Grid place(double bx, double by, double w, double h, double gw, double gh) noexcept;

// From the current point towards the corner (x1, y1), turning towards
// (x2, y2) along an arc of `radius` tangent to both lines (the PostScript
// arct): a line to the first tangent point, then the arc. Collinear points
// or a zero radius give a line to the corner.
void arc_through_corner(cairo_t* cr, double x1, double y1, double x2, double y2, double radius);

// A rounded rectangle path.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double radius);

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
// The control toggle's two states (the dark appearance's red and green).
inline constexpr Rgba SYSTEM_RED{1.0, 0.271, 0.227, 1.0};
inline constexpr Rgba SYSTEM_GREEN{0.188, 0.820, 0.345, 1.0};
// The widget's text colour, and the same at 55% for secondary glyphs.
Rgba label_colour(GtkWidget* widget);
Rgba secondary_label_colour(GtkWidget* widget);
void set_source(cairo_t* cr, const Rgba& c);

using DrawFn = std::function<void(GtkWidget* view, cairo_t* cr, double width, double height)>;
using ClickFn = std::function<void(GtkWidget* view, GdkEventButton* event)>;

// A new drawing area of width x height that paints with `draw` and runs
// `click` on a primary-button press. The functions are dropped when the
// widget is destroyed. The caller owns the returned (sunk) reference.
GtkWidget* make_view(int width, int height, DrawFn draw, ClickFn click);

// Paints `glyph` in the view's label colour.
DrawFn in_label_colour(void (*glyph)(cairo_t* cr, double width, double height, const Rgba& colour));
// Runs `action` on every click.
ClickFn run_action(std::function<void()> action);

// A title-bar view: holds one reference to a view made by make_view.
class GlyphView {
 public:
  GlyphView(int width, int height, DrawFn draw, ClickFn click)
      : view_(make_view(width, height, std::move(draw), std::move(click))) {}
  ~GlyphView() { g_object_unref(view_); }
  GlyphView(const GlyphView&) = delete;
  GlyphView& operator=(const GlyphView&) = delete;

  GtkWidget* widget() const noexcept { return view_; }

 private:
  GtkWidget* view_;
};

}  // namespace corvane_viewer_linux::title_bar_glyph
