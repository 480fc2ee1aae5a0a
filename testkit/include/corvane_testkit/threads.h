// The threads of this process by name, as the system shows them
// (/proc/self/task/*/comm, at most 15 bytes): tests count them to see that
// a named thread was started once, or that none is left after an end.
// Header-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvane_testkit {

inline int threads_named(std::string_view wanted) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == wanted) ++n;
  }
  return n;
}

// The threads of that name left after an end. A thread that has been
// joined can still be listed for a moment: the kernel wakes the joiner
// when the thread lets go of its memory, and removes the task only after
// that. So this waits up to `bound` for the count to fall to 0, and gives
// the count it last saw.
inline int threads_left(std::string_view wanted, std::chrono::milliseconds bound = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int n = threads_named(wanted);
  while (n != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threads_named(wanted);
  }
  return n;
}

}  // namespace corvane_testkit
