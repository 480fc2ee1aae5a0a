/*
 * Runs programs for tests, either to completion or in the background with output that can be read
 * while they run. A background child hands its two output pipes to a reader thread, which appends
 * what arrives to a shared buffer and signals waiters; read_line() and wait() sleep on that signal
 * and do not touch the pipes. The rest finds programs and data files, and sends a server's output
 * to a log.
 */
#include "corvane_testkit/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "corvane_core/thread.h"

namespace corvane_testkit {
namespace {

corvane_core::process::Child start(const std::vector<std::string>& argv, const ChildOptions& options) {
  auto child = corvane_core::process::Child::spawn(argv, options.env);
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  auto result = corvane_core::process::run(argv, options);
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

// Both output streams of a background child, as its reader thread collects
// them; `wake` ends the thread early (a stream a grandchild holds open never
// ends).
struct BackgroundChild::Output {
  // Guards out, err and ended. The wake pair needs no lock: it is made before the reader starts
  // and closed after it is joined.
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  bool ended = false;  // both streams closed (or the reader stopped)
  int wake[2] = {-1, -1};
};

// Owns both descriptors from here on and closes them before it reports the end. It touches no
// BackgroundChild, so the object can be moved while this thread runs.
void BackgroundChild::read_streams(int out_fd, int err_fd, const std::shared_ptr<Output>& output) {
  int fds[2] = {out_fd, err_fd};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips negative descriptors, so a stream that has closed drops out while the other is
    // still watched.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {output->wake[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the streams: once woken, the reader leaves output still in the pipes unread.
    if (p[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as well, because the read of 0 bytes that follows is what marks the stream
      // as closed.
      if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(output->mu);
      if (n > 0) {
        (i == 0 ? output->out : output->err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i]);
        fds[i] = -1;
      }
      output->changed.notify_all();
    }
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(output->mu);
  output->ended = true;
  output->changed.notify_all();
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv, const ChildOptions& options)
    : child_(start(argv, options)), output_(std::make_shared<Output>()) {
  if (::pipe2(output_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed for a child's reader");
  auto reader = corvane_core::thread::spawn(
      "cv-child-output", [out = child_.take_stdout_fd(), err = child_.take_stderr_fd(), output = output_] {
        read_streams(out, err, output);
      });
  if (!reader) throw std::runtime_error("no thread for a child's output: " + reader.error());
  reader_ = std::move(*reader);
}

BackgroundChild::BackgroundChild(BackgroundChild&&) noexcept = default;

BackgroundChild::~BackgroundChild() {
  if (!output_) return;  // moved from
  // The order matters: the byte in the wake pipe ends the reader even if a grandchild still holds
  // a stream, the join waits for it, and then nothing polls the pipe that is closed last.
  child_.terminate();
  (void)::write(output_->wake[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  for (const int fd : output_->wake) ::close(fd);
}

// Takes one line off the front of the buffer, without its newline: with "a", a newline and "b"
// buffered, it returns "a" and leaves "b". An unfinished last line gives nullopt, even after the
// streams have ended, and stays for wait() to return.
std::optional<std::string> BackgroundChild::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(output_->mu);
  output_->changed.wait_for(lock, timeout, [&] { return output_->ended || output_->out.find('\n') != std::string::npos; });
  const auto nl = output_->out.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = output_->out.substr(0, nl);
  output_->out.erase(0, nl + 1);
  return line;
}

std::string BackgroundChild::stderr_so_far() const {
  std::lock_guard lock(output_->mu);
  return output_->err;
}

// Closes stdin, so that a child reading to its end can finish, then spends one deadline on both
// the streams and the exit: given 5 s, with the streams ended after 2 s, the child has about 3 s
// left. Lines already taken by read_line() are not in the result.
ChildResult BackgroundChild::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  child_.close_stdin();
  bool ended = false;
  {
    std::unique_lock lock(output_->mu);
    ended = output_->changed.wait_until(lock, deadline, [&] { return output_->ended; });
  }
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                deadline - std::chrono::steady_clock::now()));
  // With both streams taken, the child's own wait only reaps it (or kills
  // it at the time-out). A stream a grandchild holds open has not ended: the
  // child is reaped if it exited.
  ChildResult result = child_.wait(ended ? left : std::chrono::milliseconds(0));
  std::lock_guard lock(output_->mu);
  result.out = std::exchange(output_->out, {});
  result.err = std::exchange(output_->err, {});
  return result;
}

ChildResult BackgroundChild::stop(std::chrono::milliseconds grace) {
  if (!exited()) ::kill(child_.pid(), SIGTERM);
  return wait(grace);
}

// Lines that do not match are consumed and lost to later calls. The deadline is set once, so a
// child cannot stretch the timeout by printing unwanted lines.
std::optional<std::string> next_line_where(BackgroundChild& child, const std::function<bool(const std::string&)>& wanted,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) return std::nullopt;
    if (wanted(*line)) return line;
  }
}

std::optional<std::string> line_starting(BackgroundChild& child, std::string_view prefix,
                                         std::chrono::milliseconds timeout) {
  return next_line_where(child, [prefix](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

std::filesystem::path test_program(const std::string& name) {
  return std::filesystem::path(CORVANE_BINARY_DIR) / "test-programs" / name;
}

std::unique_ptr<BackgroundChild> spawn_logged(const std::vector<std::string>& argv, const ChildOptions& options,
                                              const std::filesystem::path& log) {
  // exec keeps the server this child, so that stop() reaches it.
  std::vector<std::string> wrapped = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", log.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return std::make_unique<BackgroundChild>(wrapped, options);
}

std::string file_tail(const std::filesystem::path& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  // With 5 lines read and 2 wanted, i starts at 3; the comparison keeps the unsigned subtraction
  // from wrapping when the file is shorter.
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

std::filesystem::path source_path(const std::string& relative) {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / relative;
}

std::filesystem::path testdata_path(const std::string& relative) {
  if (const char* env = std::getenv("CORVANE_TESTDATA"); env != nullptr && env[0] != '\0') {
    return std::filesystem::path(env) / relative;
  }
  return source_path("testkit/data") / relative;
}

}  // namespace corvane_testkit
