// The settings the desktop keeps in the state store for this machine, the
// settings pane's commands over them, and launch at login (an XDG autostart
// entry).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/json.h"
#include "corvane_desktop/app.h"

namespace corvane_desktop::settings_commands {

// True when the remote-login setting ("remote-login-enabled") holds "1".
bool load_remote_login_enabled();

inline constexpr std::string_view PORTAL_APPROVAL_UNUSED = "Desktop portal approval is not used by this build";

struct Settings {
  std::string default_relay_url;
  std::optional<std::string> relay_url_override;
  std::string effective_relay_url;
  bool remote_control_approval_supported = false;
  bool remember_remote_control_approval = false;
  // Whether a tray shows the program's icon now (Tray only needs one).
  bool tray_shown = false;
  corvane_core::json::Json to_json() const;
};

Settings get_settings();
std::expected<void, std::string> set_relay_url(std::string_view url);
std::expected<std::string, std::string> reset_device_id();
// Whether the record was found; an unknown scope fails.
std::expected<bool, std::string> set_device_nickname(std::string_view scope, std::string_view device_id,
                                                     std::optional<std::string> nickname);
// Only "0" means off.
bool load_close_to_tray();
std::expected<void, std::string> set_close_to_tray(bool enabled);
// Only "1" means on.
bool get_menu_bar_only();
// Refused with tray::NO_TRAY_FOR_TRAY_ONLY while no tray shows the item.
std::expected<void, std::string> set_menu_bar_only(app::App& app, bool enabled);
// The main window leaves the task bar and the pager (enabled) or comes back;
// done on the main thread. Refused work logs WARN "activation policy change failed".
void apply_menu_bar_only(app::App& app, bool enabled);
std::expected<void, std::string> set_host_on_launch(bool enabled);
std::expected<void, std::string> set_stable_desktop(bool enabled);
std::expected<void, std::string> set_peer_share_stats(bool enabled);
std::expected<void, std::string> set_share_connection_stats(bool enabled);
std::expected<void, std::string> set_remember_remote_control_approval(bool enabled);

// ---- launch at login: $XDG_CONFIG_HOME/autostart/app.corvane.Desktop.desktop

// The entry: the program to start and its file.
struct AutoLaunch {
  std::string program;          // absolute path, as written to Exec
  std::filesystem::path entry;  // the .desktop file
};

// The program to start at login: with an install root (<root>/versions/<v>/bin/
// corvane-desktop running and <root>/current linking into <root>/versions),
// ~/.local/bin/corvane-desktop when it resolves into <root>, else
// <root>/current/bin/corvane-desktop; otherwise the running executable.
// `exe` defaults to /proc/self/exe.
std::expected<AutoLaunch, std::string> auto_launch(std::optional<std::filesystem::path> exe = std::nullopt);
// The Exec value for `program` and "--hidden", quoted for a desktop entry;
// a path that cannot be quoted safely is refused.
std::expected<std::string, std::string> exec_line(std::string_view program);
// The whole entry file.
std::expected<std::string, std::string> entry_text(std::string_view program);

std::expected<bool, std::string> get_autostart();
std::expected<void, std::string> set_autostart(bool enabled);
// The same for the program auto_launch(exe) names: a relative or missing
// program is refused ("app path is not absolute: ", "app path doesn't
// exist: ") before anything is written.
std::expected<void, std::string> set_autostart_of(std::optional<std::filesystem::path> exe, bool enabled);
void rewrite_autostart_hidden_args_if_enabled();
bool remove_autostart_entry();

}  // namespace corvane_desktop::settings_commands

namespace corvane_desktop::history_commands {
std::expected<void, std::string> clear_session_history();
}  // namespace corvane_desktop::history_commands
