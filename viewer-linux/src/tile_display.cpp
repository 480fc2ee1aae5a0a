#include "corvane_viewer_linux/tile_display.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "corvane_core/counting.h"
#include "corvane_core/logging.h"
#include "corvane_viewer_linux/shm_pixels.h"
#include "shm_present.h"
#include "corvane_viewer_linux/wayland/window_system.h"

namespace corvane_viewer_linux::tile_display {

using corvane_core::counting::saturating_add;

namespace tile_display_impl {

// Held by the sink's state (so not file-local).
using Image = content_layer::CairoSurface;
struct RegionDeleter {
  void operator()(cairo_region_t* r) const noexcept { cairo_region_destroy(r); }
};
using Region = std::unique_ptr<cairo_region_t, RegionDeleter>;
// An image and the build that posted it (0: none).
struct Built {
  Image image;
  std::uint64_t build = 0;
};

namespace {

namespace logging = corvane_core::logging;
constexpr std::string_view kTarget = "corvane_viewer_linux::tile_display";

int width_of(const Image& i) { return cairo_image_surface_get_width(i.get()); }
int height_of(const Image& i) { return cairo_image_surface_get_height(i.get()); }

}  // namespace
}  // namespace tile_display_impl

using namespace tile_display_impl;

struct CairoTileSink::State {
  explicit State(std::shared_ptr<main_loop::MainThread> m) : main(std::move(m)) {}
  ~State() {
    // The presenter talks to the X server: it goes on the main thread.
    if (presenter) {
      main->post([p = std::shared_ptr<shm_present::ShmPresenter>(std::move(presenter))] {});
    }
  }

  std::shared_ptr<main_loop::MainThread> main;
  std::atomic<bool> present_in_flight{false};
  // A present came since the image in flight was copied: once that image is
  // taken, another is built, or the last updates of a burst would wait for
  // the next present (there may be none).
  std::atomic<bool> present_again{false};
  mutable std::mutex mu;
  // Under mu. The surface is the image that updates are written into; a
  // present posts it as it is and the next updates go into another image
  // (the spare, or a new one). That image is behind the posted one where
  // `lacking` says: those rectangles are copied from `source` (the image
  // posted last, which nobody writes) before it is posted or read, less
  // whatever updates wrote over in between.
  Image surface;
  Region lacking{cairo_region_create()};
  Image source;
  // What changed since the last build, and between the build before it and
  // the last: what a reused image lacks. Images from before
  // first_whole_build (a reset since) lack everything.
  Region damage{cairo_region_create()};
  Region damage_before{cairo_region_create()};
  std::uint64_t builds = 0;
  std::uint64_t first_whole_build = 1;
  // The image the main thread showed before the current one, handed back
  // to become the surface again (no new image and no clearing a frame).
  // It is flushed on the main thread first: whatever the window's surface
  // kept of it is let go there.
  std::mutex spare_mu;
  Built spare;
  std::atomic<std::uint64_t> frames_presented{0};
  std::atomic<std::uint64_t> images_built{0};
  std::atomic<bool> received{false};
  // Whole-surface buffers from here may be shown in place; offered once an
  // area that can is attached.
  std::shared_ptr<shm_pixels::ShmPixelMemory> memory = shm_pixels::ShmPixelMemory::create();
  std::atomic<bool> memory_offered{false};

  // Main thread only.
  GtkWidget* area = nullptr;
  Built image;
  std::unique_ptr<shm_present::ShmPresenter> presenter;
};

namespace {

void drop_surface(CairoTileSink::State& s) {
  s.surface.reset();
  s.source.reset();
  s.lacking.reset(cairo_region_create());
  // No image from before matches what comes next.
  s.first_whole_build = s.builds + 1;
  s.damage.reset(cairo_region_create());
  s.damage_before.reset(cairo_region_create());
}

void copy_rows(std::uint8_t* dst, std::size_t dst_stride, const std::uint8_t* src, std::size_t src_stride,
               const cairo_rectangle_int_t& r) {
  const std::size_t bytes = static_cast<std::size_t>(r.width) * 4;
  const std::size_t left = static_cast<std::size_t>(r.x) * 4;
  for (int y = r.y; y < r.y + r.height; ++y) {
    std::memcpy(dst + static_cast<std::size_t>(y) * dst_stride + left,
                src + static_cast<std::size_t>(y) * src_stride + left, bytes);
  }
}

// Brings the surface level with the image posted last. Under mu.
void fill_lacking(CairoTileSink::State& s) {
  if (!s.surface || cairo_region_is_empty(s.lacking.get())) return;
  if (s.source) {
    std::uint8_t* dst = cairo_image_surface_get_data(s.surface.get());
    const auto dst_stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s.surface.get()));
    const std::uint8_t* src = cairo_image_surface_get_data(s.source.get());
    const auto src_stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s.source.get()));
    const int n = cairo_region_num_rectangles(s.lacking.get());
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(s.lacking.get(), i, &r);
      copy_rows(dst, dst_stride, src, src_stride, r);
    }
  }
  s.lacking.reset(cairo_region_create());
}

// A new black image of w x h, or null (logged) when it cannot be had.
Image new_image(int w, int h) {
  Image image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  if (cairo_surface_status(image.get()) == CAIRO_STATUS_SUCCESS) return image;
  logging::warn(kTarget, "tile surface could not be allocated; keeping none", {{"width", w}, {"height", h}});
  return nullptr;
}

// What the image of build `image_build` lacks of the surface now: the
// changes since that build, or null when it lacks everything. Under mu.
Region missing_since(const CairoTileSink::State& s, std::uint64_t image_build) {
  if (image_build == 0 || image_build < s.first_whole_build) return nullptr;
  if (image_build == s.builds) return Region{cairo_region_copy(s.damage.get())};
  if (image_build + 1 == s.builds) {
    Region r{cairo_region_copy(s.damage.get())};
    cairo_region_union(r.get(), s.damage_before.get());
    return r;
  }
  return nullptr;
}

}  // namespace

CairoTileSink::CairoTileSink(std::shared_ptr<main_loop::MainThread> main)
    : state_(std::make_shared<State>(std::move(main))) {
  // A segment let go is detached from the X server too.
  state_->memory->on_released([main = state_->main, weak = std::weak_ptr<State>(state_)](int id) {
    main->post([weak, id] {
      if (auto s = weak.lock(); s && s->presenter) s->presenter->forget(id);
    });
  });
}

CairoTileSink::~CairoTileSink() = default;

void CairoTileSink::surface_reset(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(state_->mu);
  drop_surface(*state_);
  if (width == 0 || height == 0) return;
  if (width > MAX_SURFACE_SIDE || height > MAX_SURFACE_SIDE) {
    logging::warn(kTarget, "tile surface too large; keeping none",
                  {{"width", width}, {"height", height}, {"max_side", MAX_SURFACE_SIDE}});
    return;
  }
  state_->surface = new_image(static_cast<int>(width), static_cast<int>(height));
}

void CairoTileSink::surface_destroyed() {
  std::lock_guard lock(state_->mu);
  drop_surface(*state_);
}

void CairoTileSink::update_rect(tile_sink::TileRect rect, std::span<const std::uint8_t> pixels, bool already_bgra) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (!s.surface) return;
  if (rect.width == 0 || rect.height == 0) return;
  if (saturating_add(rect.x, rect.width) > static_cast<std::uint32_t>(width_of(s.surface)) ||
      saturating_add(rect.y, rect.height) > static_cast<std::uint32_t>(height_of(s.surface))) {
    return;
  }
  const std::size_t row = std::size_t{rect.width} * 4;
  if (pixels.size() != row * rect.height) return;
  // Written as plain memory: the surface is marked dirty once, as it is posted.
  std::uint8_t* data = cairo_image_surface_get_data(s.surface.get());
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s.surface.get()));
  for (std::uint32_t r = 0; r < rect.height; ++r) {
    std::uint8_t* dst = data + (std::size_t{rect.y} + r) * stride + std::size_t{rect.x} * 4;
    std::memcpy(dst, pixels.data() + r * row, row);
    if (!already_bgra) tile_sink::rgba_to_bgra_in_place({dst, row});
  }
  const cairo_rectangle_int_t changed{static_cast<int>(rect.x), static_cast<int>(rect.y),
                                      static_cast<int>(rect.width), static_cast<int>(rect.height)};
  cairo_region_union_rectangle(s.damage.get(), &changed);
  cairo_region_subtract_rectangle(s.lacking.get(), &changed);
  s.received.store(true);
}

namespace {

const cairo_user_data_key_t kOwnedPixels{};

// An image of w x h over the rows in `pixels` (w * 4 bytes each), which it
// keeps; null (and `pixels` as it was) when cairo cannot take them as they are.
Image image_over(corvane_core::uninitialised_allocator::ByteBuffer& pixels, int w, int h) {
  if (cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w) != w * 4) return nullptr;
  auto owned = std::make_unique<corvane_core::uninitialised_allocator::ByteBuffer>(std::move(pixels));
  Image image(cairo_image_surface_create_for_data(owned->data(), CAIRO_FORMAT_RGB24, w, h, w * 4));
  if (cairo_surface_status(image.get()) == CAIRO_STATUS_SUCCESS &&
      cairo_surface_set_user_data(image.get(), &kOwnedPixels, owned.get(), [](void* p) {
        delete static_cast<corvane_core::uninitialised_allocator::ByteBuffer*>(p);
      }) == CAIRO_STATUS_SUCCESS) {
    owned.release();
    return image;
  }
  image.reset();
  pixels = std::move(*owned);
  return nullptr;
}

}  // namespace

void CairoTileSink::take_rect(tile_sink::TileRect rect, corvane_core::uninitialised_allocator::ByteBuffer&& pixels) {
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    if (s.surface && rect.x == 0 && rect.y == 0 && rect.width == static_cast<std::uint32_t>(width_of(s.surface)) &&
        rect.height == static_cast<std::uint32_t>(height_of(s.surface)) &&
        pixels.size() == std::size_t{rect.width} * rect.height * 4) {
      if (Image image = image_over(pixels, width_of(s.surface), height_of(s.surface))) {
        // The image it replaces was never posted since it became the
        // surface (and a spare was flushed on the main thread first).
        s.surface = std::move(image);
        const cairo_rectangle_int_t all{0, 0, static_cast<int>(rect.width), static_cast<int>(rect.height)};
        cairo_region_union_rectangle(s.damage.get(), &all);
        s.lacking.reset(cairo_region_create());
        s.received.store(true);
        return;
      }
    }
  }
  update_rect(rect, pixels, /*already_bgra=*/true);
}

namespace {

// Asks the area to redraw where `changed` (image pixels of an iw x ih image)
// lands once fitted, or all of it for a null region.
void queue_redraw(GtkWidget* area, const cairo_region_t* changed, int iw, int ih) {
  if (changed == nullptr) {
    gtk_widget_queue_draw(area);
    return;
  }
  const auto fit = content_layer::aspect_fit(iw, ih, gtk_widget_get_allocated_width(area),
                                             gtk_widget_get_allocated_height(area));
  if (fit.width <= 0) {
    gtk_widget_queue_draw(area);
    return;
  }
  // Only an image shown pixel for pixel is redrawn in parts: scaled, where a
  // source pixel's edge falls between area pixels depends on the clip, and a
  // part redrawn could differ from the rest by a column.
  if (fit.width != iw || fit.height != ih || fit.x != std::floor(fit.x) || fit.y != std::floor(fit.y)) {
    gtk_widget_queue_draw(area);
    return;
  }
  const int n = cairo_region_num_rectangles(changed);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(changed, i, &r);
    gtk_widget_queue_draw_area(area, static_cast<int>(fit.x) + r.x, static_cast<int>(fit.y) + r.y, r.width, r.height);
  }
}

// Posts the surface as it is and takes the spare (or a new image) as the
// surface; called by whoever set present_in_flight, which the posted step
// clears.
void build_and_post(const std::shared_ptr<CairoTileSink::State>& state) {
  CairoTileSink::State& s = *state;
  s.present_again.store(false);
  Built built;
  // What the window shows (the last build) lacks of this image; null: all.
  Region redraw;
  {
    std::lock_guard lock(s.mu);
    if (s.surface) {
      fill_lacking(s);
      const int w = width_of(s.surface), h = height_of(s.surface);
      Built next;
      {
        std::lock_guard spare(s.spare_mu);
        if (s.spare.image && width_of(s.spare.image) == w && height_of(s.spare.image) == h) {
          next = std::exchange(s.spare, Built{});
        }
      }
      Region lacks = next.image ? missing_since(s, next.build) : nullptr;
      if (!next.image) next.image = new_image(w, h);
      if (next.image) {
        redraw = missing_since(s, s.builds);
        cairo_surface_mark_dirty(s.surface.get());
        built.image = std::exchange(s.surface, std::move(next.image));
        built.build = ++s.builds;
        s.source.reset(cairo_surface_reference(built.image.get()));
        if (!lacks) {
          const cairo_rectangle_int_t all{0, 0, w, h};
          lacks.reset(cairo_region_create_rectangle(&all));
        }
        s.lacking = std::move(lacks);
        s.damage_before = std::exchange(s.damage, Region{cairo_region_create()});
      }
    }
  }
  if (!built.image) {
    s.present_in_flight.store(false);
    return;
  }
  s.images_built.fetch_add(1);
  s.main->post([sp = state, img = std::move(built), changed = std::move(redraw)]() mutable {
    const bool same_size = sp->image.image && width_of(sp->image.image) == width_of(img.image) &&
                           height_of(sp->image.image) == height_of(img.image);
    if (Built old = std::exchange(sp->image, std::move(img)); old.image) {
      // The old image is written again once it is the spare.
      if (sp->presenter) sp->presenter->finish_reads();
      cairo_surface_flush(old.image.get());
      std::lock_guard spare(sp->spare_mu);
      sp->spare = std::move(old);
    }
    sp->present_in_flight.store(false);
    if (sp->area != nullptr) {
      queue_redraw(sp->area, same_size ? changed.get() : nullptr, width_of(sp->image.image),
                   height_of(sp->image.image));
    }
    // A present that found this image in flight set present_again before
    // looking at present_in_flight, so it is seen here or it built its own.
    if (sp->present_again.load() && !sp->present_in_flight.exchange(true)) build_and_post(sp);
  });
}

}  // namespace

void CairoTileSink::present() {
  State& s = *state_;
  s.frames_presented.fetch_add(1);
  s.present_again.store(true);
  if (s.present_in_flight.exchange(true)) return;
  build_and_post(state_);
}

std::uint64_t CairoTileSink::frames_presented_snapshot() { return state_->frames_presented.load(); }
bool CairoTileSink::has_received_pixels() { return state_->received.load(); }

void CairoTileSink::attach(GtkWidget* area) {
  state_->area = area;
  if (!state_->presenter) state_->presenter = shm_present::ShmPresenter::for_widget(area);
  if (state_->presenter) state_->memory_offered.store(true);
  if (!state_->presenter && wayland::is_wayland(gtk_widget_get_display(area))) wayland::note_tiles_without_shm();
  gtk_widget_queue_draw(area);
}

void CairoTileSink::detach() {
  state_->area = nullptr;
  state_->memory_offered.store(false);
  state_->presenter.reset();
}

std::shared_ptr<std::pmr::memory_resource> CairoTileSink::tile_memory() {
  if (!state_->memory_offered.load()) return nullptr;
  return state_->memory;
}

void CairoTileSink::draw(cairo_t* cr, double width, double height) {
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_surface_t* image = state_->image.image.get();
  const double iw = image != nullptr ? cairo_image_surface_get_width(image) : 0;
  const double ih = image != nullptr ? cairo_image_surface_get_height(image) : 0;
  const auto fit = content_layer::aspect_fit(iw, ih, width, height);
  if (fit.width > 0) {
    // Black only around the picture, not under it as well.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_rectangle(cr, fit.x, fit.y, fit.width, fit.height);
    cairo_fill(cr);
  } else {
    cairo_paint(cr);
  }
  if (fit.width > 0 && fit.width == iw && fit.height == ih && state_->presenter) {
    // Pixel for pixel from shared memory: the X server reads it in place.
    const std::uint8_t* data = cairo_image_surface_get_data(image);
    if (auto segment = state_->memory->segment_of(data);
        segment && cairo_image_surface_get_stride(image) == static_cast<int>(iw) * 4 &&
        state_->presenter->put(cr, *segment, data, static_cast<int>(iw), static_cast<int>(ih), fit.x, fit.y)) {
      cairo_restore(cr);
      return;
    }
  }
  if (fit.width > 0) {
    cairo_translate(cr, fit.x, fit.y);
    cairo_scale(cr, fit.width / iw, fit.height / ih);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, iw, ih);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

std::optional<Snapshot> CairoTileSink::snapshot() const {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (!s.surface) return std::nullopt;
  fill_lacking(s);
  const auto w = static_cast<std::uint32_t>(width_of(s.surface));
  const auto h = static_cast<std::uint32_t>(height_of(s.surface));
  Snapshot snap{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  copy_rows(snap.pixels.data(), std::size_t{w} * 4, cairo_image_surface_get_data(s.surface.get()),
            static_cast<std::size_t>(cairo_image_surface_get_stride(s.surface.get())),
            {0, 0, static_cast<int>(w), static_cast<int>(h)});
  return snap;
}

std::uint64_t CairoTileSink::images_built() const { return state_->images_built.load(); }
bool CairoTileSink::present_in_flight() const { return state_->present_in_flight.load(); }
std::uint64_t CairoTileSink::shared_puts() const { return state_->presenter ? state_->presenter->puts() : 0; }

}  // namespace corvane_viewer_linux::tile_display
