// Temporary directories for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the state store at a private configuration directory for the
// test's lifetime by setting XDG_CONFIG_HOME (restored afterwards). The
// state directory is then config_dir()/corvane-agent. Tests that need the
// once-per-process override run in a process of their own instead.
class TempStateDir {
 public:
  TempStateDir();
  ~TempStateDir();
  TempStateDir(const TempStateDir&) = delete;
  TempStateDir& operator=(const TempStateDir&) = delete;

  // The configuration directory (XDG_CONFIG_HOME).
  const std::filesystem::path& config_dir() const { return root_.path(); }
  // The state directory the store will use.
  std::filesystem::path state_dir() const { return root_.path() / "corvane-agent"; }
  // Path of a key's file.
  std::filesystem::path key_path(const std::string& key) const { return state_dir() / key; }

  // Reads or writes a key's file directly, bypassing the store.
  std::string read_raw(const std::string& key) const;
  void write_raw(const std::string& key, const std::string& content) const;
  bool exists(const std::string& key) const;

 private:
  TempDir root_;
  bool had_previous_ = false;
  std::string previous_;
};

// A private home folder for the test's lifetime: HOME points at a fresh
// folder (its canonical path), and XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_STATE_HOME and XDG_CACHE_HOME at the usual places inside it (not
// created); all five are restored afterwards. For code that reads the user's
// folders: the state directory, the trash, ~/.ssh.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_dir() const { return home_ / ".config"; }
  std::filesystem::path data_dir() const { return home_ / ".local" / "share"; }

 private:
  TempDir root_;
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

// Reads a whole file; fails the test when it cannot.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// The permission bits of the entry itself (a link is not followed); fails
// the test when there is none.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace corvane_testkit
