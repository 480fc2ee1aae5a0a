// Private files of the libraries: the state store's values, identity files,
// evidence records. One way to create their folders (0700), replace a file
// atomically (0600), write a new file durably, and read a whole file.
//
// Modes are set through the file descriptor after creation, so they hold
// under any umask. Every call is a synchronous file operation on the
// caller's thread; nothing here logs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_core/error.h"

namespace corvane_core::files {

template <class T>
using Result = std::expected<T, IoError>;

inline constexpr unsigned PRIVATE_DIR_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// Creates `dir` and each missing parent with mode 0700; folders that exist
// keep their mode. Fails when a step cannot be created or `dir` is not a
// folder afterwards.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Replaces `path` atomically: the bytes go to `temp_name` in the same folder
// (a leftover of that name is removed first, so a planted link or a hard
// link to another file is never written through; the new one is created
// exclusively, 0600, links not followed), which is then renamed over
// `path`. On failure the temporary is removed and `path` is untouched. Not
// flushed to stable storage. The folder must exist.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, std::string_view temp_name);

// Replaces `path` as replace_file does, through "." + its name + ".tmp",
// and flushes the temporary before the rename and the folder after it: a
// crash or a kill leaves the old content or the new one, never a file cut
// short, and the new name reaches the storage device.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Removes the file at `path` (one already gone is no error), then flushes
// its folder so the removal reaches the storage device.
Result<void> remove_durably(const std::filesystem::path& path);

// Every byte of the file at `path` (links followed). A missing file gives an
// error of kind NotFound; a folder or an unreadable file another error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The same for a regular file only, the last component never followed as a
// link: a link, a folder, a FIFO or a device at `path` is an error.
Result<std::string> read_regular_file_nofollow(const std::filesystem::path& path);

}  // namespace corvane_core::files
