// The viewer window's file-transfer button: two opposed arrows in the title
// bar; a click runs the session's action (it opens the transfer window).
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace corvane_viewer_linux::transfer_button {

// The two arrows on a 22 x 18 grid fitted into w x h, in `rgba`.
void draw_glyph(cairo_t* cr, double w, double h, const double rgba[4]);

class TransferButtonView {
 public:
  static constexpr int WIDTH = 24;
  static constexpr int HEIGHT = 24;

  explicit TransferButtonView(std::function<void()> action);
  ~TransferButtonView();
  TransferButtonView(const TransferButtonView&) = delete;
  TransferButtonView& operator=(const TransferButtonView&) = delete;

  GtkWidget* widget() const noexcept { return view_; }

 private:
  GtkWidget* view_ = nullptr;
};

}  // namespace corvane_viewer_linux::transfer_button
