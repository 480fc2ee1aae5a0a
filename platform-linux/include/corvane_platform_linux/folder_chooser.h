// The system's folder chooser: a GTK file-chooser dialog that picks one
// folder. It runs on the main thread without a nested main loop: the call
// shows the dialog and returns, and the answer comes later from the
// dialog's response, on the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane_platform_linux::folder_chooser {

// The chosen folder, or nothing when the user cancelled or closed the
// dialog.
using Chosen = std::move_only_function<void(std::optional<std::filesystem::path>)>;

// Shows a modal "select folder" dialog titled `title` (one folder, local
// files only, no starting folder set) and calls `done` exactly once with
// the answer. Call on the main thread. Without a display to show it on,
// `done` is dropped uncalled (and a warning logged): whoever waits for it
// sees its channel close.
void show_folder_chooser(const std::string& title, Chosen done);

}  // namespace corvane_platform_linux::folder_chooser
