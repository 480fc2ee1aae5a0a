// The threads of this process by name, as the system shows them
// (/proc/self/task/*/comm, at most 15 bytes): tests count them to see that
// a named thread was started once, or that none is left after an end.
// Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace corvane_testkit
