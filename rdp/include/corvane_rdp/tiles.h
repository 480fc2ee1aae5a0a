// Updated rectangles of the remote desktop as they leave the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane_core/uninitialised_allocator.h"

namespace corvane_rdp::tiles {

// What produced a tile's pixels.
enum class TileCodec : std::uint8_t {
  Planar = 0,
  Uncompressed = 1,
  ClearCodec = 2,
  RemoteFx = 3,
  Avc = 4,
  LegacyBitmap = 5,
  SurfaceCommand = 6,
};

// "planar", "uncompressed", "clearcodec", "remotefx", "avc", "legacy-bitmap",
// "surface-command".
std::string_view label(TileCodec codec) noexcept;

// The codec of a graphics-pipeline codec id (0 and 12 uncompressed, 3
// RemoteFX, 8 ClearCodec, 10 Planar, 11, 14 and 15 AVC); nothing for others.
std::optional<TileCodec> codec_of_gfx_id(std::uint16_t codec_id) noexcept;

// One updated rectangle in desktop coordinates. `pixels` holds width x height
// pixels of 4 bytes, rows top to bottom without padding, in memory from the
// resource the engine was given (ConnectConfig::tile_memory).
struct TileUpdate {
  corvane_core::uninitialised_allocator::ByteBuffer pixels;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TileCodec codec = TileCodec::SurfaceCommand;
};

}  // namespace corvane_rdp::tiles
