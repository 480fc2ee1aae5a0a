// The desktop's file manager over D-Bus: org.freedesktop.FileManager1's
// ShowItems, which opens a file's folder with the file selected.
#pragma once

#include <filesystem>
#include <string>

namespace corvane_platform_linux::file_manager {

// Calls ShowItems([the file's URI], "") on the session bus (the bus at
// `bus_address`, or the process's session bus when it is empty) and waits
// up to 5 s for the answer. False when there is no bus, no file manager
// answers or the call fails (logged at DEBUG).
bool show_items(const std::filesystem::path& file, const std::string& bus_address = {});

}  // namespace corvane_platform_linux::file_manager
