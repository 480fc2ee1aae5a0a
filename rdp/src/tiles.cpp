/*
 * Maps tile codecs to fixed text labels, and numeric graphics codec ids to codecs. Several ids can
 * share one codec: 11, 14 and 15 all give Avc.
 */
#include "corvane_rdp/tiles.h"

namespace corvane_rdp::tiles {

std::string_view label(TileCodec codec) noexcept {
  switch (codec) {
    case TileCodec::Planar: return "planar";
    case TileCodec::Uncompressed: return "uncompressed";
    case TileCodec::ClearCodec: return "clearcodec";
    case TileCodec::RemoteFx: return "remotefx";
    case TileCodec::Avc: return "avc";
    case TileCodec::LegacyBitmap: return "legacy-bitmap";
    case TileCodec::SurfaceCommand: return "surface-command";
  }
  // Reached only by a value outside the listed enumerators, so a label is returned in every case.
  return "surface-command";
}

std::optional<TileCodec> codec_of_gfx_id(std::uint16_t codec_id) noexcept {
  switch (codec_id) {
    case 0:
    case 12: return TileCodec::Uncompressed;
    case 3: return TileCodec::RemoteFx;
    case 8: return TileCodec::ClearCodec;
    case 10: return TileCodec::Planar;
    case 11:
    case 14:
    case 15: return TileCodec::Avc;
    default: return std::nullopt;
  }
}

}  // namespace corvane_rdp::tiles
