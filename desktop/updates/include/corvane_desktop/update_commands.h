// The update commands and the after-update markers.
//
// Markers are files directly in the application-data directory that carry
// the program's posture across the relaunch that ends an install: written
// ("1", 0600, never through a link) before the install fetches anything,
// removed when it fails, taken (tested and removed) once by the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/install_root.h"
#include "corvane_desktop/updater.h"

namespace corvane_desktop::update_commands {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::update_commands";

// ---------------------------------------------------------------- status

// What the Updates pane shows: the running version, what the last check
// found and whether an install is under way.
struct UpdateStatus {
  std::string current;
  std::optional<std::string> latest;
  std::optional<std::string> notes;
  std::string state = "idle";  // idle, checking, up-to-date, available, error, downloading
  std::optional<std::string> error;
  bool package_managed = false;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// The six keys in order; absent values as null.
corvane_core::json::Json to_json(const UpdateStatus& status);

// The process-wide status: empty until the first set_status.
class StatusSlot {
 public:
  void set(UpdateStatus status);
  std::optional<UpdateStatus> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<UpdateStatus> status_;
};
inline StatusSlot STATUS;

// Mirrors the state into the host inventory ("available" → "available",
// "up-to-date" → "current", "downloading" → "installing", with `latest` or
// ""; other words publish nothing), then stores the status.
void set_status(UpdateStatus status);

// The stored status, or the default (the build version, "idle").
UpdateStatus get_update_status();

// True exactly when this copy cannot update itself (it runs from no install
// root), so the pane offers no install that must fail.
bool package_managed();

// A status of this build in `state`, the rest absent.
UpdateStatus status_in(std::string state);

// ---------------------------------------------------------------- release notes

struct WhatsNew {
  std::string version;
  std::string body;
};
corvane_core::json::Json to_json(const WhatsNew& whats_new);

inline constexpr std::string_view NO_RELEASE_NOTES = "No release notes are available for this version.";

// The running build's release notes (desktop/RELEASE_NOTES.md, compiled in).
std::string_view release_notes();
// `notes` trimmed of white space, or NO_RELEASE_NOTES when nothing is left.
std::string release_notes_body(std::string_view notes);
WhatsNew get_whats_new();

// ---------------------------------------------------------------- check

// Builds the updater a command uses (the configured one in the product).
using UpdaterFactory = std::function<std::expected<updater::Updater, std::string>()>;
std::expected<updater::Updater, std::string> configured_updater();

// Checks the feed up to three times (waits of 750 and 1,500 ms between
// failed attempts) and stores and answers the outcome. Fails only when the
// updater cannot be built (the status then reads "error" with that text).
boost::asio::awaitable<std::expected<UpdateStatus, std::string>> check_for_updates(
    const app::App& app, UpdaterFactory factory = configured_updater);

// ---------------------------------------------------------------- versions

struct PlatformInstaller {
  std::string installer_url;
};
struct VersionEntry {
  std::string version;
  std::string pub_date;
  std::string notes;
  std::map<std::string, PlatformInstaller> platforms;
};
struct VersionsManifest {
  std::vector<VersionEntry> versions;
};

corvane_core::json::Expected<void> read_into(const corvane_core::json::Json& value, PlatformInstaller& out);
corvane_core::json::Expected<void> read_into(const corvane_core::json::Json& value, VersionEntry& out);
std::expected<VersionsManifest, std::string> parse_versions_manifest(std::string_view body);
corvane_core::json::Json to_json(const VersionEntry& entry);

inline constexpr std::size_t LISTED_VERSIONS = 5;
// The most of versions.json that is read; a longer one, or one whose notes
// are longer than updater::MAX_RELEASE_NOTES_BYTES, fails the list as a
// body that cannot be read.
inline constexpr std::size_t MAX_VERSIONS_BYTES = 4 << 20;
inline constexpr std::chrono::seconds VERSIONS_TIMEOUT{20};

// "https://<server>/updates/versions.json".
std::string versions_url(std::string_view server);

// The manifest's first five entries, in its order.
boost::asio::awaitable<std::expected<std::vector<VersionEntry>, std::string>> list_versions();
boost::asio::awaitable<std::expected<std::vector<VersionEntry>, std::string>> list_versions_from(std::string url);

// ---------------------------------------------------------------- install

// An update the feed offers: its version and the release the updater
// downloads.
struct PendingUpdate {
  std::string version;
  updater::Release release;
};

// What an install works with; the product's by default, others in tests.
struct InstallContext {
  UpdaterFactory updater = configured_updater;
  // The install root of this copy, or why it has none.
  std::function<std::expected<install_root::InstallRoot, std::string>()> root = install_root::running_install_root;
  // Starts the new version once this process has ended, and ends it (never
  // returns in the product).
  std::function<void(app::App&)> relaunch;
};
InstallContext product_install_context();

// Checks the feed, and when it offers an update records the posture for
// the relaunch, downloads, verifies and installs it and relaunches. Success
// (seen only when the feed offers no update) or the error text; after a
// failed download or install the status reads "available" with the offer.
boost::asio::awaitable<std::expected<void, std::string>> install_update(app::App& app,
                                                                        InstallContext context = product_install_context());

// Whether a text may enter the per-version feed's URL: digits and dots, an
// optional "-" or "+" suffix of letters, digits, dots and hyphens, at most
// 64 bytes.
bool is_version_text(std::string_view text);

// Installs the release the per-version feed "https://<server>/updates/v<version>/latest.json"
// describes, whatever its version, and relaunches.
boost::asio::awaitable<std::expected<void, std::string>> install_version(app::App& app, std::string version,
                                                                         InstallContext context = product_install_context());

// ---------------------------------------------------------------- markers

// Writes "1" into "resume-host-after-update" (0600, never through a link).
std::expected<void, std::string> set_resume_host_marker(const app::App& app);

// Whether the main window is visible: nothing when there is none or the
// question fails. The shell installs the probe; without one nothing is known.
void set_main_window_visibility_probe(std::function<std::optional<bool>()> probe);

// Writes "paused-host-after-update" when hosting was started and is not
// accepting, and "hidden-after-update" when the main window exists and is
// hidden; every failure is ignored and nothing is removed.
void persist_hop_posture(const app::App& app);

// Removes the resume, paused and hidden markers (in that order); errors ignored.
void clear_resume_host_marker(const app::App& app);
void clear_service_stopped_marker(const app::App& app);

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
