// Golden files in the source tree: compares a text with the file at a path
// relative to the source root (e.g. "viewer-core/tests/golden/x.json"); with
// CORVANE_UPDATE_GOLDEN=1 the file is rewritten instead (review the diff
// before committing it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

inline void expect_matches_golden(const std::string& relative, const std::string& actual) {
  const auto path = source_path(relative);
  if (const char* update = std::getenv("CORVANE_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

}  // namespace corvane_testkit
