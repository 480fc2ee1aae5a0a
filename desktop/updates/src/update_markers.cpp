// The after-update markers of update_commands.
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "corvane_core/files.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::update_commands {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> marker_file_path(const app::App& app, const char* name) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error().to_string());
  return *dir / name;
}

// Consumes a marker: true means the name was there, and removing it is what lets the next call
// answer false. With lstat even a dangling link counts as present.
bool take_marker(const app::App& app, const char* name) {
  auto path = marker_file_path(app, name);
  if (!path) return false;
  struct stat st {};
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

bool take_hidden_after_update_marker(const app::App& app) { return take_marker(app, HIDDEN_MARKER); }
bool take_resume_host_marker(const app::App& app) { return take_marker(app, RESUME_MARKER); }
bool take_pause_after_update_marker(const app::App& app) { return take_marker(app, PAUSE_MARKER); }
bool take_service_stopped_marker(const app::App& app) { return take_marker(app, SERVICE_STOPPED_MARKER); }

namespace {

// The "1" is mere filler, since take_marker looks only at whether the name exists.
std::expected<void, std::string> write_marker(const app::App& app, const char* name) {
  auto path = marker_file_path(app, name);
  if (!path) return std::unexpected(path.error());
  auto written = corvane_core::files::replace_file(*path, "1", std::string(".") + name + ".tmp");
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

// Best effort and silent. Unlike take_marker it uses unlink, which leaves a folder of that name in
// place.
void remove_marker(const app::App& app, const char* name) {
  if (auto path = marker_file_path(app, name)) (void)::unlink(path->c_str());
}

std::mutex g_probe_mu;
std::function<std::optional<bool>()> g_visibility_probe;

}  // namespace

std::expected<void, std::string> set_resume_host_marker(const app::App& app) { return write_marker(app, RESUME_MARKER); }

void set_main_window_visibility_probe(std::function<std::optional<bool>()> probe) {
  std::lock_guard lock(g_probe_mu);
  g_visibility_probe = std::move(probe);
}

// Records how the program stood before the relaunch. The pause marker is written only for a
// started host that is not accepting, the hidden marker only when the probe says outright that the
// window is not visible; no probe or an empty answer writes nothing.
void persist_hop_posture(const app::App& app) {
  namespace hr = corvane_host_runtime::host_runtime;
  if (hr::HOST_STARTED.load()) {
    bool accepting = false;
    {
      // The inner block ends the life of the status object before the marker file is written.
      auto status = hr::status();
      accepting = status->accepting;
    }
    if (!accepting) (void)write_marker(app, PAUSE_MARKER);
  }
  std::function<std::optional<bool>()> probe;
  {
    std::lock_guard lock(g_probe_mu);
    // Copied under the lock but called after its release, so a slow probe holds up no one and a
    // probe that sets a new one cannot deadlock.
    probe = g_visibility_probe;
  }
  if (probe) {
    if (auto visible = probe(); visible && !*visible) (void)write_marker(app, HIDDEN_MARKER);
  }
}

// Removes the three markers an install may write, not just the resume marker, so a failed install
// leaves none for a later start. The service-stopped marker stays.
void clear_resume_host_marker(const app::App& app) {
  remove_marker(app, RESUME_MARKER);
  remove_marker(app, PAUSE_MARKER);
  remove_marker(app, HIDDEN_MARKER);
}

void clear_service_stopped_marker(const app::App& app) { remove_marker(app, SERVICE_STOPPED_MARKER); }

// Matches whole arguments only: "--hidden=1" does not count.
bool argv_requests_hidden(std::span<const std::string> arguments) {
  for (const auto& a : arguments) {
    if (a == "--hidden" || a == "--minimized") return true;
  }
  return false;
}

}  // namespace corvane_desktop::update_commands
