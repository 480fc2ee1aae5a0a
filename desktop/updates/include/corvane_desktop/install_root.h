// Where a self-updating copy of the program lives: an install root of this
// user's holding each installed version in a folder of its own and a link
// naming the one that starts.
//
//   <root>/versions/<name>/bin/corvane-desktop   one installed version
//   <root>/current -> versions/<name>           the version that starts
//   <root>/install.lock                         held while an install runs
//
// A copy runs from an install root when its program is the one of such a
// version folder, `current` is a link into versions/, and the root and its
// versions folder are folders (not links) of this user's that no one else
// may write. Any other copy (a system package, a build tree) cannot update
// itself.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane_desktop::install_root {

inline constexpr const char* PROGRAM_NAME = "corvane-desktop";

struct InstallRoot {
  std::filesystem::path root;

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path lock_file() const { return root / "install.lock"; }
  // The program a start of the current version runs.
  std::filesystem::path current_program() const { return current() / "bin" / PROGRAM_NAME; }
};

inline constexpr const char* NOT_AN_INSTALL_ROOT = "not running from an install root";

// The install root `program` runs from (the path as the kernel resolved it,
// no links in it), or why it runs from none: NOT_AN_INSTALL_ROOT when the
// layout does not match, else what disqualifies the root.
std::expected<InstallRoot, std::string> install_root_of(const std::filesystem::path& program);

// install_root_of the running program (/proc/self/exe).
std::expected<InstallRoot, std::string> running_install_root();

// The running program's path (/proc/self/exe resolved), empty when unreadable.
std::filesystem::path running_program();

}  // namespace corvane_desktop::install_root
