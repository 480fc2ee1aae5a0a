// Rotation of the application's log file at start: a file that has grown to
// the size limit becomes generation 1 (name.1), older generations move up by
// one and the oldest beyond the kept count is deleted. Plain functions
// without state; the desktop start calls rotate_if_large once, before it
// opens the log.
//
// Every look at a name reads the entry itself (symlink_status): a link
// planted at the log's or a generation's name is never followed, only
// renamed or deleted as a link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace corvane_host_runtime::log_rotation {

// What the desktop start rotates with: 10 MiB, five generations kept.
inline constexpr std::uint64_t STARTUP_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::uint64_t STARTUP_KEEP = 5;

// `path` with "." and the decimal `n` appended to its last component
// (corvane-desktop.log, 3 -> corvane-desktop.log.3 beside it).
std::filesystem::path generation_path(const std::filesystem::path& path, std::uint64_t n);

// Rotates `path` when it holds `max_bytes` or more: true when it was moved
// to generation 1 (with `keep` 0: deleted), false when nothing was done (no
// such file, or a smaller one). The first file-system error ends the
// rotation where it happened and is returned; the steps before it stay
// done. A generation name held by a directory is an error, never removed.
std::expected<bool, std::error_code> rotate_if_large(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                     std::uint64_t keep);

}  // namespace corvane_host_runtime::log_rotation
