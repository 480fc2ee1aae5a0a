/*
 * Fits a picture's aspect into a box, centred on the spare axis: 1600x900 in 1000x1000 gives
 * 1000x562.5 at y 218.75.
 */
#include "corvane_viewer_linux/content_layer.h"

namespace corvane_viewer_linux::content_layer {

Fit aspect_fit(double width, double height, double bw, double bh) noexcept {
  // Negated tests catch NaN as well as zero.
  if (!(width > 0) || !(height > 0) || !(bw > 0) || !(bh > 0)) return {};
  const double aspect = width / height;
  Fit f;
  if (bw / bh > aspect) {
    f.height = bh;
    f.width = aspect * bh;
    f.x = (bw - f.width) * 0.5;
  } else {
    f.width = bw;
    f.height = bw / aspect;
    f.y = (bh - f.height) * 0.5;
  }
  return f;
}

}  // namespace corvane_viewer_linux::content_layer
