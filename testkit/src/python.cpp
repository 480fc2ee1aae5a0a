/*
 * Runs small Python programs for tests, with the interpreter chosen when the testkit is built, and
 * hands back what they print. A program that does not exit with 0 is recorded as a failure of the
 * running test, but its output is still returned.
 */
#include "corvane_testkit/python.h"

#include <gtest/gtest.h>

#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

const char* python() { return CORVANE_PYTHON; }

std::vector<std::string> run_python(std::string_view program, std::string_view input) {
  ChildOptions options;
  options.stdin_data = std::string(input);
  // Python would otherwise take the encoding of its standard streams from the locale.
  options.env["PYTHONIOENCODING"] = "utf-8";
  const auto r = run_child({python(), "-c", std::string(program)}, options);
  EXPECT_EQ(r.exit_code, 0) << (r.timed_out ? "timed out; " : "") << r.err;
  return lines_of(r.out);
}

// Gives "refused", "silent" or "answer " and the reply. A refused connection exits with 0, so it
// is a result and not a test failure. A read that times out keeps the bytes that came before it.
std::string python_discovery_probe(const std::string& host, std::uint16_t port) {
  constexpr std::string_view kProbe = R"(import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
except ConnectionRefusedError:
    print("refused")
    sys.exit(0)
s.sendall(b"CORVANE-DISCOVER/1\n")
data = b""
try:
    while True:
        chunk = s.recv(512)
        if not chunk:
            break
        data += chunk
except (socket.timeout, ConnectionResetError):
    pass
text = data.decode("utf-8", "replace").rstrip("\n")
print("answer " + text if text else "silent")
)";
  ChildOptions options;
  options.env["PYTHONIOENCODING"] = "utf-8";
  const auto r = run_child({python(), "-c", std::string(kProbe), host, std::to_string(port)}, options);
  EXPECT_EQ(r.exit_code, 0) << (r.timed_out ? "timed out; " : "") << r.err;
  auto lines = lines_of(r.out);
  return lines.empty() ? std::string() : lines.front();
}

// Empty lines are dropped, so positions in the result need not match line numbers in the text.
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
