#include "corvane_viewer_linux/transfer_button.h"

#include "corvane_viewer_linux/title_bar_glyph.h"

namespace corvane_viewer_linux::transfer_button {

namespace glyph = title_bar_glyph;

void draw_glyph(cairo_t* cr, double w, double h, const double rgba[4]) {
  const glyph::Grid g = glyph::place(0, 0, w, h, 22, 18);
  if (!(g.e > 0)) return;
  auto mv = [&](double u, double v) { cairo_move_to(cr, g.x(u), g.y(v)); };
  auto ln = [&](double u, double v) { cairo_line_to(cr, g.x(u), g.y(v)); };
  cairo_save(cr);
  cairo_new_path(cr);
  mv(3, 6), ln(19, 6);
  mv(16, 3), ln(19, 6), ln(16, 9);
  mv(19, 12), ln(3, 12);
  mv(6, 9), ln(3, 12), ln(6, 15);
  cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
  cairo_set_line_width(cr, g.line_width());
  cairo_stroke(cr);
  cairo_restore(cr);
}

TransferButtonView::TransferButtonView(std::function<void()> action) {
  view_ = glyph::make_view(
      WIDTH, HEIGHT,
      [](GtkWidget* view, cairo_t* cr, double w, double h) {
        const auto c = glyph::label_colour(view);
        const double rgba[4] = {c.r, c.g, c.b, c.a};
        draw_glyph(cr, w, h, rgba);
      },
      [action = std::move(action)](GtkWidget*, GdkEventButton*) {
        if (action) action();
      });
}

TransferButtonView::~TransferButtonView() {
  if (view_ != nullptr) g_object_unref(view_);
}

}  // namespace corvane_viewer_linux::transfer_button
