// The main of every GoogleTest program: GoogleTest's own, plus the crash
// block on standard error. A case that dies of a signal or an escaped
// exception then leaves the case's name, the shuffle seed that repeats the
// order, its own thread's frames and, where gdb is installed, every thread's
// stack in the output CTest keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "corvane_core/crash.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TEST_MAIN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TEST_MAIN_SANITIZED 1
#endif

namespace {

constexpr const char* GDB = "/usr/bin/gdb";

// Keeps the crash block's note on the case that runs.
class CrashNote final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const ::testing::UnitTest& unit, int) override {
    order_ = GTEST_FLAG_GET(shuffle)
                 ? " (shuffled: repeat the order with --gtest_shuffle --gtest_random_seed=" +
                       std::to_string(unit.random_seed()) + ")"
                 : std::string();
    corvane_core::crash::set_note("between cases" + order_);
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    corvane_core::crash::set_note(std::string("in case ") + info.test_suite_name() + "." + info.name() + order_);
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    corvane_core::crash::set_note(std::string("after case ") + info.test_suite_name() + "." + info.name() + order_);
  }

 private:
  std::string order_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifndef CORVANE_TEST_MAIN_SANITIZED
  // Under the sanitizers their own reports say where and how.
  corvane_core::crash::install(-1);
  if (::access(GDB, X_OK) == 0) corvane_core::crash::enable_debugger_stacks(GDB);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CrashNote);
#endif
  return RUN_ALL_TESTS();
}
