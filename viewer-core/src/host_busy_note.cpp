#include "corvane_viewer_core/host_busy_note.h"

#include <algorithm>

namespace corvane_viewer_core::host_busy_note {

static_assert(BUSY_SUFFIX.size() == 13);

BusyState HostBusyNote::active(std::uint64_t now_ms) const noexcept {
  if (!note) return {};
  const std::uint64_t age = now_ms >= note->raised_at_ms ? now_ms - note->raised_at_ms : 0;
  if (age >= NOTE_LIFETIME_MS) return {};
  return {true, std::max<std::uint8_t>(note->severity, 1)};
}

std::string busy_title(std::string_view base, bool busy) {
  std::string title(base);
  if (busy && !base.ends_with(BUSY_SUFFIX)) title += BUSY_SUFFIX;
  return title;
}

std::optional<std::string> BusyTitle::update(bool busy) {
  if (busy == busy_) return std::nullopt;
  busy_ = busy;
  return busy_title(base_, busy);
}

}  // namespace corvane_viewer_core::host_busy_note
