// The update commands and the after-update markers.
//
// Markers are files directly in the application-data directory that carry
// the program's posture across the relaunch that ends an install: written
// ("1", 0600, never through a link) before the install fetches anything,
// removed when it fails, taken (tested and removed) once by the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvane_desktop/app.h"

namespace corvane_desktop::update_commands {

inline constexpr const char* RESUME_MARKER = "resume-host-after-update";
inline constexpr const char* PAUSE_MARKER = "paused-host-after-update";
inline constexpr const char* HIDDEN_MARKER = "hidden-after-update";
inline constexpr const char* SERVICE_STOPPED_MARKER = "host-service-stopped-for-update";

// The marker's path in the application-data directory, which is created
// (0700) on the way; the system's error text when it cannot be.
std::expected<std::filesystem::path, std::string> resume_marker_path(const app::App& app);
std::expected<std::filesystem::path, std::string> pause_marker_path(const app::App& app);
std::expected<std::filesystem::path, std::string> hidden_marker_path(const app::App& app);
std::expected<std::filesystem::path, std::string> service_stopped_marker_path(const app::App& app);

// True when the marker existed (a link or a folder of that name counts):
// it is removed then (a removal that fails is ignored, so the next start
// takes it again). False when it is missing or its path cannot be resolved.
bool take_hidden_after_update_marker(const app::App& app);
bool take_resume_host_marker(const app::App& app);
bool take_pause_after_update_marker(const app::App& app);
bool take_service_stopped_marker(const app::App& app);

// True when an argument (the program's path included) is exactly "--hidden"
// or "--minimized".
bool argv_requests_hidden(std::span<const std::string> arguments);

}  // namespace corvane_desktop::update_commands
