// What a viewer window shows in its content area: a layer that draws itself
// with cairo into the window's drawing area. The video display sink and the
// tile sink are the two layers (display.h, tile_display.h).
//
// attach, detach, resized and draw are called on the main thread only, by
// the window that shows the layer; a layer is shown by one window at a time.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "corvane_viewer_core/platform/tile_sink.h"
#include "corvane_viewer_core/platform/video_display_sink.h"

namespace corvane_viewer_linux::content_layer {

// An owned cairo surface.
struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// A picture of width x height fitted into bounds of bw x bh, keeping its
// aspect ratio and centred: origin and size in the bounds' coordinates
// (top-left origin). Empty (all 0) when any of the four sizes is not above 0.
struct Fit {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
Fit aspect_fit(double width, double height, double bw, double bh) noexcept;

class ContentLayer {
 public:
  virtual ~ContentLayer() = default;
  // The drawing area that shows the layer from now on: the layer asks it
  // to redraw (gtk_widget_queue_draw) when it has something new.
  virtual void attach(GtkWidget* area) = 0;
  // The drawing area is going away; nothing is redrawn until the next attach.
  virtual void detach() = 0;
  // The area's new size in device pixels.
  virtual void resized(int width_px, int height_px) { (void)width_px, (void)height_px; }
  // Paints the area, `width` by `height` in the area's own units.
  virtual void draw(cairo_t* cr, double width, double height) = 0;
};

// The sinks as the platform factory builds them: the viewer's interface
// and the layer the window shows, in one object.
class DisplaySinkLayer : public corvane_viewer_core::traits::VideoDisplaySink, public ContentLayer {};
class TileSinkLayer : public corvane_viewer_core::tile_sink::TileSink, public ContentLayer {};

// The layer a sink is, for a window to show; null for a sink that draws
// nowhere (a test's) or none.
template <class Sink>
std::shared_ptr<ContentLayer> layer_of(const std::shared_ptr<Sink>& sink) {
  return std::dynamic_pointer_cast<ContentLayer>(sink);
}

}  // namespace corvane_viewer_linux::content_layer
