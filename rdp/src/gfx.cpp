/*
 * Keeps the graphics pipeline's counters and latest facts behind one mutex, so that recording and
 * reading may happen on different threads. The on_ methods write, the take_ methods read a value
 * and clear it under the same lock so that it is handed out once, and snapshot() copies everything
 * and clears nothing.
 */
#include "corvane_rdp/gfx.h"

#include <fmt/format.h>

#include "corvane_core/counting.h"
#include "corvane_rdp/telemetry.h"

namespace corvane_rdp::gfx {

void SharedGfxState::on_capabilities_confirmed(std::string readable) {
  std::lock_guard lock(mutex_);
  state_.capabilities = std::move(readable);
  state_.open = true;
}

void SharedGfxState::on_reset_graphics(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  state_.reset_size = std::pair(width, height);
}

void SharedGfxState::on_surface_created() {
  std::lock_guard lock(mutex_);
  // Stops at the maximum instead of wrapping to 0; the delete below likewise stops at 0 when no
  // create matches it.
  if (state_.surfaces != UINT32_MAX) ++state_.surfaces;
}

void SharedGfxState::on_surface_deleted() {
  std::lock_guard lock(mutex_);
  if (state_.surfaces != 0) --state_.surfaces;
}

void SharedGfxState::on_bitmap_updated(std::uint16_t codec_id, bool has_pixels) {
  const auto codec = tiles::codec_of_gfx_id(codec_id);
  // An id without a known codec changes nothing, not even a count.
  if (!codec) return;
  std::lock_guard lock(mutex_);
  bool counted = false;
  for (auto& [seen, count] : state_.codec_counts) {
    if (seen == *codec) {
      count = corvane_core::counting::saturating_add(count, 1);
      counted = true;
    }
  }
  if (!counted) state_.codec_counts.emplace_back(*codec, 1);
  // Only an update with pixels sets the codec of the batch, and the latest one wins. An AVC update
  // without pixels is counted apart as undecoded.
  if (has_pixels) {
    state_.last_codec = *codec;
  } else if (*codec == tiles::TileCodec::Avc) {
    state_.undecoded_avc = corvane_core::counting::saturating_add(state_.undecoded_avc, 1);
  }
}

void SharedGfxState::on_frame_complete() {
  std::lock_guard lock(mutex_);
  state_.frames = corvane_core::counting::saturating_add(state_.frames, 1);
}

void SharedGfxState::on_close() {
  std::lock_guard lock(mutex_);
  state_.open = false;
}

tiles::TileCodec SharedGfxState::take_batch_codec() {
  std::lock_guard lock(mutex_);
  // Without an update with pixels since the last take, the batch counts as SurfaceCommand.
  return std::exchange(state_.last_codec, std::nullopt).value_or(tiles::TileCodec::SurfaceCommand);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> SharedGfxState::take_reset_size() {
  std::lock_guard lock(mutex_);
  return std::exchange(state_.reset_size, std::nullopt);
}

GfxState SharedGfxState::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string readable_capset(std::uint32_t version, std::uint32_t flags) {
  return fmt::format("RDPGFX_CAPSET {{ version: {:#010x}, flags: {:#010x} }}", version, flags);
}

}  // namespace corvane_rdp::gfx
