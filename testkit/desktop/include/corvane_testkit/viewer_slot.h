// The viewer slot's process-wide state back to how a fresh process starts:
// for desktop tests that share one process (a shuffled run) and leave the
// slot as they found it.
#pragma once

namespace corvane_testkit {

// The status record, the flags, the one-shot requests, the display list,
// the streaming instant, the live session (which must hold no window) and
// the application handle of the viewer slot.
void reset_viewer_slot();

}  // namespace corvane_testkit
