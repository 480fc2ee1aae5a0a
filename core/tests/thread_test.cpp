#include "corvane_core/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "corvane_core/thread_name.h"
#include "corvane_testkit/log_capture.h"

namespace thread_test {
namespace {

using corvane_testkit::LogCapture;
namespace thread = corvane_core::thread;

TEST(ThreadSpawn, TheBodyRunsOnAThreadOfTheGivenNameCutToFifteenBytes) {
  for (const auto& [name, seen] : {std::pair<std::string, std::string>{"cv-keep-awake", "cv-keep-awake"},
                                   {"cv-a-name-longer-than-fifteen", "cv-a-name-longe"}}) {
    std::string got;
    auto t = thread::spawn(name, [&got] {
      char buffer[corvane_core::thread_name::MAX_LEN + 1];
      got = std::string(corvane_core::thread_name::current(buffer));
    });
    ASSERT_TRUE(t.has_value()) << t.error();
    t->join();
    EXPECT_EQ(got, seen);
  }
}

TEST(ThreadSpawn, AnEscapedExceptionIsOnePanicLineWithTheThreadsNameAndTheProgramGoesOn) {
  LogCapture cap;
  auto plain = thread::spawn("cv-panics", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(plain.has_value());
  plain->join();
  auto odd = thread::spawn("cv-odd", [] { throw 7; }, {"corvane_test::own", "[PANIC] own thread panicked"});
  ASSERT_TRUE(odd.has_value());
  odd->join();

  const auto panics = cap.with_message("[PANIC] thread panicked");
  ASSERT_EQ(panics.size(), 1u) << cap.dump();
  EXPECT_EQ(panics[0].level, corvane_core::logging::Level::Error);
  EXPECT_EQ(panics[0].target, "corvane_core::thread");
  ASSERT_NE(panics[0].field("thread"), nullptr);
  EXPECT_EQ(*panics[0].field("thread"), "cv-panics");
  ASSERT_NE(panics[0].field("error"), nullptr);
  EXPECT_NE(panics[0].field("error")->find("boom"), std::string::npos);

  const auto own = cap.find("[PANIC] own thread panicked");
  ASSERT_TRUE(own.has_value()) << cap.dump();
  EXPECT_EQ(own->target, "corvane_test::own");
  EXPECT_EQ(*own->field("thread"), "cv-odd");
}

// A process whose address space has no room for another thread's stack:
// the system's refusal comes back as the error, and the body never runs.
// Runs in the death test's child; its exit code says what it saw.
[[noreturn]] void spawn_without_room() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{now + (1u << 20), now + (1u << 20)};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  bool ran = false;
  auto t = thread::spawn("cv-refused", [&ran] { ran = true; });
  if (t) {
    t->join();
    std::_Exit(3);
  }
  std::_Exit(!ran && !t.error().empty() ? 0 : 4);
}

TEST(ThreadSpawn, ARefusedThreadIsAnErrorAndItsBodyNeverRuns) {
  // A fresh process: a forked one could reuse a stack an earlier thread of
  // this one left cached, and need no room at all.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_without_room(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace thread_test
