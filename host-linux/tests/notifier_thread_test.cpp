// The start of a notifier thread: a report that comes just as the spawner
// stops waiting is either taken (the start succeeds) or refused (the thread
// learns it must tear down), never both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "corvane_host_linux/notifier_thread.h"

namespace notifier_thread_test {
namespace {

namespace notifier_thread = corvane_host_linux::notifier_thread;
using namespace std::chrono_literals;

TEST(NotifierThread, ASpawnFailsExactlyWhenTheThreadsReportIsRefused) {
  // A thread that reports at once against a wait of no time: both outcomes
  // happen, and each time the two sides agree on which it was.
  for (int i = 0; i < 2000; ++i) {
    std::promise<bool> accepted;
    auto sent = accepted.get_future();
    std::atomic<int> gave_up{0};
    auto started = notifier_thread::spawn<int>(
        "cv-test-ntfy", "test notifier", "test-notifier", "notifier_thread_test", 0ms,
        [accepted = std::move(accepted)](notifier_thread::ArmedSender<int> armed) mutable {
          accepted.set_value(armed.send(7));
        },
        [&gave_up] { ++gave_up; });
    const bool thread_was_taken = sent.get();
    ASSERT_EQ(started.has_value(), thread_was_taken) << "round " << i;
    if (started) {
      EXPECT_EQ(started->second, 7);
      EXPECT_EQ(gave_up, 0);
      started->first.join();
    } else {
      EXPECT_EQ(started.error(), "test notifier did not arm within 0s: timed out waiting on channel");
      EXPECT_EQ(gave_up, 1);
    }
  }
}

TEST(NotifierThread, AFailureReportIsTheSpawnsError) {
  auto started = notifier_thread::spawn<int>(
      "cv-test-ntfy", "test notifier", "test-notifier", "notifier_thread_test", 5s,
      [](notifier_thread::ArmedSender<int> armed) { armed.send(std::unexpected(std::string("no bus"))); },
      [] {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no bus");
}

}  // namespace
}  // namespace notifier_thread_test
