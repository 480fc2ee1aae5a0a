// Closing a window as a user would, with the window manager's close key
// (openbox's Alt+F4) through xdotool. Under load openbox can take the key
// before the window has the focus xdotool asked it for, and the press then
// closes nothing, so it is pressed again while the caller's own wait says
// the window is still there. Header-only.
//
//   corvane_testkit::close_by_window_manager(xid, {{"DISPLAY", display}},
//                                            [&] { return eventually(gone, 5s); });
#pragma once

#include <functional>
#include <map>
#include <string>

#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

// Presses Alt+F4 on window `xid` up to `presses` times, each followed by
// `closed` (a wait of the caller's: it may pump a main loop); true once it
// holds. `env` is added to the child's environment (e.g. DISPLAY).
inline bool close_by_window_manager(const std::string& xid, const std::map<std::string, std::string>& env,
                                    const std::function<bool()>& closed, int presses = 3) {
  ChildOptions options;
  for (const auto& [name, value] : env) options.env[name] = value;
  for (int press = 0; press < presses; ++press) {
    (void)run_child({"/usr/bin/xdotool", "windowactivate", "--sync", xid, "key", "--clearmodifiers", "alt+F4"}, options);
    if (closed()) return true;
  }
  return false;
}

}  // namespace corvane_testkit
