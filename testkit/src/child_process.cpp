#include "corvane_testkit/child_process.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace corvane_testkit {
namespace {

corvane_core::process::Child start(const std::vector<std::string>& argv, const ChildOptions& options) {
  auto child = corvane_core::process::Child::spawn(argv, options.env);
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  auto result = corvane_core::process::run(argv, options);
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv, const ChildOptions& options)
    : child_(start(argv, options)) {}

ChildResult BackgroundChild::stop(std::chrono::milliseconds grace) {
  if (!exited()) ::kill(child_.pid(), SIGTERM);
  return child_.wait(grace);
}

std::optional<std::string> next_line_where(BackgroundChild& child, const std::function<bool(const std::string&)>& wanted,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) return std::nullopt;
    if (wanted(*line)) return line;
  }
}

std::optional<std::string> line_starting(BackgroundChild& child, std::string_view prefix,
                                         std::chrono::milliseconds timeout) {
  return next_line_where(child, [prefix](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

std::filesystem::path test_program(const std::string& name) {
  return std::filesystem::path(CORVANE_BINARY_DIR) / "test-programs" / name;
}

std::filesystem::path source_path(const std::string& relative) {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / relative;
}

std::filesystem::path testdata_path(const std::string& relative) {
  if (const char* env = std::getenv("CORVANE_TESTDATA"); env != nullptr && env[0] != '\0') {
    return std::filesystem::path(env) / relative;
  }
  return source_path("testkit/data") / relative;
}

}  // namespace corvane_testkit
