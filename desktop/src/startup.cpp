/*
 * Gives the desktop app its build version and its log. log_dir picks the folder, open_log makes it
 * private and returns an open descriptor together with the outcome of the startup rotation, and
 * start_logging builds a logger that sends each line to stderr and to that descriptor. log_started
 * then reports the start, so it has to run after start_logging. While the app runs, LogWriter
 * counts the bytes it writes and replaces the file behind the same descriptor once the size limit
 * is reached.
 */
#include "corvane_desktop/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/host_inventory.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/log_rotation.h"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by the build"
#endif
#ifndef CORVANE_REVISION
// A build that passes no revision still compiles and reports this word, whereas a missing version
// stops the build above.
#define CORVANE_REVISION "unknown"
#endif

namespace corvane_desktop::startup {

namespace fs = std::filesystem;
namespace logging = corvane_core::logging;

std::string_view version() { return CORVANE_VERSION; }
std::string_view revision() { return CORVANE_REVISION; }

void install_host_version() {
  corvane_host_runtime::host_runtime::set_host_build({std::string(version()), std::string(revision())});
  corvane_host_core::host_inventory::process_state().set_host_kind("desktop-app");
}

// XDG_STATE_HOME counts only when it is absolute: a value of "state" is ignored, because it would
// move the log with the working directory. Without HOME the path starts at the root, giving
// /.local/state/corvane-desktop.
fs::path log_dir() {
  const auto state = corvane_core::env::raw("XDG_STATE_HOME");
  if (state && state->starts_with('/')) return fs::path(*state) / "corvane-desktop";
  const auto home = corvane_core::env::raw("HOME");
  return fs::path(home.value_or("/")) / ".local" / "state" / "corvane-desktop";
}

std::expected<LogFile, std::string> open_log(const fs::path& dir) {
  std::error_code ec;
  // The error code is not read: whatever went wrong here, the lstat below decides whether a usable
  // folder exists.
  fs::create_directories(dir, ec);
  struct stat st {};
  // lstat does not follow a symbolic link in the last component, so a link in place of the folder
  // fails the directory test even if it points to a folder of this user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected("the log folder " + dir.string() + " is not a folder of this user");
  // A folder with mode 0755 is narrowed to 0700; one that already has 0700 skips the chmod.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("the log folder " + dir.string() + " cannot be made private: " + std::strerror(errno));
  LogFile log;
  log.path = dir / LOG_NAME;
  // Rotation comes before the open, so the descriptor belongs to the file that stands at the path
  // afterwards.
  const auto rotated = corvane_host_runtime::log_rotation::rotate_if_large(
      log.path, corvane_host_runtime::log_rotation::STARTUP_MAX_BYTES, corvane_host_runtime::log_rotation::STARTUP_KEEP);
  // A failed rotation does not stop the start: the text is kept for log_started and the existing
  // file is appended to.
  if (rotated) log.rotated = *rotated;
  else log.rotation_error = rotated.error().message();
  log.fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (log.fd < 0) return std::unexpected("cannot open the log " + log.path.string() + ": " + std::strerror(errno));
  // The checks look at the opened descriptor, not at the path, so they describe the very file that
  // will be written even if the path changes in between.
  if (::fstat(log.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(log.fd);
    return std::unexpected("the log " + log.path.string() + " is not a regular file of this user");
  }
  // The mode given to open applies only to a file it creates; an older log with 0644 is narrowed
  // here. A failure is ignored and logging goes on.
  if ((st.st_mode & 0777) != 0600) (void)::fchmod(log.fd, 0600);
  return log;
}

namespace {

// ---------------------------------------------------------------- log writers

class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = "INFO"; break;
      case spdlog::level::warn: text = "WARN"; break;
      case spdlog::level::err: text = "ERROR"; break;
      // Critical has no word of its own in the log and shares ERROR.
      case spdlog::level::critical: text = "ERROR"; break;
      default: break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog copies a pattern formatter by cloning its custom flags, so the flag must be able to
  // reproduce itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

// Each sink owns its formatter, so each call builds a new one. The time is taken in UTC, which
// makes the literal Z true, and the level between %^ and %$ is the part a colour sink paints.
std::unique_ptr<spdlog::formatter> line_format() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

// Hands each formatted line to the log's writer.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(LogWriter writer) : writer_(std::move(writer)) {}

 protected:
  // base_sink calls this with its mutex held, which is why LogWriter keeps its size and failure
  // flag without a lock of its own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    writer_.write(std::string_view(out.data(), out.size()));
  }
  // Nothing to do: LogWriter passes the bytes straight to the descriptor and keeps no buffer.
  void flush_() override {}

 private:
  LogWriter writer_;
};

}  // namespace

LogWriter::LogWriter(int fd, fs::path path, std::uint64_t rotate_at)
    : fd_(fd), path_(std::move(path)), rotate_at_(rotate_at) {
  struct stat st {};
  // Counting starts at the file's present size, so content from earlier runs counts toward the
  // limit.
  if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

// Writes the whole line, continuing after partial writes: if 60 of 100 bytes are taken, the next
// round sends the remaining 40.
void LogWriter::write(std::string_view line) {
  const char* data = line.data();
  std::size_t size = line.size();
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero also ends the loop, which would otherwise spin without progress. The note
    // goes directly to stderr because logging from here would enter the sink again while its mutex
    // is held.
    if (n <= 0) {
      static constexpr char note[] = "corvane-desktop: a log line could not be written to the log file\n";
      (void)std::fwrite(note, 1, sizeof note - 1, stderr);
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  // Checked only after the complete line, so a line is not split between two files and the log may
  // pass the limit by part of one line. An empty path turns rotation off.
  if (!path_.empty() && size_ >= rotate_at_ && !failed_) rotate();
}

// Moves the full log aside, opens a new one and puts it on the old descriptor number. Until dup3
// succeeds, fd_ still refers to the old file, so each failure path leaves a working log.
void LogWriter::rotate() {
  auto fail = [this](const std::string& why) {
    // Stops further attempts for the life of this writer; without it each later line would try
    // again and print the note again.
    failed_ = true;
    const std::string note = "corvane-desktop: the running log cannot be rotated: " + why + "\n";
    (void)std::fwrite(note.data(), 1, note.size(), stderr);
  };
  const auto rotated = corvane_host_runtime::log_rotation::rotate_if_large(
      path_, rotate_at_, corvane_host_runtime::log_rotation::STARTUP_KEEP);
  if (!rotated) return fail(rotated.error().message());
  const int fresh = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fresh < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fresh, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fresh);
    return fail("the new log is not a regular file of this user");
  }
  // The same descriptor number: the crash block's stays the current log.
  if (::dup3(fresh, fd_, O_CLOEXEC) < 0) {
    // The text is taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fresh);
    return fail(why);
  }
  ::close(fresh);
  // The count restarts from the size of the file just opened, normally zero.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

void start_logging(const LogFile& log) {
  const auto no_color = corvane_core::env::raw("NO_COLOR");
  // NO_COLOR turns colour off only when it has a value; set but empty, it leaves colour on.
  const bool colour = !no_color || no_color->empty();
  auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  console->set_formatter(line_format());
  auto file = std::make_shared<FileSink>(
      LogWriter(log.fd, log.path, corvane_host_runtime::log_rotation::STARTUP_MAX_BYTES));
  file->set_formatter(line_format());
  auto logger = std::make_shared<spdlog::logger>("corvane-desktop", spdlog::sinks_init_list{console, file});
  // Trace is the lowest level, so the logger starts by letting everything through; init_from_env
  // runs last, when the default logger is already in place.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  logging::init_from_env();
}

// For a caller with only a descriptor: the path stays empty, so the writer does not rotate this
// log.
void start_logging(int log_fd) {
  LogFile log;
  log.fd = log_fd;
  start_logging(log);
}

void log_started(const LogFile& log) {
  logging::info(LOG_TARGET, "corvane-desktop starting \u2014 file logging on", {{"log_file", log.path.string()}});
  // A rotation error takes precedence over the rotated flag, so at most one of the two outcomes is
  // reported.
  if (!log.rotation_error.empty()) {
    logging::warn(LOG_TARGET, "log rotation skipped \u2014 appending to the existing file", {{"error", log.rotation_error}});
  } else if (log.rotated) {
    logging::info(LOG_TARGET, "rotated the previous corvane-desktop.log to .1 (startup size rotation)");
  }
}

}  // namespace corvane_desktop::startup
