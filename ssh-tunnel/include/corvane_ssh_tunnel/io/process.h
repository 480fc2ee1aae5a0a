// The processes the tunnel library starts (ssh, ssh-keyscan and short runs
// of ssh for its version and key-exchange list). Each is started through
// OwnedChild::spawn, which records it so that the application's exit can end
// them all (shutdown_all); after that no child starts again. The small layer
// the tunnel and the key scan share: locating a tool, draining a pipe into a
// bounded buffer, waiting for a short tool with a deadline, capturing its
// output.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_core/process.h"
#include "corvane_ssh_tunnel/io/fd.h"
#include "corvane_ssh_tunnel/record.h"

namespace corvane_ssh_tunnel::process {

// A fully prepared command: the program's path and its arguments (no shell,
// no search path), the variables removed from and set in the inherited
// environment, and which standard streams are piped (the others are the
// null device).
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env_remove;
  std::map<std::string, std::string> env_set;
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;

  static Command of(std::string program, std::vector<std::string> args) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
  }
};

// One started process, always held through shared references. Every
// operation takes the child's own mutex for its short step. Dropping the
// last reference closes the pipe ends still held and kills a process still
// running (nothing the library starts is left behind).
class OwnedChild {
 public:
  // Starts the command and records the child in ACTIVE: Cancelled once
  // shutdown_all has run, Unreachable when it cannot be started.
  static std::expected<std::shared_ptr<OwnedChild>, TunnelError> spawn(const Command& command);

  // Standard input and output (ForwardFailed when either was taken).
  std::expected<std::pair<UniqueFd, UniqueFd>, TunnelError> take_io();
  // Standard error (Unreachable when taken or not piped).
  std::expected<UniqueFd, TunnelError> take_stderr();
  // Standard output alone, for a tool whose input is not piped (Unreachable
  // when taken or not piped).
  std::expected<UniqueFd, TunnelError> take_stdout();
  // Kills and reaps the process. Once reaped, the handle never signals again
  // (its pid may belong to another process by then).
  void terminate();
  // Whether it has exited, without waiting: its exit code (-1 for a signal
  // or after terminate), or nothing while it runs; an error when its state
  // cannot be read.
  std::expected<std::optional<int>, corvane_core::IoError> try_wait();
  int pid() const { return pid_; }

  explicit OwnedChild(corvane_core::process::Child child) : child_(std::move(child)), pid_(child_.pid()) {}

 private:
  std::mutex mu_;
  corvane_core::process::Child child_;
  int pid_;
};

// Every child started, as weak references; pruned at each spawn.
struct ActiveChildren {
  std::mutex mu;
  std::vector<std::weak_ptr<OwnedChild>> children;
};
ActiveChildren& ACTIVE();  // created on first use
extern std::atomic<bool> QUITTING;

// Sets QUITTING and terminates every child still alive, in start order.
void shutdown_all();

// "/usr/bin/{name}" when that is a regular file (a link to one counts);
// ToolsUnavailable otherwise. No other folder is searched.
std::expected<std::string, TunnelError> tool(std::string_view name);
// The same rule in another folder (tests).
std::expected<std::string, TunnelError> tool_in(const std::filesystem::path& dir, std::string_view name);

// The last bytes read from a pipe (at most 65536).
struct DrainBuffer {
  static constexpr std::size_t kLimit = 65536;
  std::mutex mu;
  std::string bytes;
  std::string text() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

// Reads the pipe on an unnamed thread into a fresh buffer until it ends; the
// caller joins the thread.
std::pair<std::shared_ptr<DrainBuffer>, std::thread> drain(UniqueFd pipe);

// Waits up to 12 s for the child to exit (then kills it): whether it exited
// with status 0; Unreachable when its state cannot be read.
std::expected<bool, TunnelError> wait_capture(const std::shared_ptr<OwnedChild>& child);

// Runs a short tool with no input, reading its standard output (or its
// standard error when `read_stderr`): the last 65536 bytes it printed as text
// (invalid UTF-8 replaced) when it exited with status 0, Unreachable when it
// failed or ran past the deadline, or spawn's errors.
std::expected<std::string, TunnelError> capture(Command command, bool read_stderr);

}  // namespace corvane_ssh_tunnel::process
