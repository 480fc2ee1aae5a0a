/*
 * Draws an image that already sits in shared memory by having the X server copy it straight into
 * cairo's X11 target. put first refuses what a plain pixel copy could not reproduce, then attaches
 * the segment on first use and sends a request for each visible clip rectangle. Those requests are
 * asynchronous, so put records the last one and finish_reads waits for it. That wait has to come
 * before the pixels are written again; forget and the destructor make it before they detach.
 */
#include "shm_present.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <utility>
#include <vector>

#include "corvane_core/logging.h"

namespace corvane_viewer_linux::shm_present {

namespace {

namespace logging = corvane_core::logging;
constexpr std::string_view kTarget = "corvane_viewer_linux::shm_present";

// The bound keeps later casts to int in range and turns away infinity, which equals its own floor;
// NaN fails the first comparison.
bool integral(double v) { return std::floor(v) == v && std::abs(v) < 1e9; }

// Whether depth 24 is stored as 32 bits a pixel in the server's pixmaps.
bool depth24_is_32bpp(Display* dpy) {
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n);
  bool ok = false;
  for (int i = 0; i < n; ++i) {
    if (formats[i].depth == 24) ok = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  return ok;
}

}  // namespace

struct ShmPresenter::Impl {
  GdkDisplay* gdk_display = nullptr;
  Display* dpy = nullptr;
  // Attached segments by id; the map's nodes stay put (Xlib is handed them).
  std::map<int, XShmSegmentInfo> attached;
  bool broken = false;  // an attach failed: the X server cannot read ours
  bool pending = false;
  unsigned long last_request = 0;
};

std::unique_ptr<ShmPresenter> ShmPresenter::for_widget(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  // The bytes B, G, R, x read as 0xRRGGBB only when a 32-bit pixel is stored lowest byte first.
  if (!XShmQueryExtension(dpy) || ImageByteOrder(dpy) != LSBFirst || !depth24_is_32bpp(dpy)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->gdk_display = display;
  impl->dpy = dpy;
  return std::unique_ptr<ShmPresenter>(new ShmPresenter(std::move(impl)));
}

ShmPresenter::ShmPresenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ShmPresenter::~ShmPresenter() {
  finish_reads();
  for (auto& [id, info] : impl_->attached) XShmDetach(impl_->dpy, &info);
  if (!impl_->attached.empty()) XFlush(impl_->dpy);
}

void ShmPresenter::finish_reads() {
  if (!impl_->pending) return;
  impl_->pending = false;
  // The round trip is skipped if the server is already known to be past that request, as with
  // last_request 120 and 125 processed.
  if (LastKnownRequestProcessed(impl_->dpy) < impl_->last_request) XSync(impl_->dpy, False);
}

void ShmPresenter::forget(int segment_id) {
  auto it = impl_->attached.find(segment_id);
  if (it == impl_->attached.end()) return;
  finish_reads();
  XShmDetach(impl_->dpy, &it->second);
  impl_->attached.erase(it);
}

bool ShmPresenter::put(cairo_t* cr, const shm_pixels::ShmPixelMemory::Segment& segment, const std::uint8_t* data,
                       int iw, int ih, double x, double y) {
  Impl& m = *impl_;
  if (m.broken || iw <= 0 || ih <= 0) return false;
  const std::size_t bytes = static_cast<std::size_t>(iw) * 4 * static_cast<std::size_t>(ih);
  // The server finds the pixels by their offset in the segment, so the whole image must lie inside
  // it: 100 x 50 pixels need 20000 bytes.
  if (data < segment.base || data + bytes > segment.base + segment.bytes) return false;
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_XLIB || cairo_xlib_surface_get_display(target) != m.dpy ||
      cairo_xlib_surface_get_depth(target) != 24) {
    return false;
  }
  Visual* visual = cairo_xlib_surface_get_visual(target);
  if (visual == nullptr || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    return false;
  }
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(target, &sx, &sy);
  cairo_matrix_t mx;
  cairo_get_matrix(cr, &mx);
  // Only a shift is allowed; a scaled target, such as a device scale of 2, is left to cairo.
  if (sx != 1 || sy != 1 || mx.xx != 1 || mx.yy != 1 || mx.xy != 0 || mx.yx != 0) return false;
  // The image's corner in the target's pixels: device space shifted by the
  // surface's device offset (a paint of part of a window draws into a
  // buffer whose origin is that part's).
  double dx = x, dy = y;
  cairo_user_to_device(cr, &dx, &dy);
  double offset_x = 0, offset_y = 0;
  cairo_surface_get_device_offset(target, &offset_x, &offset_y);
  dx += offset_x;
  dy += offset_y;
  if (!integral(x) || !integral(y) || !integral(dx) || !integral(dy)) return false;

  // The parts to put: the clip's rectangles within the image, in image pixels.
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  if (clip->status != CAIRO_STATUS_SUCCESS) {
    cairo_rectangle_list_destroy(clip);
    return false;
  }
  struct Part {
    int x, y, w, h;
  };
  std::vector<Part> parts;
  bool whole_pixels = true;
  for (int i = 0; i < clip->num_rectangles; ++i) {
    const cairo_rectangle_t& r = clip->rectangles[i];
    if (!integral(r.x) || !integral(r.y) || !integral(r.width) || !integral(r.height)) whole_pixels = false;
    // Clip edges become image pixels, cut to the image: with x = 20, iw = 100 and a clip from 0 to
    // 50, left is max(-20, 0) = 0 and right is min(30, 100) = 30.
    const double left = std::max(r.x - x, 0.0), top = std::max(r.y - y, 0.0);
    const double right = std::min(r.x + r.width - x, static_cast<double>(iw));
    const double bottom = std::min(r.y + r.height - y, static_cast<double>(ih));
    if (right > left && bottom > top) {
      parts.push_back({static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                       static_cast<int>(bottom - top)});
    }
  }
  cairo_rectangle_list_destroy(clip);
  if (!whole_pixels) return false;
  // Nothing is visible, which counts as done, so the caller need not draw.
  if (parts.empty()) return true;

  auto it = m.attached.find(segment.id);
  if (it == m.attached.end()) {
    XShmSegmentInfo info{};
    info.shmid = segment.id;
    info.shmaddr = const_cast<char*>(reinterpret_cast<const char*>(segment.base));
    info.readOnly = True;
    // A refused attach arrives as an X error after the call returns; popping the trap waits for
    // it, and without the trap GDK's handler would end the program.
    gdk_x11_display_error_trap_push(m.gdk_display);
    const Bool sent = XShmAttach(m.dpy, &info);
    const int error = gdk_x11_display_error_trap_pop(m.gdk_display);
    if (!sent || error != 0) {
      m.broken = true;
      logging::info(kTarget, "the X server cannot read shared memory; drawing with copies", {{"x_error", error}});
      return false;
    }
    it = m.attached.emplace(segment.id, info).first;
  }
  XImage* image = XShmCreateImage(m.dpy, visual, 24, ZPixmap, const_cast<char*>(reinterpret_cast<const char*>(data)),
                                  &it->second, static_cast<unsigned>(iw), static_cast<unsigned>(ih));
  if (image == nullptr) return false;
  if (image->bytes_per_line != iw * 4 || image->bits_per_pixel != 32) {
    image->data = nullptr;
    XDestroyImage(image);
    return false;
  }
  // Drawing that cairo still holds back must reach the drawable before the puts, or it could land
  // on top of them.
  cairo_surface_flush(target);
  const Drawable drawable = cairo_xlib_surface_get_drawable(target);
  GC gc = XCreateGC(m.dpy, drawable, 0, nullptr);
  const int ox = static_cast<int>(dx), oy = static_cast<int>(dy);
  for (const auto& p : parts) {
    XShmPutImage(m.dpy, drawable, gc, image, p.x, p.y, ox + p.x, oy + p.y, static_cast<unsigned>(p.w),
                 static_cast<unsigned>(p.h), False);
  }
  // Taken before XFreeGC adds a request, so this is the last put's number; the puts ask for no
  // completion event, so finish_reads relies on it.
  m.last_request = NextRequest(m.dpy) - 1;
  XFreeGC(m.dpy, gc);
  image->data = nullptr;
  XDestroyImage(image);
  cairo_surface_mark_dirty(target);
  m.pending = true;
  ++puts_;
  return true;
}

}  // namespace corvane_viewer_linux::shm_present
