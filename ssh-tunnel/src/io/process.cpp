/*
 * Starts child processes under a shared registry, so that quitting can end them together, and runs
 * short tools for their output. spawn() registers a weak reference to the new child, and
 * shutdown_all() raises the quit flag and terminates the children still alive. capture() builds on
 * spawn(): it gives one output pipe to a drain thread, polls the child until a deadline and joins
 * the drain before using the text.
 */
#include "corvane_ssh_tunnel/io/process.h"

#include <cerrno>
#include <sys/stat.h>

#include "corvane_core/text.h"
#include "corvane_core/thread.h"

namespace corvane_ssh_tunnel::process {

using record::fail;

std::atomic<bool> QUITTING{false};

ActiveChildren& ACTIVE() {
  static ActiveChildren active;
  return active;
}

std::expected<std::shared_ptr<OwnedChild>, TunnelError> OwnedChild::spawn(const Command& command) {
  auto& active = ACTIVE();
  // Held from the quit check until the child is registered. shutdown_all() raises the flag before
  // it takes this lock, so a new child is either in the list it walks or refused here.
  std::lock_guard lock(active.mu);
  if (QUITTING.load()) return fail(TunnelErrorKind::Cancelled);
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  corvane_core::process::SpawnOptions options;
  options.env = command.env_set;
  options.unset_env = command.env_remove;
  options.pipe_stdin = command.pipe_stdin;
  options.pipe_stdout = command.pipe_stdout;
  options.pipe_stderr = command.pipe_stderr;
  auto started = corvane_core::process::Child::spawn(argv, options);
  if (!started) {
    return fail(started.error().code == std::errc::operation_canceled ? TunnelErrorKind::Cancelled
                                                                      : TunnelErrorKind::Unreachable);
  }
  auto child = std::make_shared<OwnedChild>(std::move(*started));
  // Entries of destroyed children are dropped at each spawn, which keeps the list from growing
  // with every child ever started.
  std::erase_if(active.children, [](const std::weak_ptr<OwnedChild>& w) { return w.expired(); });
  active.children.push_back(child);
  return child;
}

// Moves both pipe ends to the caller, who then closes them. It fails with ForwardFailed if either
// end is not there to take.
std::expected<std::pair<UniqueFd, UniqueFd>, TunnelError> OwnedChild::take_io() {
  std::lock_guard lock(mu_);
  UniqueFd in(child_.take_stdin_fd());
  if (!in) return fail(TunnelErrorKind::ForwardFailed);
  UniqueFd out(child_.take_stdout_fd());
  if (!out) return fail(TunnelErrorKind::ForwardFailed);  // `in` is closed on the way out
  return std::pair{std::move(in), std::move(out)};
}

std::expected<UniqueFd, TunnelError> OwnedChild::take_stderr() {
  std::lock_guard lock(mu_);
  UniqueFd err(child_.take_stderr_fd());
  if (!err) return fail(TunnelErrorKind::Unreachable);
  return err;
}

std::expected<UniqueFd, TunnelError> OwnedChild::take_stdout() {
  std::lock_guard lock(mu_);
  UniqueFd out(child_.take_stdout_fd());
  if (!out) return fail(TunnelErrorKind::Unreachable);
  return out;
}

// Shares its lock with try_wait() and the take functions, so no two of them work on the child at
// once.
void OwnedChild::terminate() {
  std::lock_guard lock(mu_);
  child_.terminate();
}

std::expected<std::optional<int>, corvane_core::IoError> OwnedChild::try_wait() {
  std::lock_guard lock(mu_);
  return child_.try_wait();
}

void shutdown_all() {
  QUITTING.store(true);
  // Strong references keep the children alive after the registry lock is released, so terminating
  // them does not hold that lock.
  std::vector<std::shared_ptr<OwnedChild>> alive;
  {
    auto& active = ACTIVE();
    std::lock_guard lock(active.mu);
    for (const auto& w : active.children) {
      if (auto c = w.lock()) alive.push_back(std::move(c));
    }
  }
  for (const auto& c : alive) c->terminate();
}

std::expected<std::string, TunnelError> tool_in(const std::filesystem::path& dir, std::string_view name) {
  const std::string path = (dir / std::string(name)).string();
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes. An empty name is refused
  // outright; the path would otherwise be the directory's own.
  if (name.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(TunnelErrorKind::ToolsUnavailable);
  }
  return path;
}

// Looks in one fixed directory, so PATH has no influence on which program runs.
std::expected<std::string, TunnelError> tool(std::string_view name) { return tool_in("/usr/bin", name); }

// The buffer is shared between the thread and the caller, so either may let go of it first. The
// thread ends when the pipe reports its end or an error.
std::pair<std::shared_ptr<DrainBuffer>, std::thread> drain(UniqueFd pipe) {
  auto buffer = std::make_shared<DrainBuffer>();
  // A thread the system refuses drains nothing: the returned thread is not
  // joinable, and the buffer stays empty.
  auto reader = corvane_core::thread::spawn("cv-ssh-drain", [buffer, fd = std::move(pipe)]() mutable {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(buffer->mu);
      buffer->bytes.append(chunk, static_cast<std::size_t>(n));
      if (buffer->bytes.size() > DrainBuffer::kLimit) {
        // Keeps the newest bytes: once the buffer is full, appending 100 bytes drops the oldest
        // 100.
        buffer->bytes.erase(0, buffer->bytes.size() - DrainBuffer::kLimit);
      }
    }
  });
  return {std::move(buffer), reader ? std::move(*reader) : std::thread()};
}

// True means exit code 0. False means another exit code or a child terminated at the 12 s
// deadline. An error means its state could not be read.
std::expected<bool, TunnelError> wait_capture(const std::shared_ptr<OwnedChild>& child) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  for (;;) {
    auto state = child->try_wait();
    if (!state) return fail(TunnelErrorKind::Unreachable);
    if (*state) return **state == 0;
    // Tested after the poll, so a child that finishes during the last sleep still counts as
    // finished.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child->terminate();
  return false;
}

std::expected<std::string, TunnelError> capture(Command command, bool read_stderr) {
  command.pipe_stdin = false;
  command.pipe_stdout = !read_stderr;
  command.pipe_stderr = read_stderr;
  auto child = OwnedChild::spawn(command);
  if (!child) return std::unexpected(child.error());
  std::expected<UniqueFd, TunnelError> pipe = fail(TunnelErrorKind::Unreachable);
  if (read_stderr) {
    pipe = (*child)->take_stderr();
  } else {
    pipe = (*child)->take_stdout();
  }
  if (!pipe) return std::unexpected(pipe.error());
  // The pipe is drained while the child runs; otherwise a child with much output would block on a
  // full pipe until the deadline.
  auto [buffer, reader] = drain(std::move(*pipe));
  auto ok = wait_capture(*child);
  if (!ok) {
    // The child's state is unknown: end it so the drain sees the end of
    // its pipe, and join the drain rather than leave it running.
    (*child)->terminate();
    if (reader.joinable()) reader.join();
    return std::unexpected(ok.error());
  }
  // After the join the buffer holds all that the drain will add, so the text is complete.
  if (reader.joinable()) reader.join();
  // Output of a failed or timed-out command is discarded.
  if (!*ok) return fail(TunnelErrorKind::Unreachable);
  return corvane_core::text::to_utf8_lossy(buffer->text());
}

}  // namespace corvane_ssh_tunnel::process
