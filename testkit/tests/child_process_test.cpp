#include "corvane_testkit/child_process.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/temp_dir.h"

namespace child_process_test {
namespace {

using namespace std::chrono_literals;
using corvane_testkit::BackgroundChild;

// stop() lets a child run its own clean-up on SIGTERM, and still ends one
// that will not go.
TEST(BackgroundChildStop, TheChildCleansUpOrIsKilledAfterTheGrace) {
  corvane_testkit::TempDir dir;
  const auto mark = (dir.path() / "cleaned").string();
  const struct {
    const char* name;
    std::string script;
    int exit_code;
    bool cleaned;
    bool timed_out;
  } cases[] = {
      {"cleans up", "trap 'echo done > \"$1\"; exit 3' TERM; echo ready; while :; do sleep 0.05; done", 3, true, false},
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 0.05; done", -1, false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(mark);
    BackgroundChild child({"/bin/sh", "-c", c.script, "sh", mark});
    ASSERT_TRUE(child.read_line(10s)) << c.name;
    const auto start = std::chrono::steady_clock::now();
    const auto result = child.stop(500ms);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(std::filesystem::exists(mark), c.cleaned) << c.name;
    // Ended either way: a second stop finds it reaped at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_EQ(child.stop(10s).exit_code, c.exit_code) << c.name;
  }
}

// A child that already ended is not signalled: its process id may be
// another process's by then.
TEST(BackgroundChildStop, AChildThatEndedIsOnlyReaped) {
  BackgroundChild child({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return child.exited().has_value(); }, 10s));
  const auto result = child.stop(10s);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_FALSE(result.timed_out);
}

// A child whose output the test does not read goes on: its streams are read
// beside the test, so a full pipe never stops it, and what it wrote is kept.
TEST(BackgroundChildOutput, AChildWhoseOutputNobodyReadsNeverBlocks) {
  corvane_testkit::TempDir dir;
  const auto mark = (dir.path() / "went-on").string();
  BackgroundChild child({"/bin/sh", "-c",
                         "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o;"
                         " echo; echo last; touch \"$1\"; exec sleep 60",
                         "sh", mark});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return std::filesystem::exists(mark); }, 20s))
      << "the child stopped on a full pipe";
  EXPECT_EQ(child.read_line(10s)->size(), 1048576u);
  EXPECT_EQ(child.read_line(10s), "last");
  EXPECT_EQ(child.stderr_so_far(), std::string(1048576, 'e'));
  const auto result = child.stop(5s);
  EXPECT_EQ(result.exit_code, -1) << "ended by SIGTERM";
  EXPECT_FALSE(result.timed_out);
}

// A stream that a grandchild keeps open does not hold the test: the child's
// end is its exit, and dropping it returns at once.
TEST(BackgroundChildOutput, AStreamAGrandchildHoldsOpenEndsWithTheChild) {
  const auto start = std::chrono::steady_clock::now();
  {
    BackgroundChild child({"/bin/sh", "-c", "sleep 30 & echo started"});
    EXPECT_EQ(child.read_line(10s), "started");
    ASSERT_TRUE(corvane_testkit::eventually([&] { return child.exited().has_value(); }, 10s));
    const auto result = child.wait(500ms);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(result.timed_out);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace child_process_test
