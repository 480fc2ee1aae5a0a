// The desktop's file manager over D-Bus: org.freedesktop.FileManager1's
// ShowItems, which opens a file's folder with the file selected; and the one
// way the desktop shows a file or folder to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane_platform_linux::file_manager {

// Calls ShowItems([the file's URI], "") on the session bus (the bus at
// `bus_address`, or the process's session bus when it is empty) and waits
// up to 5 s for the answer. False when there is no bus, no file manager
// answers or the call fails (logged at DEBUG).
bool show_items(const std::filesystem::path& file, const std::string& bus_address = {});

// How an entry is shown: a file through the session bus's file manager
// (show_items), else by opening its folder; a folder by opening it. Tests
// replace both ways.
struct RevealWays {
  // The session bus's address; empty for the process's own session bus.
  std::string bus_address;
  // The program that opens a folder, started with the folder as its one
  // argument (no shell) and not waited for.
  std::string opener = "/usr/bin/xdg-open";
};

// Shows `path` (a file, or a folder when `folder`) as RevealWays says. The
// error is the system's text when the opener cannot be started.
std::expected<void, std::string> reveal(const std::filesystem::path& path, bool folder, const RevealWays& ways = {});

}  // namespace corvane_platform_linux::file_manager
