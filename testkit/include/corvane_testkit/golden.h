// Golden files kept beside a test's sources: compares a text with
// <dir>/<name>; with CORVANE_UPDATE_GOLDEN=1 the file is rewritten instead
// (review the diff before committing it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

inline void expect_matches_golden(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& actual) {
  const auto path = dir / name;
  if (const char* update = std::getenv("CORVANE_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

}  // namespace corvane_testkit

// The golden folder of the calling test file: tests/golden/ beside it.
#define CORVANE_GOLDEN_DIR (std::filesystem::path(__FILE__).parent_path() / "golden")
