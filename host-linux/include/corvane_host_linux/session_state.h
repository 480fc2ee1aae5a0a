// Whether the console session is locked: logind's LockedHint of this
// user's session.
#pragma once

#include <optional>

namespace corvane_host_linux::session_state {

// Nothing when logind or the session cannot be reached; false when the
// session does not say.
std::optional<bool> screen_locked();

}  // namespace corvane_host_linux::session_state
