// Starts a helper program (an independent peer, a second instance of a test
// program) with an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane_testkit {

struct ChildResult {
  int exit_code = -1;   // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::string stdin_data;
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::chrono::milliseconds timeout{60000};
};

// Runs argv[0] (a path) to completion, feeding stdin_data and capturing both
// output streams.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A child that runs beside the test; killed on destruction if still running.
class BackgroundChild {
 public:
  BackgroundChild(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  // Reads the child's stdout until a full line arrives (or the time-out).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for exit and collects what is left of stdout and stderr.
  ChildResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void write_stdin(const std::string& data);
  void close_stdin();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  bool done_ = false;
};

// Path of a test program built beside the tests (see corvane_test_program).
std::filesystem::path test_program(const std::string& name);

// Path of a file in the source tree, e.g. a helper script beside a test:
// source_path("core/tests/dissononce_peer.py"). Tests never derive such
// paths from __FILE__, which is relative when ccache rewrites paths.
std::filesystem::path source_path(const std::string& relative);

// Path of test data kept in the repository under testkit/data (or under
// $CORVANE_TESTDATA when set), e.g. testdata_path("noise/cacophony-xx-ik.json").
std::filesystem::path testdata_path(const std::string& relative);

}  // namespace corvane_testkit
