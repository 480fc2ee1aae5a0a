/*
 * Converts RGBA pixels to BGRA by swapping bytes 0 and 2 of each pixel.
 */
#include "corvane_viewer_core/platform/tile_sink.h"

#include <utility>

namespace corvane_viewer_core::tile_sink {

void rgba_to_bgra_in_place(std::span<std::uint8_t> pixels) noexcept {
  // Leftover bytes after the last whole pixel stay unchanged.
  const std::size_t whole = pixels.size() - pixels.size() % 4;
  for (std::size_t i = 0; i < whole; i += 4) std::swap(pixels[i], pixels[i + 2]);
}

}  // namespace corvane_viewer_core::tile_sink
