#include "corvane_testkit/python.h"

#include <gtest/gtest.h>

#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

const char* python() { return CORVANE_PYTHON; }

std::vector<std::string> run_python(std::string_view program, std::string_view input) {
  ChildOptions options;
  options.stdin_data = std::string(input);
  options.env["PYTHONIOENCODING"] = "utf-8";
  const auto r = run_child({python(), "-c", std::string(program)}, options);
  EXPECT_EQ(r.exit_code, 0) << (r.timed_out ? "timed out; " : "") << r.err;
  return lines_of(r.out);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace corvane_testkit
