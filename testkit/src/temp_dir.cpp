/*
 * Gives a test its own directory tree and points environment variables into it, then undoes both
 * on destruction. TempStateDir and TempHome save the earlier values of the variables they change
 * and put them back. The environment belongs to the whole process, so objects that change the same
 * variable must be destroyed in reverse order of creation. The read, write and mode helpers report
 * failures to the running test.
 */
#include "corvane_testkit/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane_testkit {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; both cases fall back to /tmp.
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = fs::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again: tests may leave read-only folders.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // This happens on the visit to a folder, before the increment descends into it, so a folder
      // stripped of its permissions can still be entered.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

TempStateDir::TempStateDir() {
  if (const char* prev = std::getenv("XDG_CONFIG_HOME"); prev != nullptr) {
    had_previous_ = true;
    previous_ = prev;
  }
  ::setenv("XDG_CONFIG_HOME", root_.path().c_str(), 1);
}

TempStateDir::~TempStateDir() {
  if (had_previous_) {
    ::setenv("XDG_CONFIG_HOME", previous_.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// The root is made canonical so that HOME contains no symlinks, even when the temporary directory
// is reached through one.
TempHome::TempHome() : home_(fs::canonical(root_.path()) / "home") {
  fs::create_directory(home_);
  const std::pair<const char*, fs::path> vars[] = {
      {"HOME", home_},
      {"XDG_CONFIG_HOME", config_dir()},
      {"XDG_DATA_HOME", data_dir()},
      {"XDG_STATE_HOME", home_ / ".local" / "state"},
      {"XDG_CACHE_HOME", home_ / ".cache"},
  };
  for (const auto& [name, value] : vars) {
    const char* prev = std::getenv(name);
    // nullopt marks a variable that was not set; the destructor then unsets it instead of leaving
    // an empty string.
    previous_.emplace_back(name, prev != nullptr ? std::optional<std::string>(prev) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : previous_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string TempStateDir::read_raw(const std::string& key) const { return read_file(key_path(key)); }

void TempStateDir::write_raw(const std::string& key, const std::string& content) const {
  fs::create_directories(state_dir());
  write_file(key_path(key), content);
}

bool TempStateDir::exists(const std::string& key) const {
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as existing.
  return fs::exists(fs::symlink_status(key_path(key), ec));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    return;
  }
  out << content;
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  // lstat describes a symlink rather than its target. If it fails, st is still zeroed and the
  // result is 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace corvane_testkit
