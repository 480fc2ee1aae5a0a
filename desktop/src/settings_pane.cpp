// The settings pane's commands.
#include <filesystem>

#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/session_history.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/lifecycle.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/tray.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_platform_linux/window_hints.h"

namespace corvane_desktop::settings_commands {
namespace {

namespace storage = corvane_core::storage;
constexpr std::string_view kTarget = "corvane_desktop::settings_commands";

// Turns a storage result into the string-error form the commands return. The void case needs a
// branch of its own because there is no value to copy out, and if constexpr keeps the other branch
// from being compiled for it.
template <class T>
std::expected<T, std::string> text_error(const corvane_core::storage::Result<T>& r) {
  if (!r) return std::unexpected(r.error().to_string());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *r;
  }
}

// A JSON string: the scope is quoted with backslash escapes.
std::string quoted(std::string_view text) {
  // If the dump fails, the text is put between plain quotes unescaped, so the caller still has
  // something to show in its message.
  return corvane_core::json::dump_compact(corvane_core::json::Json(std::string(text)))
      .value_or("\"" + std::string(text) + "\"");
}

// Removes the key's file; an absent file (or any failed deletion) is no failure.
std::expected<void, std::string> remove_key(std::string_view key) {
  auto dir = storage::state_dir();
  if (!dir) return std::unexpected(dir.error().to_string());
  std::error_code ec;
  // The error_code overload reports a filesystem failure through ec instead of throwing. Only an
  // unresolved state directory, checked above, reaches the caller as an error.
  std::filesystem::remove(*dir / std::string(key), ec);
  return {};
}

}  // namespace

corvane_core::json::Json Settings::to_json() const {
  corvane_core::json::Json j = corvane_core::json::Json::object();
  j["default_relay_url"] = default_relay_url;
  j["relay_url_override"] = corvane_core::json::optional_text(relay_url_override);
  j["effective_relay_url"] = effective_relay_url;
  j["remote_control_approval_supported"] = remote_control_approval_supported;
  j["remember_remote_control_approval"] = remember_remote_control_approval;
  j["tray_shown"] = tray_shown;
  return j;
}

// Gathers the values anew on each call. The two remote control approval fields are not assigned
// here, so they keep the defaults of the Settings type.
Settings get_settings() {
  Settings s;
  s.default_relay_url = std::string(corvane_host_runtime::host_runtime::DEFAULT_RELAY_URL);
  s.relay_url_override = storage::load_relay_url();
  s.effective_relay_url = corvane_host_runtime::host_runtime::effective_relay_url();
  s.tray_shown = tray::shown();
  return s;
}

std::expected<void, std::string> set_relay_url(std::string_view url) { return text_error(storage::save_relay_url(url)); }

std::expected<std::string, std::string> reset_device_id() { return text_error(storage::reset_device_id()); }

// Sets or clears a nickname in the roster that scope selects: "host" for paired hosts,
// "controller" for paired clients. Success carries the bool that storage returned, so a false
// inside a success is different from an error.
std::expected<bool, std::string> set_device_nickname(std::string_view scope, std::string_view device_id,
                                                     std::optional<std::string> nickname) {
  // A nickname that is blank after trimming becomes nullopt, the same as passing none: "  Desk "
  // is stored as "Desk", while "   " is handed on as no nickname.
  if (nickname) {
    *nickname = std::string(corvane_core::text::trim_unicode_whitespace(*nickname));
    if (nickname->empty()) nickname.reset();
  }
  if (scope == "host") return text_error(storage::set_paired_host_nickname(device_id, std::move(nickname)));
  if (scope == "controller") {
    auto found = text_error(storage::set_paired_client_nickname(device_id, std::move(nickname)));
    // The first test is for success, the second for the bool inside it. The host runtime's view of
    // paired clients is refreshed only when both hold; a false or an error is returned without a
    // refresh.
    if (found && *found) corvane_host_runtime::host_runtime::refresh_paired_clients_view();
    return found;
  }
  return std::unexpected("unknown nickname scope " + quoted(scope) + "; expected \"controller\" or \"host\"");
}

// On by default: only a stored "0" turns it off, so a missing key or any other text reads as true.
// This is why set_close_to_tray removes the key to turn the setting on.
bool load_close_to_tray() {
  auto v = storage::read_state("close-to-tray");
  return !(v && *v == "0");
}

std::expected<void, std::string> set_close_to_tray(bool enabled) {
  auto r = enabled ? remove_key("close-to-tray") : text_error(storage::write_state("close-to-tray", "0"));
  if (!r) return r;
  corvane_core::logging::info(kTarget, "Close-to-tray setting saved", {{"close_to_tray", enabled}});
  return {};
}

// Off by default, the reverse of close-to-tray: only a stored "1" turns it on, and the setter
// removes the key to turn it off.
bool get_menu_bar_only() {
  auto v = storage::read_state("menu-bar-only");
  return v && *v == "1";
}

// The window hint is changed on the main thread. The flag is captured by value because the posted
// work may run after this function has returned. A refused post is only logged, so the stored
// setting stands even when the window was not changed.
void apply_menu_bar_only(app::App& app, bool enabled) {
  const bool posted = app.run_on_main_thread(
      [enabled] { corvane_platform_linux::window_hints::set_taskbar_hidden("main", enabled); });
  if (!posted) {
    corvane_core::logging::warn(kTarget, "activation policy change failed",
                                {{"error", "the main thread takes no more work"}});
  }
}

// Checks, then stores, then applies: a failed write returns before the window is touched, so the
// taskbar state does not run ahead of the stored one. Turning the mode off needs no tray, since
// that brings the window back.
std::expected<void, std::string> set_menu_bar_only(app::App& app, bool enabled) {
  // Out of the taskbar with no tray icon there is no way back to the window.
  if (enabled && !tray::shown()) return std::unexpected(std::string(tray::NO_TRAY_FOR_TRAY_ONLY));
  auto r = enabled ? text_error(storage::write_state("menu-bar-only", "1")) : remove_key("menu-bar-only");
  if (!r) return r;
  apply_menu_bar_only(app, enabled);
  corvane_core::logging::info(kTarget, "Menu-bar-only setting saved", {{"menu_bar_only", enabled}});
  return {};
}

// Saving "on" also starts hosting at once instead of waiting for the next launch. Saving "off"
// only changes the stored setting and sends no stop to a host that is already running.
std::expected<void, std::string> set_host_on_launch(bool enabled) {
  if (auto r = text_error(storage::save_host_on_launch(enabled)); !r) return r;
  if (!enabled) return {};
  auto dir = storage::state_dir();
  // The setting is already saved at this point, so a state directory that cannot be resolved is
  // logged and the command still reports success.
  if (!dir) {
    corvane_core::logging::warn(kTarget, "host-on-launch save: could not resolve the state dir to arm hosting",
                                {{"error", dir.error().to_string()}});
    return {};
  }
  const std::string outcome = host_commands::start_host_with_dir(*dir);
  corvane_core::logging::info(kTarget, "host-on-launch save armed hosting immediately", {{"state", outcome}});
  return {};
}

std::expected<void, std::string> set_stable_desktop(bool enabled) {
  return text_error(storage::save_stable_desktop(enabled));
}

// This key and the next one hold the words "true" and "false", not the "1" and "0" of the tray and
// menu bar keys. Both states are written out; neither is expressed by removing the key.
std::expected<void, std::string> set_peer_share_stats(bool enabled) {
  return text_error(storage::write_state(storage::PEER_SHARE_STATS_KEY, enabled ? "true" : "false"));
}

std::expected<void, std::string> set_share_connection_stats(bool enabled) {
  return text_error(storage::write_state(storage::SHARE_CONNECTION_STATS_KEY, enabled ? "true" : "false"));
}

// Refuses either value with the same message and stores nothing.
std::expected<void, std::string> set_remember_remote_control_approval(bool) {
  return std::unexpected(std::string(PORTAL_APPROVAL_UNUSED));
}

}  // namespace corvane_desktop::settings_commands

namespace corvane_desktop::history_commands {
std::expected<void, std::string> clear_session_history() {
  auto r = corvane_core::storage::clear_session_history();
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}
}  // namespace corvane_desktop::history_commands
