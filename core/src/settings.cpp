/*
 * Loads and saves the settings, each as a short text under its own state key. Plain switches are
 * stored as "1" when on and as no file when off. The clipboard flags are stored as "true" or
 * "false" and count as on until something is written. Savers hand back the first failure, so the
 * log line of a setting appears after its write went through.
 */
#include "corvane_core/settings.h"

#include "corvane_core/ws_url.h"

#include <cstdio>
#include <filesystem>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {
namespace {

bool switch_from_read(std::string_view key) {
  auto r = read_state(key);
  // A missing file, a failed read and any text but "1" all count as off.
  return r && *r == "1";
}

Result<void> save_switch(std::string_view key, bool on, std::string_view log_text, std::string_view field) {
  // Off is stored by removing the file, which switch_from_read() then reports as false.
  if (on) {
    if (auto w = write_state(key, "1"); !w) return w;
  } else if (auto d = delete_state_file(key); !d) {
    return d;
  }
  logging::info(LOG_TARGET, std::string(log_text), {{field, on}});
  return {};
}

std::optional<std::string> non_empty_read(std::string_view key) {
  auto r = read_state(key);
  // read_state() trims, so a file of nothing but white space also counts as unset.
  if (!r || r->empty()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Result<void> delete_state_file(std::string_view key) {
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::remove(*dir / std::string(key), ec);
  return {};
}

std::optional<std::string> load_relay_url() { return non_empty_read(RELAY_URL_KEY); }

Result<void> save_relay_url(std::string_view url) {
  // Trimming needs UTF-8; anything else cannot be a URL to store.
  const std::string_view trimmed = text::is_valid_utf8(url) ? text::trim_unicode_whitespace(url) : url;
  // Blank input is a request to clear the override: " " trims to nothing and removes the file.
  if (trimmed.empty()) {
    if (auto d = delete_state_file(RELAY_URL_KEY); !d) return d;
    logging::info(LOG_TARGET, "Relay URL override cleared");
    return {};
  }
  if (!text::is_valid_utf8(url) || !(trimmed.starts_with("ws://") || trimmed.starts_with("wss://"))) {
    return std::unexpected(IoError::invalid_input("Invalid relay URL (must start with ws:// or wss://): " +
                                                  text::debug_quote(trimmed)));
  }
  // All checks come before the write, so a refused URL leaves the stored one as it was.
  if (auto refusal = ws_url::cleartext_refusal(trimmed)) return std::unexpected(IoError::invalid_input(*refusal));
  if (auto w = write_state(RELAY_URL_KEY, trimmed); !w) return w;
  logging::info(LOG_TARGET, "Relay URL override saved", {{"relay_url", trimmed}});
  return {};
}

std::optional<std::string> load_relay_fallback() { return non_empty_read(RELAY_FALLBACK_KEY); }

Result<void> save_relay_fallback_never(bool never) {
  // Just "never" is ever written here. The other choice is the absence of the file.
  if (never) {
    if (auto w = write_state(RELAY_FALLBACK_KEY, "never"); !w) return w;
  } else if (auto d = delete_state_file(RELAY_FALLBACK_KEY); !d) {
    return d;
  }
  logging::info(LOG_TARGET, "Relay-fallback setting saved", {{"relay_fallback_never", never}});
  return {};
}

bool load_host_on_launch() { return switch_from_read(HOST_ON_LAUNCH_KEY); }
Result<void> save_host_on_launch(bool on) {
  return save_switch(HOST_ON_LAUNCH_KEY, on, "Host-on-launch setting saved", "host_on_launch");
}
bool load_stable_desktop() { return switch_from_read(STABLE_DESKTOP_KEY); }
Result<void> save_stable_desktop(bool on) {
  return save_switch(STABLE_DESKTOP_KEY, on, "Stable-desktop setting saved", "stable_desktop");
}
bool load_tailscale_direct_enabled() { return switch_from_read(TAILSCALE_DIRECT_KEY); }
Result<void> save_tailscale_direct_enabled(bool on) {
  return save_switch(TAILSCALE_DIRECT_KEY, on, "Tailscale direct-path setting saved", "tailscale_direct");
}

Result<std::string> load_agent_token() { return read_state(AGENT_TOKEN_KEY); }
Result<void> save_agent_token(std::string_view token) { return write_state(AGENT_TOKEN_KEY, token); }

bool clipboard_sync_from_read(const Result<std::string>& read) {
  // Any text but "false" means on, even an empty file. A missing file is on too, while other read
  // errors mean off.
  if (read) return *read != "false";
  return read.error().not_found();
}

bool read_clipboard_sync(std::string_view key) { return clipboard_sync_from_read(read_state(key)); }
bool read_peer_share_stats() { return clipboard_sync_from_read(read_state(PEER_SHARE_STATS_KEY)); }

// The opposite default: a missing file, an error or any text but "true" means off.
bool share_connection_stats_from_read(const Result<std::string>& read) { return read && *read == "true"; }
bool read_share_connection_stats() { return share_connection_stats_from_read(read_state(SHARE_CONNECTION_STATS_KEY)); }

Result<bool> migrate_clipboard_default_on() {
  auto stamp = read_state(CLIPBOARD_DEFAULT_ON_STAMP_KEY);
  if (stamp) return false;
  // With an unreadable stamp it is unknown whether the migration ran, and running it again could
  // undo a user's choice.
  if (!stamp.error().not_found()) return std::unexpected(stamp.error());
  // The stamp goes last, so an interrupted migration runs again.
  if (auto w = write_state(CLIPBOARD_AUTO_SYNC_KEY, "true"); !w) return std::unexpected(w.error());
  if (auto w = write_state(VIEWER_CLIPBOARD_AUTO_SYNC_KEY, "true"); !w) return std::unexpected(w.error());
  if (auto w = write_state(CLIPBOARD_DEFAULT_ON_STAMP_KEY, "1"); !w) return std::unexpected(w.error());
  logging::info(LOG_TARGET, "clipboard sync switched ON by the one-time default-on migration");
  return true;
}

Result<void> save_clipboard_sync(std::string_view key, bool on) {
  if (auto w = write_state(key, on ? "true" : "false"); !w) return w;
  // An explicit choice also sets the stamp. Without it, a user who turned sync off would have it
  // set back to "true" by the next migrate_clipboard_default_on().
  if (read_state(CLIPBOARD_DEFAULT_ON_STAMP_KEY)) return {};
  return write_state(CLIPBOARD_DEFAULT_ON_STAMP_KEY, "1");
}

}  // namespace corvane_core::storage
