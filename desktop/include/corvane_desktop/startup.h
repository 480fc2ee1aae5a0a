// What the program does before its window exists: the version it reports,
// the log file and its two writers.
//
// The log lives in $XDG_STATE_HOME/corvane-desktop (default
// ~/.local/state/corvane-desktop, folder 0700) as corvane-desktop.log: opened
// for appending without following a link, 0600, and only when it is a
// regular file of this user. Every line, on standard error and in the file,
// reads "<UTC time with microseconds>Z <LEVEL> <target> <message> <fields>";
// standard error is coloured unless NO_COLOR is set and not empty, the file
// never.
//
// The crash block (corvane_core/crash.h) goes to the log file's descriptor
// and to standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane_desktop::startup {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::main";
inline constexpr std::string_view LOG_NAME = "corvane-desktop.log";

// The program's version (CMake's project version) and the commit it was
// configured from ("unknown" outside a checkout).
std::string_view version();
std::string_view revision();

// Publishes the build to the host runtime (its advertised version) and the
// host kind "desktop-app".
void install_host_version();

// $XDG_STATE_HOME/corvane-desktop, else ~/.local/state/corvane-desktop.
std::filesystem::path log_dir();

struct LogFile {
  int fd = -1;
  std::filesystem::path path;
  // What the start-up rotation did: rotated, or the error that skipped it.
  bool rotated = false;
  std::string rotation_error;
};

// Makes the folder (0700), rotates a large log and opens it; the error is
// the reason, for standard error.
std::expected<LogFile, std::string> open_log(const std::filesystem::path& dir);

// The file side of the log: appends each line to the open log and, once the
// file has reached `rotate_at` bytes, rotates it as the start does (five
// generations) and opens a fresh file at the same descriptor number, so
// the crash block keeps writing to the current log. A rotation or reopen
// that fails is reported on standard error once and writing goes on in
// the file that is open. Not thread-safe: the logging facade locks.
class LogWriter {
 public:
  LogWriter(int fd, std::filesystem::path path, std::uint64_t rotate_at);
  void write(std::string_view line);

 private:
  void rotate();
  int fd_;
  std::filesystem::path path_;
  std::uint64_t rotate_at_;
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

// The two writers of core's logging, at CORVANE_LOG's level ("info" when it
// is unset or unknown). With the log's path the file is rotated by size
// while the program runs, at the start's limit.
void start_logging(int log_fd);
void start_logging(const LogFile& log);

// The start-up lines.
void log_started(const LogFile& log);

}  // namespace corvane_desktop::startup
