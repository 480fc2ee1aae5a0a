// The after-update markers of update_commands.
#include <sys/stat.h>

#include <cstdio>

#include "corvane_desktop/update_commands.h"

namespace corvane_desktop::update_commands {

namespace fs = std::filesystem;

namespace {

// Only builds the path; whether the marker exists is not looked at. A data directory that cannot
// be resolved comes back as error text.
std::expected<fs::path, std::string> marker_file_path(const app::App& app, const char* name) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error().to_string());
  return *dir / name;
}

// Tests for a marker and clears it in one call, so a second call normally gives false. An
// unresolved data directory reads as no marker.
bool take_marker(const app::App& app, const char* name) {
  auto path = marker_file_path(app, name);
  if (!path) return false;
  struct stat st {};
  // lstat looks at the link itself, so a dangling link still counts as a marker and is what gets
  // removed.
  if (::lstat(path->c_str(), &st) != 0) return false;
  // unlink for a file or link (never what a link names), rmdir for an empty folder.
  (void)std::remove(path->c_str());
  return true;
}

}  // namespace

std::expected<fs::path, std::string> resume_marker_path(const app::App& app) { return marker_file_path(app, RESUME_MARKER); }
std::expected<fs::path, std::string> pause_marker_path(const app::App& app) { return marker_file_path(app, PAUSE_MARKER); }
std::expected<fs::path, std::string> hidden_marker_path(const app::App& app) { return marker_file_path(app, HIDDEN_MARKER); }
std::expected<fs::path, std::string> service_stopped_marker_path(const app::App& app) {
  return marker_file_path(app, SERVICE_STOPPED_MARKER);
}

// Asking uses the marker up, so the caller has to keep the answer if it needs it twice.
bool take_hidden_after_update_marker(const app::App& app) { return take_marker(app, HIDDEN_MARKER); }
bool take_resume_host_marker(const app::App& app) { return take_marker(app, RESUME_MARKER); }
bool take_pause_after_update_marker(const app::App& app) { return take_marker(app, PAUSE_MARKER); }
bool take_service_stopped_marker(const app::App& app) { return take_marker(app, SERVICE_STOPPED_MARKER); }

// Only a whole argument matches: "--hidden=1" does not count, and an empty list gives false.
bool argv_requests_hidden(std::span<const std::string> arguments) {
  for (const auto& a : arguments) {
    if (a == "--hidden" || a == "--minimized") return true;
  }
  return false;
}

}  // namespace corvane_desktop::update_commands
