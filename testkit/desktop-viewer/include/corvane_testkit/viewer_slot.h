// The viewer slot's process-wide state back to how a fresh process starts:
// for desktop tests that share one process (a shuffled run) and leave the
// slot as they found it.
#pragma once

#include <optional>
#include <string>

#include "corvane_desktop/viewer_connect.h"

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

// For its lifetime the viewer's settings in force are the process's with the
// transport pin that CORVANE_TEST_FORCE_TRANSPORT=`value` sets (nullptr or
// nullopt: unset): a pin per case, in-process. Guards nest; each gives back
// the settings that were in force before it.
class PinnedTransport {
 public:
  explicit PinnedTransport(const char* value);
  explicit PinnedTransport(std::optional<std::string> value);

 private:
  corvane_desktop::viewer_commands::ScopedViewerSettings settings_;
};

}  // namespace corvane_testkit
