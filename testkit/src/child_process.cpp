#include "corvane_testkit/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane_testkit {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

int spawn(const std::vector<std::string>& argv, const ChildOptions& options, int& in_w, int& out_r, int& err_r) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto env = merged_env(options.env);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  in_w = in[1];
  out_r = out[0];
  err_r = err[0];
  // Writes to a child that exited must fail with EPIPE, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  return pid;
}

// Drains whatever is readable on the fds into the buffers until `stop()` or
// the deadline. Returns false on time-out.
template <class Stop>
bool pump(int& out_fd, int& err_fd, std::string& out, std::string& err, Clock::time_point deadline, Stop stop) {
  while (!stop()) {
    if (out_fd < 0 && err_fd < 0) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
  }
  return true;
}

int wait_exit(int pid, Clock::time_point deadline, bool& timed_out) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(2000);
  }
}

void write_all_fd(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  BackgroundChild child(argv, options);
  if (!options.stdin_data.empty()) child.write_stdin(options.stdin_data);
  child.close_stdin();
  return child.wait(options.timeout);
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  pid_ = spawn(argv, options, in_fd_, out_fd_, err_fd_);
}

BackgroundChild::~BackgroundChild() {
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void BackgroundChild::write_stdin(const std::string& data) {
  if (in_fd_ >= 0) write_all_fd(in_fd_, data);
}

void BackgroundChild::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

std::optional<std::string> BackgroundChild::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  pump(out_fd_, err_fd_, out_buf_, err_buf_, deadline, [&] { return out_buf_.find('\n') != std::string::npos; });
  auto nl = out_buf_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_buf_.substr(0, nl);
  out_buf_.erase(0, nl + 1);
  return line;
}

ChildResult BackgroundChild::wait(std::chrono::milliseconds timeout) {
  ChildResult res;
  auto deadline = Clock::now() + timeout;
  close_stdin();
  bool drained = pump(out_fd_, err_fd_, out_buf_, err_buf_, deadline, [] { return false; });
  res.exit_code = wait_exit(pid_, drained ? deadline : Clock::now(), res.timed_out);
  done_ = true;
  res.out = std::move(out_buf_);
  res.err = std::move(err_buf_);
  return res;
}

std::filesystem::path test_program(const std::string& name) {
  return std::filesystem::path(CORVANE_BINARY_DIR) / "test-programs" / name;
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
