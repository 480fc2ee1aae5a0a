/*
 * Works out which versioned install tree a program path belongs to, and refuses paths that do not
 * fit. The path must have the form ROOT/versions/NAME/bin/PROGRAM, the `current` link must lead to
 * a folder in `versions`, and the root and `versions` must pass the ownership and mode check.
 * running_install_root() applies this to the program of the running process.
 */
#include "corvane_desktop/install_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace corvane_desktop::install_root {

namespace fs = std::filesystem;

namespace {

// A folder, not a link, owned by this user and writable by no one else.
std::expected<void, std::string> root_folder_is_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string(NOT_AN_INSTALL_ROOT));
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(dir.string() + " may be written by other users");
  return {};
}

bool is_plain_folder_name(const std::string& name) { return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos; }

}  // namespace

std::expected<InstallRoot, std::string> install_root_of(const fs::path& program) {
  const auto unmatched = std::unexpected(std::string(NOT_AN_INSTALL_ROOT));
  if (!program.is_absolute() || program.filename() != PROGRAM_NAME) return unmatched;
  const fs::path bin = program.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || !is_plain_folder_name(version.filename().string()) || versions.filename() != "versions") {
    return unmatched;
  }
  InstallRoot found{versions.parent_path()};
  std::error_code ec;
  const fs::path target = fs::read_symlink(found.current(), ec);
  if (ec) return unmatched;
  auto it = target.begin();
  // The target must be exactly two parts: "versions/1.4.0" passes, while "versions" alone,
  // "versions/1.4.0/bin" and an absolute path are refused. The iterator moves inside the
  // condition, so the order of these tests matters.
  if (target.is_absolute() || it == target.end() || *it != "versions" || ++it == target.end() ||
      !is_plain_folder_name(it->string()) || ++it != target.end()) {
    return unmatched;
  }
  if (auto ok = root_folder_is_private(found.root); !ok) return std::unexpected(ok.error());
  if (auto ok = root_folder_is_private(found.versions()); !ok) return std::unexpected(ok.error());
  return found;
}

fs::path running_program() {
  std::error_code ec;
  // The kernel gives the resolved path here, so a start through `current` still yields the real
  // version folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::expected<InstallRoot, std::string> running_install_root() {
  const fs::path exe = running_program();
  if (exe.empty()) return std::unexpected(std::string(NOT_AN_INSTALL_ROOT));
  return install_root_of(exe);
}

}  // namespace corvane_desktop::install_root
