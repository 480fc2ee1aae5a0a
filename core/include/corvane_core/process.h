// Child processes: the one way the libraries start a program. A program is
// started from an argument vector (argv[0] is its path; no shell, no search
// path), with its standard input, output and error on pipes; output is
// captured, waits have a time-out, and a child still running is killed when
// its handle goes away or when the process ends (shutdown_all, also run from
// an exit handler).
//
// The first start sets SIGPIPE to be ignored for the process, so a write to
// a child that has exited fails with EPIPE instead of ending the caller.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/error.h"

namespace corvane_core::process {

struct Output {
  int exit_code = -1;  // -1 when killed by a signal or at the time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct Options {
  std::string stdin_data;
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::chrono::milliseconds timeout{60000};
};

// How a child's environment and standard streams are set up.
struct SpawnOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;      // removed from the inherited environment (before `env` is added)
  // A stream that is not piped is the null device.
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
};

// A started child. Not thread-safe: one owner drives it. Destroying it
// kills (SIGKILL) and reaps a child that has not been waited for.
class Child {
 public:
  // Starts argv[0] with the inherited environment plus `env`. Fails when
  // argv is empty, the program cannot be started, or after shutdown_all
  // (error ECANCELED).
  static std::expected<Child, IoError> spawn(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env = {});
  static std::expected<Child, IoError> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Reads standard output until a full line arrives; the line without its
  // newline, or nothing at the time-out or the end of the output. Standard
  // error is collected meanwhile.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes all of `data` to standard input (blocking); false when the child
  // no longer reads it.
  bool write_stdin(std::string_view data);
  void close_stdin();
  // Closes standard input, collects what is left of both outputs and waits
  // for the exit; at the time-out the child is killed. Once only.
  Output wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Kills and reaps the child now (nothing when already reaped: a reaped
  // child's process id may belong to another process by then).
  void terminate();
  // Whether the child has exited, without waiting: its exit code (-1 when a
  // signal ended it, or when terminate() did) once it has, reaping it;
  // nothing while it runs. Fails when its state cannot be read.
  std::expected<std::optional<int>, IoError> try_wait();
  // Hands a piped stream's file descriptor to the caller, who closes it;
  // -1 when it is not piped or was taken already.
  int take_stdin_fd();
  int take_stdout_fd();
  int take_stderr_fd();
  int pid() const { return pid_; }

 private:
  friend std::expected<Output, IoError> run(const std::vector<std::string>& argv, const Options& options);
  Child() = default;
  void release();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  bool reaped_ = true;
  int exit_code_ = -1;
};

// Runs argv[0] to completion: feeds `stdin_data` (while reading the outputs,
// so a large input cannot stall against a full output pipe), captures both
// outputs, and kills the child at the time-out.
std::expected<Output, IoError> run(const std::vector<std::string>& argv, const Options& options = {});

// The path of the program `name` in `search_path` (PATH's form: folders
// separated by ":"; empty entries and relative folders are skipped, so the
// current folder is never searched): the first regular file there that this
// process may execute. A name with a "/" is taken as it is when it names
// such a file. Nothing for an empty name or when no folder has it.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// The folders system tools are looked up in: PATH, followed by the system's
// administration folders (/usr/sbin, /sbin) that an unprivileged user's
// PATH often lacks; "/usr/local/bin:/usr/bin:/bin" in place of an unset PATH.
std::string tool_search_path();

// What a system tool answered: its standard output as text (invalid UTF-8
// sequences replaced by U+FFFD) and its exit code.
struct ToolOutput {
  std::string text;
  int exit_code = -1;
};

// Runs a system tool: argv[0] looked up with find_program in
// `search_path`, the other arguments passed as they are (no shell), no
// input, standard error discarded. Nothing when the tool is not found or
// cannot be started, or when it runs past `timeout`: it is killed then and
// its output counts as none.
std::optional<ToolOutput> run_tool(const std::vector<std::string>& argv, std::string_view search_path,
                                   std::chrono::milliseconds timeout);

// Starts argv[0] detached from this process: in a process group of its own,
// with standard input, output and error on /dev/null, no other descriptor
// of this process open in it, default signal handling, and left running
// when this process ends (shutdown_all does not end it). Answers its
// process id. Nothing waits for it here: a caller that lives on after it
// has ended reaps it with waitpid. Fails as Child::spawn does.
std::expected<int, IoError> spawn_detached(const std::vector<std::string>& argv);

// Kills every child still running and refuses every later start. Run from
// an exit handler installed by the first start, and callable earlier by an
// application's own exit path.
void shutdown_all();

}  // namespace corvane_core::process
