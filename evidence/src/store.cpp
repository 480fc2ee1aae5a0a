/*
 * Holds the process-wide evidence directory and does the file work for records: writing, listing
 * and deleting. The root is set once and read under a mutex. The file helpers take their directory
 * as an argument and do not consult the root. Listing and deleting stop quietly on a directory
 * error, while writing hands its error back.
 */
#include "corvane_evidence/store.h"

#include <algorithm>
#include <mutex>
#include <unistd.h>

#include "corvane_core/files.h"
#include "corvane_core/text.h"

namespace corvane_evidence {
namespace fs = std::filesystem;
using corvane_core::IoError;

// ------------------------------------------------------------------ the evidence root

namespace {
std::mutex g_root_mu;
std::optional<fs::path> g_root;
}  // namespace

void configure_evidence_root(fs::path path) {
  std::lock_guard lock(g_root_mu);
  // The first call wins; later calls leave the root as it is.
  if (!g_root) g_root = std::move(path);
}

std::optional<fs::path> evidence_root() {
  std::lock_guard lock(g_root_mu);
  // Returns a copy made under the lock, so the caller can use it after the lock is released.
  return g_root;
}

// ------------------------------------------------------------------ files

namespace detail {

WriteResult write_file_replacing(const fs::path& dir, const std::string& file_name, std::string_view bytes) {
  if (auto made = corvane_core::files::create_private_dirs(dir); !made) return made;
  // The temporary name ends in ".tmp", so list_record_file_names skips such a file if one is left
  // behind.
  return corvane_core::files::replace_file(dir / file_name, bytes, file_name + ".tmp");
}

std::vector<std::string> list_record_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is absent or unreadable gives an empty list, not an error.
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!corvane_core::text::is_valid_utf8(name)) continue;
    if (name.size() < 8 || !name.starts_with("session-") || !name.ends_with(".json")) continue;
    names.push_back(std::move(name));
  }
  return names;
}

void delete_entries_named(const fs::path& dir, const std::vector<std::string>& names) {
  // Matches are collected first and unlinked after the walk, because removing entries while
  // iterating leaves it unspecified what the iterator still sees.
  std::vector<fs::path> doomed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!corvane_core::text::is_valid_utf8(name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) (void)::unlink(path.c_str());
}

}  // namespace detail

}  // namespace corvane_evidence
