// From a point in the viewer's view to remote-screen pixels, under
// aspect-fit letterboxing (the picture is centred with bars on two sides).
#pragma once

#include <utility>

namespace corvane_viewer_core::coords {

// (x, y) in a view of view_width x view_height showing a remote screen of
// remote_width x remote_height; the result is clamped to 0 .. the remote
// size. Any size 0 or below gives (0, 0).
std::pair<double, double> map_local_to_remote(double x, double y, double view_width, double view_height,
                                              double remote_width, double remote_height) noexcept;

}  // namespace corvane_viewer_core::coords
