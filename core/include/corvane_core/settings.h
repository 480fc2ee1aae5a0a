// The identity layer's settings, one value per key in the state store.
//
// Switches are on when their file holds "1" and are turned off by deleting
// the file. Loaders never fail: every failure reads as the key's default.
// Savers return the store's error; deleting a file that is already gone is
// not an error. Every save logs one info line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/storage.h"

namespace corvane_core::storage {

inline constexpr std::string_view RELAY_URL_KEY = "relay-url";
inline constexpr std::string_view RELAY_FALLBACK_KEY = "relay-fallback";
inline constexpr std::string_view HOST_ON_LAUNCH_KEY = "host-on-launch";
inline constexpr std::string_view STABLE_DESKTOP_KEY = "stable-desktop";
inline constexpr std::string_view TAILSCALE_DIRECT_KEY = "tailscale-direct";
inline constexpr std::string_view AGENT_TOKEN_KEY = "agent-token";
inline constexpr std::string_view CLIPBOARD_AUTO_SYNC_KEY = "clipboard-auto-sync";
inline constexpr std::string_view VIEWER_CLIPBOARD_AUTO_SYNC_KEY = "viewer-clipboard-auto-sync";
inline constexpr std::string_view CLIPBOARD_DEFAULT_ON_STAMP_KEY = "clipboard-default-on-v1";
inline constexpr std::string_view PEER_SHARE_STATS_KEY = "peer-share-stats";
inline constexpr std::string_view SHARE_CONNECTION_STATS_KEY = "share-connection-stats";

// Deletes state_dir()/key. Fails only when the state directory cannot be
// had; a failed deletion (the file already gone) is ignored. The key is not
// validated, as every remover of a value does.
Result<void> delete_state_file(std::string_view key);

// The relay URL override, or nothing when unset, blank or unreadable.
std::optional<std::string> load_relay_url();
// Stores the trimmed URL, which must begin with "ws://" or "wss://"; ws:// is
// refused unless its host is a loopback address (ws_url::cleartext_refusal:
// the relay gets the agent token); a blank text clears the override.
Result<void> save_relay_url(std::string_view url);

std::optional<std::string> load_relay_fallback();
// true stores "never"; false removes the choice.
Result<void> save_relay_fallback_never(bool never);

bool load_host_on_launch();
Result<void> save_host_on_launch(bool on);
bool load_stable_desktop();
Result<void> save_stable_desktop(bool on);
bool load_tailscale_direct_enabled();
Result<void> save_tailscale_direct_enabled(bool on);

// The plain store read and write of "agent-token"; a read error (missing
// file included) means "no token" to callers.
Result<std::string> load_agent_token();
Result<void> save_agent_token(std::string_view token);

// Default-on: off only for a stored "false" or a read failure other than
// "not found".
bool clipboard_sync_from_read(const Result<std::string>& read);
bool read_clipboard_sync(std::string_view key);
bool read_peer_share_stats();

// Default-off: on only for a stored "true".
bool share_connection_stats_from_read(const Result<std::string>& read);
bool read_share_connection_stats();

// The one-time switch-on of both clipboard keys: true when it ran now, false
// when it had run before (its stamp exists); or the first store error.
Result<bool> migrate_clipboard_default_on();

// Stores a choice of a clipboard switch (CLIPBOARD_AUTO_SYNC_KEY or
// VIEWER_CLIPBOARD_AUTO_SYNC_KEY) as "true" or "false", and the migration's
// stamp with it: a choice made now is never switched on later by the
// one-time migration, whichever start runs it first.
Result<void> save_clipboard_sync(std::string_view key, bool on);

}  // namespace corvane_core::storage
