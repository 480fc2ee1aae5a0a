/*
 * Starts child processes with piped or null standard streams, moves their data under a deadline
 * and collects their exit codes. Child owns one process and the parent's pipe ends; run() builds a
 * whole feed, read and reap cycle on it, and run_tool() adds the program lookup. The poll loop in
 * pump() serves run(), read_line() and wait() alike. A process-wide registry, guarded by one lock,
 * lets shutdown_all() kill the registered children at exit and refuse new starts after that.
 * spawn_detached() stands apart: its process is neither registered nor owned by a Child.
 */
#include "corvane_core/process.h"

#include "corvane_core/env.h"
#include "corvane_core/text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace corvane_core::process {
namespace {

using Clock = std::chrono::steady_clock;

// Every child started and not yet reaped. A child leaves the set before it
// is reaped, under the lock, so its process id cannot have been reused by
// the time shutdown_all signals it.
struct Registry {
  std::mutex mu;
  std::set<int> live;
  // Set by shutdown_all() and not reset; both spawn functions then fail with ECANCELED.
  bool quitting = false;
  bool exit_handler = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the exit handler runs after static destructors may have
  return *r;
}

// Leaves -1 behind, so closing twice is harmless and poll() skips the stream from then on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Removals run before additions, so a name in both ends up with the value from `extra`: with A=1
// and B=2 inherited, unsetting A while adding A=3 gives A=3, B=2. Each entry is split at its first
// '=', so values may contain more of them.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra,
                                    const std::vector<std::string>& unset = {}) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : unset) all.erase(name);
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// A child ended by a signal has no exit status and reports -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reaps an exited child; nothing while it still runs.
std::optional<int> try_reap(int pid) {
  // Zeroed because waitid() with WNOHANG also succeeds while the child runs; a si_pid still 0 is
  // what tells that case apart. WNOWAIT leaves an exited child unreaped, which keeps its process
  // id reserved until it has left the registry.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  if (rc == 0 && info.si_pid == 0) return std::nullopt;
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.live.erase(pid);
  int status = 0;
  // Cannot block for long while the lock is held: waitid() has already seen the exit. A failed
  // wait reports -1, as a child killed by a signal does.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return exit_code_of(status);
}

// The signal and the removal share one lock, so shutdown_all() cannot signal the id after this.
// The wait comes after the lock is released, so other threads can start and reap children while
// this one dies.
void kill_and_reap(int pid) {
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    ::kill(pid, SIGKILL);
    reg.live.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Moves bytes between the child's pipes and the buffers: writes `input`
// (when any, on a non-blocking stdin) and reads both outputs, until
// `stop()`, both outputs end, or the deadline. False at the deadline.
template <class Stop>
bool pump(int& in_fd, std::string_view& input, int& out_fd, int& err_fd, std::string& out, std::string& err,
          Clock::time_point deadline, Stop stop) {
  while (!stop()) {
    // Unsent input keeps the loop going even after both outputs have ended.
    if (out_fd < 0 && err_fd < 0 && (in_fd < 0 || input.empty())) return true;
    // Rounded up: with 0.3 ms left, poll() gets 1 ms, where rounding down would give 0 and report
    // the deadline early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // poll() ignores negative descriptors, so closed streams need no special case. Stdin is
    // watched just while there is input, since an idle writable pipe would wake the loop at once
    // each time.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {input.empty() ? -1 : in_fd, POLLOUT, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, because bytes may still be in the pipe; the stream is
      // closed once read() returns 0 or a real error.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close_fd(i == 0 ? out_fd : err_fd);
      }
    }
    // Any event counts, including the error poll() reports when the child has closed its end: the
    // write then fails and the input is dropped below.
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t w = ::write(in_fd, input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        input = {};  // the child closed its input: the rest cannot go anywhere
      }
      // Closing gives the child its end of input; without it, a program that reads to the end
      // would never finish.
      if (input.empty()) close_fd(in_fd);
    }
  }
  return true;
}

}  // namespace

std::expected<Child, IoError> Child::spawn(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& env) {
  SpawnOptions options;
  options.env = env;
  return spawn(argv, options);
}

// argv[0] is used as a path, with no PATH search; find_program() does that. The registry lock is
// held from the quitting check until the new id is inserted, so shutdown_all() either sees this
// child or makes the start fail.
std::expected<Child, IoError> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(IoError::invalid_input("no program to start"));
  const std::string what = "start " + argv[0];
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Must outlive the spawn call: cenv merely points into these strings.
  auto envv = merged_env(options.env, options.unset_env);
  std::vector<char*> cenv;
  for (auto& e : envv) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  if (reg.quitting) return std::unexpected(IoError::from_errno(ECANCELED, what));
  if (!reg.exit_handler) {
    reg.exit_handler = true;
    // Writes to a child that exited must fail with EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::atexit(shutdown_all);
  }

  // -1 marks ends not opened, so close_all() works after a failure at any stage.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // A stream that is not piped reads or writes the null device; the
  // parent's end of it is closed at once.
  const auto open_stream = [](int* p, bool piped, bool child_reads) {
    if (piped) return ::pipe2(p, O_CLOEXEC) == 0;
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // Just the child's end is set; the parent's stays -1, so write_stdin() returns false and
    // pump() skips the stream.
    p[child_reads ? 0 : 1] = fd;
    return true;
  };
  if (!open_stream(in, options.pipe_stdin, true) || !open_stream(out, options.pipe_stdout, false) ||
      !open_stream(err, options.pipe_stderr, false)) {
    // Saved first, since the close calls may overwrite errno.
    const int e = errno;
    close_all();
    return std::unexpected(IoError::from_errno(e, what));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 stay open across exec, while the originals are close-on-exec and
  // vanish in the child.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  // posix_spawn() returns its error code directly, so rc is used below and not errno.
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end of an output pipe, reading
  // that pipe would never reach its end.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(IoError::from_errno(rc, what));
  }
  reg.live.insert(pid);
  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.in_fd_ = std::exchange(in[1], -1);
  child.out_fd_ = std::exchange(out[0], -1);
  child.err_fd_ = std::exchange(err[0], -1);
  return child;
}

// The source is left marked as reaped and without descriptors, so its destructor neither kills the
// child nor closes the pipes.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_buf_(std::move(other.out_buf_)),
      err_buf_(std::move(other.err_buf_)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_) {}

// A child still held by the target is killed and reaped before the new one is taken over.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    out_buf_ = std::move(other.out_buf_);
    err_buf_ = std::move(other.err_buf_);
    reaped_ = std::exchange(other.reaped_, true);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  terminate();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Does nothing for a child already reaped, whose id may belong to another process by now. A killed
// child reports -1 from then on.
void Child::terminate() {
  if (reaped_ || pid_ <= 0) return;
  kill_and_reap(pid_);
  reaped_ = true;
  exit_code_ = -1;
}

// Empty while the child runs, otherwise its exit code, which later calls return from the stored
// value. The status is probed here first because try_reap() would turn a wait error into -1
// instead of an IoError.
std::expected<std::optional<int>, IoError> Child::try_wait() {
  if (reaped_) return exit_code_;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(IoError::from_errno(errno, "wait for " + std::to_string(pid_)));
  if (info.si_pid == 0) return std::optional<int>{};
  const auto code = try_reap(pid_);
  reaped_ = true;
  exit_code_ = code.value_or(-1);
  return exit_code_;
}

// After a take the caller must close the descriptor, and the Child no longer reads, writes or
// closes that stream.
int Child::take_stdin_fd() { return std::exchange(in_fd_, -1); }
int Child::take_stdout_fd() { return std::exchange(out_fd_, -1); }
int Child::take_stderr_fd() { return std::exchange(err_fd_, -1); }

// Loops because write() may accept just part of the data. False means that the stream is closed or
// a write failed, possibly after some bytes went out.
bool Child::write_stdin(std::string_view data) {
  if (in_fd_ < 0) return false;
  while (!data.empty()) {
    const ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::close_stdin() { close_fd(in_fd_); }

// Checks the buffer before polling, so a line already read is returned even with a zero time-out.
// Error output is collected meanwhile, which keeps the child from blocking on a full pipe. From
// "a\nbc" the call returns "a" and keeps "bc"; an unfinished line gives nothing and stays for a
// later call or wait().
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  std::string_view no_input;
  int no_stdin = -1;
  pump(no_stdin, no_input, out_fd_, err_fd_, out_buf_, err_buf_, Clock::now() + timeout,
       [&] { return out_buf_.find('\n') != std::string::npos; });
  const auto nl = out_buf_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_buf_.substr(0, nl);
  out_buf_.erase(0, nl + 1);
  return line;
}

Output Child::wait(std::chrono::milliseconds timeout) {
  Output res;
  const auto deadline = Clock::now() + timeout;
  // Closed before reading, so that a child waiting for the end of its input can finish.
  close_stdin();
  std::string_view no_input;
  int no_stdin = -1;
  const bool drained = pump(no_stdin, no_input, out_fd_, err_fd_, out_buf_, err_buf_, deadline, [] { return false; });
  if (!reaped_) {
    for (;;) {
      // Tried before the deadline check: a child that has exited keeps its real code even if a
      // process it started still holds the pipes and the drain ran out of time.
      if (auto code = try_reap(pid_)) {
        res.exit_code = *code;
        exit_code_ = *code;
        break;
      }
      if (!drained || Clock::now() >= deadline) {
        res.timed_out = true;
        kill_and_reap(pid_);
        break;
      }
      // The outputs can end before the process does, so the exit is polled for in short steps
      // until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
  } else {
    res.exit_code = exit_code_;
  }
  res.out = std::move(out_buf_);
  res.err = std::move(err_buf_);
  return res;
}

// One deadline covers feeding and waiting: with a time-out of 1000 ms and 300 ms spent on input,
// wait() gets about 700 ms. A time-out is reported inside Output; the error is for a failed start.
std::expected<Output, IoError> run(const std::vector<std::string>& argv, const Options& options) {
  auto child = Child::spawn(argv, options.env);
  if (!child) return std::unexpected(child.error());
  const auto deadline = Clock::now() + options.timeout;
  std::string_view input = options.stdin_data;
  if (input.empty()) {
    child->close_stdin();
  } else {
    (void)::fcntl(child->in_fd_, F_SETFL, ::fcntl(child->in_fd_, F_GETFL) | O_NONBLOCK);
  }
  // Feed the input while reading; the rest of the outputs and the exit are
  // collected by wait() within what is left of the time-out.
  pump(child->in_fd_, input, child->out_fd_, child->err_fd_, child->out_buf_, child->err_buf_, deadline,
       [&] { return input.empty(); });
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  return child->wait(left);
}

// A name with a slash is checked as it stands and not searched for. Otherwise the first match
// wins, and empty or relative entries are skipped: "/a::bin:/b" tries just /a and /b, so the
// current directory plays no part.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  const auto runnable = [](const std::string& path) {
    struct stat st {};
    // Directories can carry execute permission too, hence the regular file check.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (runnable(path)) return path;
    return std::nullopt;
  }
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (runnable(path)) return path;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// The system directories go last, so entries of PATH take precedence: "/opt/x" becomes
// "/opt/x:/usr/sbin:/sbin".
std::string tool_search_path() {
  const auto path = env::text("PATH");
  std::string out = path ? std::string(*path) : std::string("/usr/local/bin:/usr/bin:/bin");
  out += ":/usr/sbin:/sbin";
  return out;
}

// Gives nothing if the program is not found, cannot start or times out. A non-zero exit code still
// counts as a result, so callers must check it; error output is dropped.
std::optional<ToolOutput> run_tool(const std::vector<std::string>& argv, std::string_view search_path,
                                   std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::nullopt;
  auto program = find_program(argv[0], search_path);
  if (!program) return std::nullopt;
  std::vector<std::string> resolved = argv;
  resolved[0] = std::move(*program);
  auto out = run(resolved, {.stdin_data = {}, .env = {}, .timeout = timeout});
  if (!out || out->timed_out) return std::nullopt;
  return ToolOutput{text::to_utf8_lossy(out->out), out->exit_code};
}

// The process is left out of the registry, so shutdown_all() does not kill it and it can outlive
// this one. argv[0] must be a path, and the environment is passed on unchanged.
std::expected<int, IoError> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(IoError::invalid_input("no program to start"));
  const std::string what = "start " + argv[0];
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    if (reg.quitting) return std::unexpected(IoError::from_errno(ECANCELED, what));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors from 3 up are closed, so the process does not keep this one's files, sockets or
  // pipes open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, and Child::spawn() ignores SIGPIPE; this restores
  // the defaults.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group named after the child's own id, so signals sent to this process's
  // group do not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute above takes effect just when its flag is set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc, what));
  return static_cast<int>(pid);
}

// Sends the kill without reaping, and leaves the set as it is, so a Child can still collect its
// own process afterwards.
void shutdown_all() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.quitting = true;
  for (const int pid : reg.live) ::kill(pid, SIGKILL);
}

}  // namespace corvane_core::process
