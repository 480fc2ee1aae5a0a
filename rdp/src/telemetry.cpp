/*
 * Collects a session's distinct notes, tile totals and security mode; the totals stop at their
 * maximum instead of wrapping.
 */
#include "corvane_rdp/telemetry.h"

#include <algorithm>

#include "corvane_core/counting.h"

namespace corvane_rdp::telemetry {

void SessionTelemetry::note(std::string_view text) {
  // When full, new text is dropped and the earliest notes stay.
  if (notes.size() >= MAX_NOTES) return;
  if (std::find(notes.begin(), notes.end(), text) != notes.end()) return;
  notes.emplace_back(text);
}

void SessionTelemetry::count_tile(tiles::TileCodec codec, std::uint64_t pixel_bytes) {
  auto& count = tiles_by_codec[std::string(tiles::label(codec))];
  count = corvane_core::counting::saturating_add(count, 1);
  tile_bytes = corvane_core::counting::saturating_add(tile_bytes, pixel_bytes);
}

// credssp outranks tls: both true records "nla".
void SessionTelemetry::record_security(bool credssp, bool tls) { security = credssp ? "nla" : tls ? "tls" : "none"; }

}  // namespace corvane_rdp::telemetry
