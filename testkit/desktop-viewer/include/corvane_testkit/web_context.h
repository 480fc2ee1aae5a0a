// The process's web context for tests that open the program's web windows
// without the shell. A process makes its web context once and WebKit writes
// into its folders until the process ends, so the folders are one temporary
// folder for the whole process, removed at exit.
#pragma once

#include <expected>
#include <string>

namespace corvane_testkit {

// Makes the context on the first call (after GTK is up, e.g. through
// XvfbGtk::display()); later calls answer the first one's outcome. The
// reason when it could not be made.
std::expected<void, std::string> init_web_context();

}  // namespace corvane_testkit
