// The tile sink: the drawing target of tile output (the RDP client's screen
// updates), the interface the Linux layer implements on the session's
// window; and the pixel-order conversion tile sinks use. Nothing here
// touches the system.
//
// The sink is shared by the RDP engine's pump thread and the window: every
// operation may be called from any thread at once, and none fails (an
// update the surface cannot take is ignored).
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <utility>
#include <vector>

#include "corvane_core/uninitialised_allocator.h"

namespace corvane_viewer_core::tile_sink {

// A rectangle in surface pixels. Surface pixels are 4 bytes each and rows
// follow each other without gaps.
struct TileRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const TileRect&, const TileRect&) = default;
};

class TileSink {
 public:
  virtual ~TileSink() = default;

  // Replaces the surface by a zero-filled one of width x height pixels; a
  // zero width or height removes the surface.
  virtual void surface_reset(std::uint32_t width, std::uint32_t height) = 0;
  virtual void surface_destroyed() = 0;
  // Copies the rows into the surface at (x, y), converting each row from
  // RGBA with rgba_to_bgra_in_place unless `already_bgra`. Never writes
  // outside the surface. Ignored when width or height is 0, when there is
  // no surface, or when the byte count is not width x height x 4. An
  // applied update sets the received-pixels state.
  virtual void update_rect(TileRect rect, std::span<const std::uint8_t> pixels, bool already_bgra) = 0;
  // As update_rect with rows already B, G, R, A, handed over with their
  // buffer: a sink may keep the buffer itself instead of copying the rows
  // out of it (the buffer is then left empty). This one copies.
  virtual void take_rect(TileRect rect, corvane_core::uninitialised_allocator::ByteBuffer&& pixels) {
    update_rect(rect, pixels, /*already_bgra=*/true);
  }
  // Where the buffers handed to take_rect are best allocated (memory the
  // sink shows without copying it again), or null: anywhere.
  virtual std::shared_ptr<std::pmr::memory_resource> tile_memory() { return nullptr; }
  // Shows the current surface contents.
  virtual void present() = 0;
  virtual std::uint64_t frames_presented_snapshot() = 0;
  // True once some update_rect was applied.
  virtual bool has_received_pixels() = 0;
};

// Exchanges the first and third byte of every complete group of 4 (R G B A
// becomes B G R A); a trailing group of fewer than 4 bytes stays as it is.
// In place, no allocation.
void rgba_to_bgra_in_place(std::span<std::uint8_t> pixels) noexcept;

}  // namespace corvane_viewer_core::tile_sink
