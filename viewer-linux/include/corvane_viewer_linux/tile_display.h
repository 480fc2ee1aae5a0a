// The tile display sink on cairo: CairoTileSink keeps a full-size BGRx
// surface for a remote desktop whose picture arrives as rectangles of raw
// pixels (the RDP client), patches rectangles into it and, on present, hands
// it to the main thread as a cairo RGB24 image that the viewer window's
// drawing area shows, aspect-fitted with nearest-neighbour scaling. The
// rectangles are written into the image itself: a present posts it and the
// next updates go into the image shown before it, which first takes what
// changed since it was shown (only those rectangles, and only the ones no
// update writes over again); the window redraws where the new image differs.
// An update of the whole surface handed over with its buffer is not copied:
// that buffer becomes the image.
//
// Whole-surface updates are best handed over in buffers from tile_memory():
// such an image lives in shared memory, and on an X11 display with MIT-SHM
// the window has the X server read it in place when it is shown pixel for
// pixel, with no copy of it on this side (others are drawn by cairo). Before
// an image shown that way is written again the X server has read it.
//
// Presents are coalesced: while one image is on its way to the main thread,
// further presents are counted but build no other image; the next present
// after it landed shows the newer pixels. Surfaces are at most 16384 x 16384
// pixels; a larger reset keeps no surface (and logs why).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_platform_linux/main_loop.h"
#include "corvane_viewer_core/platform/tile_sink.h"
#include "corvane_viewer_linux/content_layer.h"

namespace corvane_viewer_linux::tile_display {

namespace tile_sink = corvane_viewer_core::tile_sink;
namespace main_loop = corvane_platform_linux::main_loop;

inline constexpr std::uint32_t MAX_SURFACE_SIDE = 16384;

// A copy of the surface: rows top to bottom, 4 bytes per pixel B, G, R, X.
struct Snapshot {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class CairoTileSink final : public content_layer::TileSinkLayer {
 public:
  explicit CairoTileSink(std::shared_ptr<main_loop::MainThread> main = main_loop::glib_main_thread());
  ~CairoTileSink() override;
  CairoTileSink(const CairoTileSink&) = delete;
  CairoTileSink& operator=(const CairoTileSink&) = delete;

  void surface_reset(std::uint32_t width, std::uint32_t height) override;
  void surface_destroyed() override;
  void update_rect(tile_sink::TileRect rect, std::span<const std::uint8_t> pixels, bool already_bgra) override;
  // An update of the whole surface becomes the image the next present posts,
  // its buffer kept as the image's pixels; any other is copied.
  void take_rect(tile_sink::TileRect rect, corvane_core::uninitialised_allocator::ByteBuffer&& pixels) override;
  // Shared memory, once attached to an area on a display that can read it
  // in place; null before and otherwise.
  std::shared_ptr<std::pmr::memory_resource> tile_memory() override;
  void present() override;
  std::uint64_t frames_presented_snapshot() override;
  bool has_received_pixels() override;

  void attach(GtkWidget* area) override;
  void detach() override;
  void draw(cairo_t* cr, double width, double height) override;

  std::optional<Snapshot> snapshot() const;
  // Images built by present so far.
  std::uint64_t images_built() const;
  // True while an image waits for the main thread.
  bool present_in_flight() const;
  // Times the window had the X server read an image in place (main thread).
  std::uint64_t shared_puts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane_viewer_linux::tile_display
