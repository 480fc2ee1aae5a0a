// The viewer window's problem-report button: a speech bubble with an
// exclamation mark in the title bar; a click runs the session's action (it
// opens the problem-report sheet).
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace corvane_viewer_linux::report_button {

// The bubble on a 22 x 18 grid fitted into w x h, in `rgba`.
void draw_glyph(cairo_t* cr, double w, double h, const double rgba[4]);

class ReportButtonView {
 public:
  static constexpr int WIDTH = 24;
  static constexpr int HEIGHT = 24;

  explicit ReportButtonView(std::function<void()> action);
  ~ReportButtonView();
  ReportButtonView(const ReportButtonView&) = delete;
  ReportButtonView& operator=(const ReportButtonView&) = delete;

  GtkWidget* widget() const noexcept { return view_; }

 private:
  GtkWidget* view_ = nullptr;
};

}  // namespace corvane_viewer_linux::report_button
