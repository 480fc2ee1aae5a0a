// Relaunch after an update: a small detached shell helper waits until this
// process has ended and then starts the program again, so the new process
// never runs beside the old one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/app.h"

namespace corvane_desktop::relaunch {

// The helper's script. The process id it waits for and the program it then
// runs are its arguments ($1, then the rest), never part of its text.
inline constexpr std::string_view HELPER_SCRIPT =
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; shift; exec \"$@\"";

// /bin/sh -c HELPER_SCRIPT sh <pid> <command...>
std::vector<std::string> helper_argv(int pid, const std::vector<std::string>& command);

// Starts the helper detached (own process group, null standard streams, no
// other descriptor of this process, not ended at exit): once `pid` has
// ended it runs `command`. Answers the helper's process id.
std::expected<int, std::string> arm_helper(int pid, const std::vector<std::string>& command);

// The program's path and the arguments this process was started with.
std::vector<std::string> running_command();

// Arms the helper for this process to start the install root's current
// program without arguments (outside an install root: a WARN line, then
// the running program with its original arguments), asks the application
// to exit with code 0 and blocks the calling thread for good.
[[noreturn]] void restart_after_update(app::App& app);

}  // namespace corvane_desktop::relaunch
