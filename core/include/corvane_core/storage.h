// The state store: one small file per key in the per-user state directory.
//
// All operations are synchronous file operations on the caller's thread; no
// cache, no background writer, no lock. Each key has one fixed temporary
// name, so a caller that writes one key from several threads serialises
// those writes itself.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_core/error.h"
#include "corvane_core/storage_result.h"

namespace corvane_core::storage {

// The log target of every stored-state module.
inline constexpr std::string_view LOG_TARGET = "corvane_core::storage";

// The per-user configuration directory: $XDG_CONFIG_HOME, else ~/.config,
// else "." when no home directory can be found.
std::filesystem::path config_dir();

// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share, else "."
// when no home directory can be found. Never created here.
std::filesystem::path data_dir();

// The per-user cache directory: $XDG_CACHE_HOME, else ~/.cache, else "."
// when no home directory can be found. Never created here.
std::filesystem::path cache_dir();

// The per-user state directory when no override is set:
// config_dir()/corvane-agent. Never created here.
std::filesystem::path default_state_dir();

// The override when set, else default_state_dir(). Created with its
// missing parents (each 0700) and set to mode 0700 on every call. A folder
// that another user owns, or that others can write to, is refused with an
// error of kind PermissionDenied and never used.
Result<std::filesystem::path> state_dir();

// Sets the process-wide override once; later calls are ignored.
void set_state_dir(std::filesystem::path dir);

// Refuses an empty key and any key containing "/", "\" or "..", with the
// message "Invalid state key: " followed by the quoted key.
Result<void> validate_state_key(std::string_view key);

// The key's value with surrounding Unicode white space removed. A missing
// file gives an error of kind NotFound; content that is not UTF-8 gives
// InvalidData.
Result<std::string> read_state(std::string_view key);

// The same read for a file given by its full path (identity files of a
// directory passed in by the caller).
Result<std::string> read_state_file(const std::filesystem::path& path);

// Replaces the key's value atomically through "." + key + ".tmp", created
// afresh (a leftover is removed first, and a link at that name is never
// written through), mode 0600. Not flushed to stable storage.
Result<void> write_state(std::string_view key, std::string_view value);

// Replaces `path` the same way through "." + its name + ".tmp" beside it,
// flushing the file before the rename and its folder after it: a crash
// leaves the old content or the new, never a file cut short. For secrets.
Result<void> write_durable_secret(const std::filesystem::path& path, std::string_view content);

// config_dir()/Corvane/agent-machine-wide. Never created here.
std::filesystem::path machine_wide_state_dir();

enum class StoreEntry { Present, Absent, Unreadable };

// Probes without following a final symbolic link (a dangling link is Present).
StoreEntry probe_store_entry(const std::filesystem::path& path);

}  // namespace corvane_core::storage
