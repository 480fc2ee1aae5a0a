// The viewer slot's process-wide state back to how a fresh process starts:
// for desktop tests that share one process (a shuffled run) and leave the
// slot as they found it.
#pragma once

namespace corvane_testkit {

// The status record, the flags, the one-shot requests, the display list,
// the streaming instant, the live session (which must hold no window; its
// message loop is aborted) and the application handle of the viewer slot.
void reset_viewer_slot();

// The viewer's file state as a fresh process has it: no file session
// (generation 0), both queues empty, the transfer glyph hidden, no transfer
// window being created and the GTK transfer window in place (unbuilt); then
// reset_viewer_slot().
void reset_viewer_files();

}  // namespace corvane_testkit
