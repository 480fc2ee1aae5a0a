// A GoogleTest program on the test main whose case "Crashing.DiesOfASignal"
// dies of SIGSEGV on a thread of its own while the main thread waits, and
// whose case "Crashing.EscapesAnException" lets an exception escape a
// thread: the crash-record test reads what each leaves on standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

namespace crashing_cases {
namespace {

[[gnu::noinline]] void fault_in_named_function() { ::raise(SIGSEGV); }

TEST(Crashing, Passes) { SUCCEED(); }

TEST(Crashing, DiesOfASignal) {
  std::thread t([] { fault_in_named_function(); });
  t.join();
}

TEST(Crashing, EscapesAnException) {
  std::thread t([] { throw std::runtime_error("escaped from a thread"); });
  t.join();
}

}  // namespace
}  // namespace crashing_cases
