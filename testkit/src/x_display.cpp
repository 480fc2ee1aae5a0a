#include "corvane_testkit/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

namespace corvane_testkit {
namespace {

constexpr int LAST_DISPLAY = 999;

std::string lock_path(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }

// The pid a lock file names; nothing when it cannot be read (yet).
std::optional<pid_t> lock_holder(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Creates the lock file of `n` naming this process.
bool create_lock(int n) {
  const std::string path = lock_path(n);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  if (!written) ::unlink(path.c_str());
  return written;
}

}  // namespace

std::optional<XDisplayLock> XDisplayLock::take(int from) {
  for (int n = from; n <= LAST_DISPLAY; ++n) {
    if (create_lock(n)) return XDisplayLock(n);
    // A lock left by a process that is gone is taken over once; a file
    // without a pid may be one being written, and counts as held.
    const auto holder = lock_holder(lock_path(n));
    if (holder && process_gone(*holder)) {
      ::unlink(lock_path(n).c_str());
      if (create_lock(n)) return XDisplayLock(n);
    }
  }
  return std::nullopt;
}

XDisplayLock& XDisplayLock::operator=(XDisplayLock&& other) noexcept {
  if (this != &other) {
    release();
    number_ = std::exchange(other.number_, -1);
  }
  return *this;
}

void XDisplayLock::release() {
  if (number_ < 0) return;
  const std::string path = lock_path(number_);
  if (lock_holder(path) == ::getpid()) ::unlink(path.c_str());
  number_ = -1;
}

std::expected<LockedXServer, std::string> start_locked_x_server(const std::vector<std::string>& argv,
                                                                std::chrono::milliseconds ready_within) {
  std::string last_error = "no free display number";
  for (int from = 0;;) {
    auto lock = XDisplayLock::take(from);
    if (!lock) return std::unexpected(last_error);
    const std::string display = ":" + std::to_string(lock->number());
    std::vector<std::string> args = argv;
    args.insert(args.begin() + 1, display);
    const auto started = std::chrono::steady_clock::now();
    auto server = std::make_unique<BackgroundChild>(args);
    auto line = server->read_line(ready_within);
    while (line && !line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    if (line && ":" + *line == display) return LockedXServer{std::move(*lock), std::move(server), display};
    const bool timed_out = std::chrono::steady_clock::now() - started >= ready_within;
    last_error = argv[0] + " did not come up on " + display + ": " + server->wait(std::chrono::seconds(5)).err;
    if (timed_out) return std::unexpected(last_error);
    // It ended at once: another server holds the number without a lock.
    from = lock->number() + 1;
  }
}

}  // namespace corvane_testkit
