// Starts a helper program (an independent peer, a second instance of a test
// program) through the core's child-process runner, and the paths tests
// find their programs, scripts and data at.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane_core/process.h"

namespace corvane_testkit {

using ChildResult = corvane_core::process::Output;
using ChildOptions = corvane_core::process::Options;

// Runs argv[0] (a path) to completion, feeding stdin_data and capturing both
// output streams. A program that cannot be started throws std::runtime_error.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A child that runs beside the test; killed on destruction if still running.
// Its standard output and error are read all the time by a thread of its
// own, so a child whose output the test does not read never blocks on a full
// pipe (a host that logs to standard error would stop answering its peers
// once 64 KiB were unread). A program that cannot be started throws
// std::runtime_error.
class BackgroundChild {
 public:
  BackgroundChild(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~BackgroundChild();
  BackgroundChild(BackgroundChild&&) noexcept;
  BackgroundChild& operator=(BackgroundChild&&) = delete;

  // The next full line of the child's stdout (without its newline); nothing
  // at the time-out or once the output has ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes stdin, waits for the exit and the end of both outputs and gives
  // what is left of stdout and all of stderr; at the time-out the child is
  // killed (timed_out).
  ChildResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void write_stdin(const std::string& data) { (void)child_.write_stdin(data); }
  void close_stdin() { child_.close_stdin(); }
  // The exit code once the child has ended (-1: a signal ended it), reaping
  // it; nothing while it runs.
  std::optional<int> exited() {
    auto state = child_.try_wait();
    return state ? *state : std::nullopt;
  }
  int pid() const { return child_.pid(); }
  // What the child has written to stderr so far.
  std::string stderr_so_far() const;
  // Asks the child to end (SIGTERM) and waits up to `grace` for it to exit,
  // so it can clean up after itself; still running after that, it is
  // killed. What a SIGKILL leaves behind stays on the machine: x11vnc's
  // System V shared-memory segments, for one, outlive it until the machine
  // runs out of them and every later X client's MIT-SHM fails.
  ChildResult stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  struct Output;
  static void read_streams(int out_fd, int err_fd, const std::shared_ptr<Output>& output);
  corvane_core::process::Child child_;
  std::shared_ptr<Output> output_;
  std::thread reader_;
};

// The next line of a child's stdout that `wanted` accepts, skipping the
// others; nothing when the child's output ends or `timeout` passes first.
std::optional<std::string> next_line_where(BackgroundChild& child, const std::function<bool(const std::string&)>& wanted,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The next line that starts with `prefix` ("" takes any line).
std::optional<std::string> line_starting(BackgroundChild& child, std::string_view prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Starts a server beside the test with its standard output and error going
// to the file `log` (replaced), which the test reads when something fails.
std::unique_ptr<BackgroundChild> spawn_logged(const std::vector<std::string>& argv, const ChildOptions& options,
                                              const std::filesystem::path& log);

// The last `lines` lines of a text file, each with its newline; empty when
// it cannot be read.
std::string file_tail(const std::filesystem::path& path, std::size_t lines);

// Path of a test program built beside the tests (see corvane_test_program).
std::filesystem::path test_program(const std::string& name);

// Path of a file in the source tree, e.g. a helper script beside a test:
// source_path("testkit/scripts/dissononce_peer.py"). Tests never derive such
// paths from __FILE__, which is relative when ccache rewrites paths.
std::filesystem::path source_path(const std::string& relative);

// Path of test data kept in the repository under testkit/data (or under
// $CORVANE_TESTDATA when set), e.g. testdata_path("noise/cacophony-xx-ik.json").
std::filesystem::path testdata_path(const std::string& relative);

}  // namespace corvane_testkit
