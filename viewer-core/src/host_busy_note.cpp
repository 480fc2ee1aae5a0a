/*
 * Turns a stored note into a busy state that expires with age, and yields new title text only when
 * the busy flag changes.
 */
#include "corvane_viewer_core/host_busy_note.h"

#include <algorithm>

namespace corvane_viewer_core::host_busy_note {

static_assert(BUSY_SUFFIX.size() == 13);

BusyState HostBusyNote::active(Instant now) const noexcept {
  if (!note) return {};
  // A raise time later than now counts as age zero instead of a negative age.
  const Instant::duration age = now >= note->raised_at ? now - note->raised_at : Instant::duration::zero();
  if (age >= NOTE_LIFETIME) return {};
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
