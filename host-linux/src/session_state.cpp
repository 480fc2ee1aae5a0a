/*
 * Asks logind for the lock hint of the "auto" session; nullopt if no connection can be opened.
 */
#include "corvane_host_linux/session_state.h"

#include "corvane_platform_linux/logind.h"

namespace corvane_host_linux::session_state {

std::optional<bool> screen_locked() {
  auto bus = corvane_platform_linux::logind::Connection::open();
  if (!bus) return std::nullopt;
  return (*bus)->session_locked_hint("auto");
}

}  // namespace corvane_host_linux::session_state
