/*
 * Locates the state folder and reads and writes small text files in it by key. A keyed call first
 * checks the key, then gets the folder from state_dir(), which creates and checks it on each call,
 * and then hands the path to the file helpers. The folder is the default one unless
 * set_state_dir() has stored an override, which is shared under g_override_mu.
 */
#include "corvane_core/storage.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/text.h"

namespace corvane_core::storage {
namespace fs = std::filesystem;

namespace {
// $<variable> when it names an absolute folder, else ~/<fallback>, else ".".
fs::path xdg_base_dir(const char* variable, const fs::path& fallback) {
  // A relative value is treated as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the result is
  // /home/u/.config.
  if (auto xdg = env::raw(variable); xdg && xdg->starts_with('/')) return fs::path(std::string(*xdg));
  if (auto home = env::raw("HOME"); home && !home->empty()) return fs::path(std::string(*home)) / fallback;
  return fs::path(".");
}
}  // namespace

fs::path config_dir() { return xdg_base_dir("XDG_CONFIG_HOME", ".config"); }
fs::path data_dir() { return xdg_base_dir("XDG_DATA_HOME", fs::path(".local") / "share"); }
fs::path cache_dir() { return xdg_base_dir("XDG_CACHE_HOME", ".cache"); }
fs::path default_state_dir() { return config_dir() / "corvane-agent"; }

namespace {
std::mutex g_override_mu;
std::optional<fs::path> g_override;
}  // namespace

void set_state_dir(fs::path dir) {
  std::lock_guard lock(g_override_mu);
  // The first call wins and later ones are ignored. Call it before anything uses state_dir(), or
  // the early calls will have used the default folder.
  if (!g_override) g_override = std::move(dir);
}

namespace {

IoError refused(std::string message) { return IoError::of_kind(ErrorKind::PermissionDenied, std::move(message)); }

// The permission bits as four octal digits, e.g. "0775".
std::string mode_text(mode_t mode) {
  std::string out = "0";
  // Takes three bits at a time from the top: shifts 6, 3 and 0 give the owner, group and other
  // digits.
  for (int shift = 6; shift >= 0; shift -= 3) out.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
  return out;
}

}  // namespace

Result<fs::path> state_dir() {
  fs::path dir;
  {
    std::lock_guard lock(g_override_mu);
    // Copied under the lock so that the file system calls below run without it.
    dir = g_override ? *g_override : default_state_dir();
  }
  if (auto made = files::create_private_dirs(dir); !made) return std::unexpected(made.error());
  // A folder someone else owns, or may write to, could hold an identity and
  // a roster planted there: it is refused, never used.
  struct stat st {};
  // stat() follows links, so a linked folder is judged by its target.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + dir.string()));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(refused("refusing the state directory " + text::debug_quote(dir.string()) +
                                   ": it is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                                   std::to_string(::geteuid()) + ")"));
  }
  // Tested before the chmod below, which would erase the sign that others could already have put
  // files here. Mode 0755 passes and is then tightened, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(refused("refusing the state directory " + text::debug_quote(dir.string()) +
                                   ": other users can write to it (mode " + mode_text(st.st_mode) +
                                   "); make it private with chmod 700"));
  }
  (void)::chmod(dir.c_str(), files::PRIVATE_DIR_MODE);  // best effort: a failure is ignored
  return dir;
}

Result<void> validate_state_key(std::string_view key) {
  // The key becomes a file name directly inside the state folder, so separators and ".." are
  // refused. That also rules out a name such as "a..b".
  if (key.empty() || key.find('/') != std::string_view::npos || key.find('\\') != std::string_view::npos ||
      key.find("..") != std::string_view::npos) {
    return std::unexpected(IoError::invalid_input("Invalid state key: " + text::debug_quote(key)));
  }
  return {};
}

Result<std::string> read_state(std::string_view key) {
  if (auto v = validate_state_key(key); !v) return std::unexpected(v.error());
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return read_state_file(*dir / std::string(key));
}

Result<std::string> read_state_file(const fs::path& path) {
  auto content = files::read_whole_file(path);
  if (!content) return std::unexpected(content.error());
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8: " + path.string()));
  }
  // Trimming makes a file that ends in a newline compare equal to the bare value, as "1" in the
  // switches.
  return std::string(text::trim_unicode_whitespace(*content));
}

Result<void> write_state(std::string_view key, std::string_view value) {
  if (auto v = validate_state_key(key); !v) return std::unexpected(v.error());
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  // The last name is derived from the key, "abc" giving ".abc.tmp", so different keys do not share
  // it.
  return files::replace_file(*dir / std::string(key), value, "." + std::string(key) + ".tmp");
}

Result<void> write_durable_secret(const fs::path& path, std::string_view content) {
  return files::write_file_durably(path, content);
}

fs::path machine_wide_state_dir() { return config_dir() / "Corvane" / "agent-machine-wide"; }

StoreEntry probe_store_entry(const fs::path& path) {
  struct stat st {};
  // lstat() does not follow links, so a link whose target is gone still counts as Present.
  if (::lstat(path.c_str(), &st) == 0) return StoreEntry::Present;
  // Only ENOENT proves absence. A permission error, for instance, must not pass for a missing
  // entry.
  return errno == ENOENT ? StoreEntry::Absent : StoreEntry::Unreadable;
}

}  // namespace corvane_core::storage
