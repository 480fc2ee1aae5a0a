#include "corvane_testkit/child_process.h"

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
