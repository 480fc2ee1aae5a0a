#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"

namespace crash_record_test {
namespace {

// A case that dies leaves a record CTest keeps: which case, how to repeat
// the shuffled order, and where every thread was (function names, from gdb
// where it is installed).
TEST(CrashRecord, ACaseThatDiesNamesItselfTheSeedAndTheStacks) {
  const struct {
    const char* filter;
    const char* what;
    const char* frame;  // a function gdb names on the failing thread
  } cases[] = {
      {"Crashing.DiesOfASignal:Crashing.Passes", "[PANIC] signal SIGSEGV (invalid memory access)",
       "fault_in_named_function"},
      {"Crashing.EscapesAnException:Crashing.Passes", "[PANIC] uncaught exception: escaped from a thread",
       "std::terminate"},
  };
  for (const auto& c : cases) {
    const auto out = corvane_testkit::run_child({corvane_testkit::test_program("corvane-crashing-cases").string(),
                                                 std::string("--gtest_filter=") + c.filter, "--gtest_shuffle",
                                                 "--gtest_random_seed=4242"});
    EXPECT_NE(out.exit_code, 0) << c.filter;
    const std::string& err = out.err;
    EXPECT_NE(err.find(c.what), std::string::npos) << err;
    const std::string name = std::string(c.filter).substr(0, std::string(c.filter).find(':'));
    EXPECT_NE(err.find("in case " + name + " (shuffled: repeat the order with --gtest_shuffle "
                                           "--gtest_random_seed=4242)"),
              std::string::npos)
        << err;
    if (::access("/usr/bin/gdb", X_OK) == 0) {
      EXPECT_NE(err.find("[PANIC] every thread's stack:"), std::string::npos) << err;
      EXPECT_NE(err.find(c.frame), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace crash_record_test
