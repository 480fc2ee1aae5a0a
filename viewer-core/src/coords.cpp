/*
 * Maps a point in a viewer window to remote-screen pixels by undoing a centred, aspect-preserving
 * fit.
 */
#include "corvane_viewer_core/coords.h"

#include <algorithm>

namespace corvane_viewer_core::coords {

std::pair<double, double> map_local_to_remote(double x, double y, double vw, double vh, double rw,
                                              double rh) noexcept {
  if (vw <= 0 || vh <= 0 || rw <= 0 || rh <= 0) return {0.0, 0.0};
  const double remote_aspect = rw / rh;
  double cw, ch, ox, oy;
  if (vw / vh > remote_aspect) {
    // Wider than the remote screen: bars left and right.
    cw = remote_aspect * vh;
    ch = vh;
    ox = (vw - cw) * 0.5;
    oy = 0;
  } else {
    cw = vw;
    ch = vw / remote_aspect;
    ox = 0;
    oy = (vh - ch) * 0.5;
  }
  // Points on the bars clamp to the nearest edge: for a 1000x1000 view of a 1600x800 screen, y 100
  // lies above oy 250 and gives 0.
  return {std::clamp((x - ox) / cw * rw, 0.0, rw), std::clamp((y - oy) / ch * rh, 0.0, rh)};
}

}  // namespace corvane_viewer_core::coords
