// Moving the program into place before it starts: scripts/run and the
// updater install it where it runs from, so a start finds nothing to move.
#pragma once

namespace corvane_desktop::relocate {

// Returns when nothing is to be moved, which on this platform is always.
inline void relocate_if_needed() {}

}  // namespace corvane_desktop::relocate
