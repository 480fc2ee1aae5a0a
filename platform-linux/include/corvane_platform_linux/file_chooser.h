// The system's open-file panel: GTK's native file chooser for one existing
// file, with one file-type filter. It runs on the main thread without a
// nested main loop: the call shows the panel and returns, and the answer
// comes later from the panel's response, on the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane_platform_linux::file_chooser {

// The chosen file, or nothing when the user cancelled or closed the panel.
using Chosen = std::move_only_function<void(std::optional<std::filesystem::path>)>;

struct OpenFile {
  std::string title;
  std::string filter_name;     // the filter's name shown in the panel
  std::string filter_pattern;  // a glob, "*.rdp"
};

// Shows a modal open-file panel (one file, local files only, the one filter
// set) and calls `done` exactly once with the answer. Call on the main
// thread. Without a display to show it on, `done` is dropped uncalled (and
// a warning logged): whoever waits for it sees its channel close.
void show_file_chooser(const OpenFile& panel, Chosen done);

}  // namespace corvane_platform_linux::file_chooser
