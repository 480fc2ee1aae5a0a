// What happens on the graphics pipeline, recorded for tile labels and
// telemetry. The recording operations are the handler's; the I/O library
// calls them from FreeRDP's graphics-pipeline callbacks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_rdp/tiles.h"

namespace corvane_rdp::gfx {

struct GfxState {
  // Bitmap updates per codec, in the order the codecs were first seen.
  std::vector<std::pair<tiles::TileCodec, std::uint64_t>> codec_counts;
  std::optional<std::string> capabilities;
  std::uint64_t frames = 0;
  std::uint64_t undecoded_avc = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reset_size;
  std::uint32_t surfaces = 0;
  bool open = false;
  // The codec of the last update that carried decoded pixels, taken at
  // every drain.
  std::optional<tiles::TileCodec> last_codec;
};

// The state behind its mutex, shared by the handler and the session loop.
// Every operation holds the mutex for its whole update.
class SharedGfxState {
 public:
  void on_capabilities_confirmed(std::string readable);
  void on_reset_graphics(std::uint32_t width, std::uint32_t height);
  void on_surface_created();
  void on_surface_deleted();
  // An update of a codec id: counted under its codec; with pixels it names
  // the next batch's codec, without them an AVC update counts as undecoded.
  // Ids outside the pipeline's codecs are ignored.
  void on_bitmap_updated(std::uint16_t codec_id, bool has_pixels);
  void on_frame_complete();
  void on_close();
  // The codec of a batch of composed output: the recorded one (cleared), or
  // SurfaceCommand when none was recorded since the last batch.
  tiles::TileCodec take_batch_codec();
  // The size of the last Reset Graphics not yet taken.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> take_reset_size();
  GfxState snapshot() const;

 private:
  mutable std::mutex mutex_;
  GfxState state_;
};

// "RDPGFX_CAPSET { version: 0x00080105, flags: 0x00000012 }".
std::string readable_capset(std::uint32_t version, std::uint32_t flags);

}  // namespace corvane_rdp::gfx
