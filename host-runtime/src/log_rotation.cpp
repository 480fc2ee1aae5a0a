/*
 * Renames a log that has reached a size limit to a numbered name and shifts the older copies up by
 * one, with 1 the newest. The oldest copy is removed first and the live file moves last, so a
 * failure on the way leaves the live log in place. Nothing is copied or reopened, so a descriptor
 * already open on the log keeps writing to the renamed file.
 */
#include "corvane_host_runtime/log_rotation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace corvane_host_runtime::log_rotation {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The entry itself (a link is not followed): its size, nothing when the
// name is free, or the error.
std::expected<std::optional<std::uint64_t>, std::error_code> entry_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return std::unexpected(last_error());
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

// unlink(2): files and links only; a directory is an error (EISDIR).
std::error_code remove_entry(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return last_error();
  return {};
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace

fs::path generation_path(const fs::path& path, std::uint64_t n) {
  fs::path out = path;
  out += "." + std::to_string(n);
  return out;
}

std::expected<bool, std::error_code> rotate_if_large(const fs::path& path, std::uint64_t max_bytes,
                                                     std::uint64_t keep) {
  auto size = entry_size(path);
  if (!size) return std::unexpected(size.error());
  // A missing log is nothing to rotate, and reaching the limit exactly is enough: 1000 bytes
  // rotate at max_bytes 1000, 999 do not.
  if (!*size || **size < max_bytes) return false;

  if (keep == 0) {
    if (auto ec = remove_entry(path)) return std::unexpected(ec);
    return true;
  }
  if (auto ec = remove_entry(generation_path(path, keep)); ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(ec);
  }
  // Runs from the highest number down so that no copy overwrites one not yet moved: with keep 3,
  // .2 becomes .3, then .1 becomes .2. With keep 1 the loop does not run.
  for (std::uint64_t i = keep; i >= 2; --i) {
    const fs::path older = generation_path(path, i - 1);
    auto there = entry_size(older);
    if (!there || !*there) continue;  // a gap, filled by later rotations
    if (auto ec = rename_entry(older, generation_path(path, i))) return std::unexpected(ec);
  }
  if (auto ec = rename_entry(path, generation_path(path, 1))) return std::unexpected(ec);
  return true;
}

}  // namespace corvane_host_runtime::log_rotation
