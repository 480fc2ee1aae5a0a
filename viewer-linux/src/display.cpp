/*
 * Shows decoded video in a GTK drawing area through Cairo. enqueue_decoded() keeps the newest
 * picture and posts a conversion to the worker, which scales it to the fitted size, leaves it in
 * pending and asks the main thread for a redraw; draw() then moves it to shown and paints it with
 * the cursor on top. Both hand-over slots hold one picture, so a slow stage skips pictures instead
 * of queueing them. The scaler belongs to the worker, and the area, cursor and shown picture to
 * the main thread. Tracing and counters watch the same path.
 */
#include "corvane_viewer_linux/display.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "corvane_core/counting.h"
#include "corvane_core/logging.h"
#include "corvane_core/serial_worker.h"
#include "corvane_viewer_linux/decoder.h"

namespace corvane_viewer_linux::display {

using corvane_core::counting::saturating_add;

namespace display_impl {

// Held by the sink's state (so not file-local).
using Surface = content_layer::CairoSurface;

// A converted picture on its way to, or on, the screen.
struct Picture {
  Surface surface;
  std::uint64_t enqueued_us = 0;  // when the sink took the decoded picture
  int picture_w = 0;              // the decoded picture's size (its aspect)
  int picture_h = 0;
};

struct Input {
  decoder::DecodedImage image;
  std::uint64_t enqueued_us = 0;
};

namespace {

namespace logging = corvane_core::logging;
namespace dt = corvane_viewer_core::display_trace;
using content_layer::aspect_fit;

constexpr std::string_view kTarget = "corvane_viewer_linux::display";
constexpr int kMaxSide = 16384;

// The YUVJ formats imply full range by themselves, even when color_range is not set.
bool full_range(const AVFrame& f) {
  const auto fmt = static_cast<AVPixelFormat>(f.format);
  return f.color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUVJ422P ||
         fmt == AV_PIX_FMT_YUVJ444P;
}

}  // namespace
}  // namespace display_impl

using namespace display_impl;

// Held by shared pointer in the sink and in the tasks it posts, so a task that runs after the sink
// is gone still finds valid state. Where in_mu and out_mu are held together, in_mu is taken first;
// keep that order to avoid a deadlock.
struct CairoVideoDisplaySink::State {
  State(bool trace, std::shared_ptr<main_loop::MainThread> m) : main(std::move(m)), tracing(trace) {}
  ~State() { sws_freeContext(sws); }

  std::shared_ptr<main_loop::MainThread> main;
  const bool tracing;

  std::atomic<std::uint64_t> frame_count{0};
  std::atomic<bool> received{false};
  std::atomic<std::uint64_t> display_w{0};
  std::atomic<std::uint64_t> display_h{0};
  std::atomic<int> target_w{0};  // the drawing area in device pixels, 0 before it was allocated
  std::atomic<int> target_h{0};

  std::mutex trace_mu;
  dt::DisplayTraceWindow trace;
  std::mutex metrics_mu;
  std::optional<dt::RendererMetricsSnapshot> metrics;
  std::atomic<bool> metrics_in_flight{false};

  // The next picture to convert (newest wins) and whether a conversion is
  // queued on the worker for it.
  std::mutex in_mu;
  std::optional<Input> next_in;
  bool conversion_posted = false;

  // Conversion thread only.
  SwsContext* sws = nullptr;
  SwsContext* sws_configured = nullptr;  // the context the colour details were set on
  std::pair<int, int> sws_details{-1, -1};

  // The converted picture waiting for the main thread (newest wins).
  mutable std::mutex out_mu;
  Picture pending;
  // Set when a redraw is posted and cleared by draw(), or by the posted task when there is no
  // area. While it is set, newer pictures just replace pending.
  bool redraw_posted = false;
  Counters counters;

  // Main thread only.
  GtkWidget* area = nullptr;
  Picture shown;
  // Position as fractions of the picture, 0 to 1 on each axis, not in pixels.
  std::optional<std::pair<double, double>> cursor;

  void trace_event(dt::Stage stage, std::optional<std::uint64_t> pts) {
    if (!tracing) return;
    const std::uint64_t now = trace_uptime_raw_micros();
    std::lock_guard lock(trace_mu);
    trace.record(stage, now, pts);
  }

  void queue_draw() {
    if (area != nullptr) gtk_widget_queue_draw(area);
  }

  static void convert(const std::shared_ptr<State>& s);
};

// Microseconds from a clock that time adjustments do not touch, saturating on overflow and 0 if
// the clock cannot be read. For example 12 s and 345678 ns give 12000345.
std::uint64_t trace_uptime_raw_micros() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto secs = static_cast<std::uint64_t>(ts.tv_sec);
  const std::uint64_t us = secs > kMax / 1000000 ? kMax : secs * 1000000;
  return saturating_add(us, static_cast<std::uint64_t>(ts.tv_nsec) / 1000);
}

// Maps a fractional position into the fitted picture, not the whole box, so the cursor stays off
// the bars. A 1920x1080 picture in a 1000x1000 box is 562.5 high at y 218.75, so (0.5, 0) gives
// (500, 218.75).
std::optional<std::pair<double, double>> cursor_point(double bw, double bh, std::uint64_t display_w,
                                                      std::uint64_t display_h,
                                                      std::optional<std::pair<double, double>> position) noexcept {
  if (!position || display_w == 0 || display_h == 0) return std::nullopt;
  const auto fit = aspect_fit(static_cast<double>(display_w), static_cast<double>(display_h), bw, bh);
  if (!(fit.width > 0)) return std::nullopt;
  const double fx = std::clamp(position->first, 0.0, 1.0);
  const double fy = std::clamp(position->second, 0.0, 1.0);
  // std::clamp lets NaN through because its comparisons are false, so it is caught here.
  if (std::isnan(fx) || std::isnan(fy)) return std::nullopt;
  return std::make_pair(fit.x + fx * fit.width, fit.y + fy * fit.height);
}

CairoVideoDisplaySink::CairoVideoDisplaySink(bool media_trace, std::shared_ptr<main_loop::MainThread> main)
    : state_(std::make_shared<State>(media_trace, std::move(main))),
      worker_(std::make_unique<corvane_core::worker::SerialWorker>("cv-video-display")) {}

CairoVideoDisplaySink::~CairoVideoDisplaySink() { worker_->stop(); }

void CairoVideoDisplaySink::enqueue_decoded(traits::DecodedSample sample) {
  auto* image = sample.get<decoder::DecodedImage>();
  // A sample holding another type is ignored and not counted.
  if (image == nullptr) return;
  State& s = *state_;
  const std::uint64_t now = trace_uptime_raw_micros();
  s.trace_event(dt::Stage::Decoded, image->pts_us);
  s.frame_count.fetch_add(1);
  s.received.store(true);
  if (image->frame && image->frame->width > 0 && image->frame->height > 0) {
    s.display_w.store(static_cast<std::uint64_t>(image->frame->width));
    s.display_h.store(static_cast<std::uint64_t>(image->frame->height));
  }
  bool post = false;
  {
    std::lock_guard lock(s.in_mu);
    // An input still waiting here is overwritten unconverted and counts as replaced. The counters
    // are guarded by out_mu, hence the nested lock.
    if (s.next_in) {
      std::lock_guard out(s.out_mu);
      ++s.counters.replaced;
    }
    s.next_in = Input{std::move(*image), now};
    // The flag is read and set under the lock that stores the picture. A picture stored before
    // convert() takes the slot is covered by the queued task; one stored after it finds the flag
    // cleared and posts anew.
    post = !s.conversion_posted;
    s.conversion_posted = true;
  }
  if (post) worker_->post([st = state_] { State::convert(st); });
}

void CairoVideoDisplaySink::State::convert(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  std::optional<Input> in;
  {
    // Taking the picture and clearing the flag must be one step under the lock, or a picture
    // arriving in between could be left with no task to convert it.
    std::lock_guard lock(s.in_mu);
    in = std::move(s.next_in);
    s.next_in.reset();
    s.conversion_posted = false;
  }
  if (!in || !in->image.frame) return;
  const AVFrame& f = *in->image.frame;
  if (f.width <= 0 || f.height <= 0) return;

  // Before the area has a size the picture is converted at its own size and draw() scales it.
  const int tw = s.target_w.load();
  const int th = s.target_h.load();
  auto fit = tw > 0 && th > 0 ? aspect_fit(f.width, f.height, tw, th)
                              : content_layer::Fit{0, 0, static_cast<double>(f.width), static_cast<double>(f.height)};
  // Rounded to whole pixels and kept at 1 or more, so a very thin fit still makes a valid surface.
  // 1920x1080 in a 1000x1000 target fits as 1000x562.5 and becomes 1000x563.
  const int dw = std::clamp(static_cast<int>(std::lround(fit.width)), 1, kMaxSide);
  const int dh = std::clamp(static_cast<int>(std::lround(fit.height)), 1, kMaxSide);

  if (sws_isSupportedInput(static_cast<AVPixelFormat>(f.format)) <= 0) {
    logging::debug(kTarget, "picture format not convertible", {{"format", f.format}});
    return;
  }
  // A size or format change makes a new context; one that could not be made
  // is freed, so the next picture builds a fresh one.
  s.sws = sws_getCachedContext(s.sws, f.width, f.height, static_cast<AVPixelFormat>(f.format), dw, dh,
                               AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (s.sws == nullptr) {
    logging::debug(kTarget, "sws_getCachedContext returned NULL",
                   {{"width", f.width}, {"height", f.height}, {"format", f.format}});
    return;
  }
  // BT.709 pictures use their own coefficients and all others the library default; the second
  // value is the source range, 1 for full.
  const std::pair<int, int> details{f.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT,
                                    full_range(f) ? 1 : 0};
  if (s.sws != s.sws_configured || details != s.sws_details) {
    const int* coefficients = sws_getCoefficients(details.first);
    // The output range is full, as RGB needs, and the last three values leave brightness, contrast
    // and saturation neutral in 16.16 fixed point.
    sws_setColorspaceDetails(s.sws, coefficients, details.second, coefficients, 1, 0, 1 << 16, 1 << 16);
    s.sws_configured = s.sws;
    s.sws_details = details;
  }

  // CAIRO_FORMAT_RGB24 uses 32 bits per pixel, which on little-endian machines lie in memory as
  // BGR0, the scaler's output format, so rows are written straight into the surface.
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, dw, dh));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    logging::debug(kTarget, "cairo_image_surface_create failed", {{"width", dw}, {"height", dh}});
    return;
  }
  // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards, or it
  // may paint from stale cached contents.
  cairo_surface_flush(surface.get());
  std::uint8_t* dst[4] = {cairo_image_surface_get_data(surface.get()), nullptr, nullptr, nullptr};
  // Cairo chooses the row stride, which may exceed four bytes times the width, so it is asked for
  // and not computed.
  const int dst_stride[4] = {cairo_image_surface_get_stride(surface.get()), 0, 0, 0};
  const int rows = sws_scale(s.sws, f.data, f.linesize, 0, f.height, dst, dst_stride);
  if (rows <= 0) {
    logging::debug(kTarget, "sws_scale failed", {{"rc", rows}});
    // The failed context is dropped, and the null pointer makes the next picture build a new one.
    sws_freeContext(s.sws);
    s.sws = nullptr;
    return;
  }
  cairo_surface_mark_dirty(surface.get());
  // Copied out because the input is released before the last trace events need it.
  const std::optional<std::uint64_t> pts = in->image.pts_us;
  // The decoded size is kept beside the surface because the surface's rounded sides no longer give
  // the exact aspect.
  Picture picture{std::move(surface), in->enqueued_us, f.width, f.height};
  in.reset();  // the decoder's frame goes back to its pool now
  s.trace_event(dt::Stage::SampleBuilt, pts);

  bool post = false;
  {
    std::lock_guard lock(s.out_mu);
    ++s.counters.converted;
    // A surface still pending was never drawn, so it counts as replaced here, as an unconverted
    // input does in enqueue_decoded().
    if (s.pending.surface) ++s.counters.replaced;
    s.pending = std::move(picture);
    ++s.counters.handed_over;
    post = !s.redraw_posted;
    s.redraw_posted = true;
  }
  s.trace_event(dt::Stage::LayerEnqueued, pts);
  if (!post) return;
  // With an area, redraw_posted stays set until draw() runs, so pictures converted meanwhile share
  // that one redraw.
  s.main->post([sp] {
    if (sp->area != nullptr) {
      sp->queue_draw();
      return;
    }
    // Nothing draws without an area: the next picture asks again.
    std::lock_guard lock(sp->out_mu);
    sp->redraw_posted = false;
  });
}

std::uint64_t CairoVideoDisplaySink::frame_count_snapshot() { return state_->frame_count.load(); }
bool CairoVideoDisplaySink::has_received_decodable_frame() { return state_->received.load(); }

// Goes through the main thread because cursor and area are used there without a lock.
void CairoVideoDisplaySink::set_remote_cursor(std::optional<std::pair<double, double>> position) {
  state_->main->post([s = state_, position] {
    s->cursor = position;
    s->queue_draw();
  });
}

// Nothing is returned unless tracing is on. The renderer part comes from the last finished
// request_renderer_metrics() and is empty before the first. The two locks are taken one after the
// other, never nested.
std::optional<dt::DisplayTraceSnapshot> CairoVideoDisplaySink::take_media_trace_snapshot() {
  State& s = *state_;
  if (!s.tracing) return std::nullopt;
  dt::DisplayTraceSnapshot snap;
  {
    std::lock_guard lock(s.trace_mu);
    snap = s.trace.take();
  }
  std::lock_guard lock(s.metrics_mu);
  snap.renderer = s.metrics;
  return snap;
}

void CairoVideoDisplaySink::request_renderer_metrics() {
  State& s = *state_;
  if (!s.tracing) return;
  // At most one request is under way; further calls return at once. The flag is cleared only after
  // the new metrics are stored.
  if (s.metrics_in_flight.exchange(true)) return;
  s.main->post([sp = state_] {
    dt::RendererMetricsSnapshot m;
    {
      std::lock_guard lock(sp->out_mu);
      m.dropped_total = sp->counters.replaced;
      m.delay_total_us = sp->counters.delay_total_us;
      m.ready_for_display = sp->counters.drawn > 0;
    }
    m.eligible_total = sp->frame_count.load();
    m.captured_at_us = trace_uptime_raw_micros();
    {
      std::lock_guard lock(sp->metrics_mu);
      sp->metrics = m;
    }
    sp->metrics_in_flight.store(false);
  });
}

void CairoVideoDisplaySink::attach(GtkWidget* area) {
  state_->area = area;
  // Brings up a picture converted while no area was attached. The draw also clears a redraw flag
  // left set by a former area that went away before drawing.
  state_->queue_draw();
}

void CairoVideoDisplaySink::detach() { state_->area = nullptr; }

// Takes device pixels. Negative sides become 0, which convert() reads as not yet known. A new size
// applies from the next conversion; until then draw() scales the shown surface.
void CairoVideoDisplaySink::resized(int width_px, int height_px) {
  state_->target_w.store(std::max(width_px, 0));
  state_->target_h.store(std::max(height_px, 0));
}

// Width and height are in user units, unlike the device pixels given to resized(). With nothing
// pending the last shown picture is painted again, so an exposed or resized area does not go
// blank.
void CairoVideoDisplaySink::draw(cairo_t* cr, double width, double height) {
  State& s = *state_;
  {
    std::lock_guard lock(s.out_mu);
    if (s.pending.surface) {
      s.shown = std::move(s.pending);
      s.pending = Picture{};
      ++s.counters.drawn;
      const std::uint64_t now = trace_uptime_raw_micros();
      // Adds the time from the sink taking the picture to this draw. A clock reading that is not
      // later adds 0 instead of wrapping around.
      s.counters.delay_total_us =
          saturating_add(s.counters.delay_total_us, now > s.shown.enqueued_us ? now - s.shown.enqueued_us : 0);
    }
    s.redraw_posted = false;
  }
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // Paints everything black first, which gives the bars beside the picture.
  cairo_paint(cr);
  if (s.shown.surface) {
    const auto fit = aspect_fit(s.shown.picture_w, s.shown.picture_h, width, height);
    const double sw = cairo_image_surface_get_width(s.shown.surface.get());
    const double sh = cairo_image_surface_get_height(s.shown.surface.get());
    if (fit.width > 0 && sw > 0 && sh > 0) {
      // A surface made at the fitted size in device pixels, placed on whole
      // device pixels, is painted as a plain copy; any other is scaled.
      double dx = 1, dy = 1;
      // Gives device pixels per user unit. At scale 2 a 500x500 area fits a 16:9 picture 281.25
      // high, or 562.5 device pixels. A 563-row surface is within one pixel of that, so it is
      // scaled by 1/2 and each row lands on one device row. The top, 109.375 units or 218.75
      // pixels, rounds to 219.
      cairo_user_to_device_distance(cr, &dx, &dy);
      cairo_translate(cr, std::round(fit.x * dx) / dx, std::round(fit.y * dy) / dy);
      cairo_scale(cr, std::abs(sw - fit.width * dx) < 1.0 ? 1.0 / dx : fit.width / sw,
                  std::abs(sh - fit.height * dy) < 1.0 ? 1.0 / dy : fit.height / sh);
      cairo_set_source_surface(cr, s.shown.surface.get(), 0, 0);
      cairo_rectangle(cr, 0, 0, sw, sh);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
  // Drawn after the restore, so the picture's scaling does not change the cursor's size.
  if (auto p = cursor_point(width, height, s.display_w.load(), s.display_h.load(), s.cursor)) {
    const double r = CURSOR_SIZE / 2;
    cairo_new_path(cr);
    cairo_arc(cr, p->first, p->second, r, 0, 2 * G_PI);
    cairo_set_source_rgba(cr, 1.0, 0.35, 0.2, 0.9);
    cairo_fill(cr);
    // A stroke is centred on its path, so half the border is taken off the radius to keep the
    // ring's outer edge on the disc's edge.
    cairo_arc(cr, p->first, p->second, r - CURSOR_BORDER / 2, 0, 2 * G_PI);
    cairo_set_line_width(cr, CURSOR_BORDER);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_stroke(cr);
  }
}

CairoVideoDisplaySink::Counters CairoVideoDisplaySink::counters() const {
  std::lock_guard lock(state_->out_mu);
  return state_->counters;
}

std::pair<std::uint64_t, std::uint64_t> CairoVideoDisplaySink::display_size() const {
  return {state_->display_w.load(), state_->display_h.load()};
}

// Posts a marker behind the conversions already queued and waits for it. Capturing the promise by
// reference works because this call does not return before the marker has run. Do not call it from
// the worker, which would wait for itself. It does not wait for redraws.
void CairoVideoDisplaySink::flush_conversions() {
  std::promise<void> done;
  auto f = done.get_future();
  if (!worker_->post([&done] { done.set_value(); })) return;
  f.wait();
}

}  // namespace corvane_viewer_linux::display
