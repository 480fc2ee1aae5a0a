// Installing a verified package into the install root: one install at a
// time (an flock on <root>/install.lock, held from the download's start to
// the switch), the tar.gz unpacked by libarchive into a staging folder under
// our own name and link rules, checked, made durable, renamed to
// versions/<version>-<12 hex of the package's SHA-256>, and made current by
// renaming a new link over `current`. A failure before that switch leaves
// `current` and the running tree untouched and removes the staging folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_core/hash.h"
#include "corvane_desktop/install_root.h"

namespace corvane_desktop::installer {

inline constexpr std::string_view ALREADY_INSTALLING = "an update is already being installed";
inline constexpr std::string_view CANNOT_UPDATE_ITSELF =
    "this copy of Corvane Desktop cannot update itself; update it the way it was installed";
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 2ull << 30;

// The install lock of a root; released when dropped.
class InstallLock {
 public:
  // ALREADY_INSTALLING when another install holds it.
  static std::expected<InstallLock, std::string> acquire(const install_root::InstallRoot& root);
  ~InstallLock();
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The version folder's name: "<version>-<first 12 hex digits of sha256>".
std::string version_folder_name(std::string_view version, const corvane_core::hash::Sha256& sha256);

// Whether a member name passes our rule: relative, no "." or ".." part, no
// empty part (a trailing "/" of a folder aside), a leading "./" allowed.
bool member_name_allowed(std::string_view name);

// Whether a link named `name` pointing at `target` stays inside the tree.
bool link_stays_inside(std::string_view name, std::string_view target);

// Unpacks, checks and switches `current` to the new version (steps above);
// the installed folder. A package already installed under its name is not
// unpacked again.
std::expected<std::filesystem::path, std::string> install(const install_root::InstallRoot& root,
                                                          const InstallLock& lock,
                                                          const std::filesystem::path& package,
                                                          const corvane_core::hash::Sha256& sha256,
                                                          std::string_view version);

}  // namespace corvane_desktop::installer
