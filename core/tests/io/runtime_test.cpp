// The runtime's task handle (value, cancelled or failed; abort on drop) and
// spawn_blocking (result, exception, a cancelled wait that does not wait).
#include "corvane_core/io/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace runtime_test {
namespace {

namespace net = boost::asio;
namespace runtime = corvane_core::runtime;
using namespace std::chrono_literals;
using corvane_testkit::LogCapture;

// The timer runs on the awaiting coroutine's own executor. When that coroutine is cancelled the
// pending wait ends with an exception, which unwinds the caller's frame as well.
net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<int> forty_two() { co_return 42; }

net::awaitable<void> nothing() { co_return; }

// The unreachable co_return makes this a coroutine. Without it the exception would leave the call
// itself, in the argument list of spawn, and not the running task.
net::awaitable<int> throws_boom() {
  throw std::runtime_error("boom");
  co_return 0;
}

// Mark lives in the coroutine's frame, so the counter rises when the body is entered and later
// unwound. The shared pointer is taken by value because the task may outlive the scope that
// started it.
net::awaitable<void> forever(std::shared_ptr<std::atomic<int>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<int>> ended;
    ~Mark() { ++*ended; }
  } mark{ended};
  co_await sleep_for(std::chrono::hours(1));
}

TEST(Runtime, JoinGivesValueFailureOrCancellation) {
  runtime::Runtime rt(2, 2);
  LogCapture logs;

  auto value = runtime::spawn(rt.executor(), "test", "value", forty_two());
  // Blocks the test thread for at most five seconds; an empty result means the task had not ended
  // by then.
  auto end = value.join_for(5s);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->returned());
  EXPECT_EQ(*end->value, 42);
  EXPECT_TRUE(value.finished());

  auto failing = runtime::spawn(rt.executor(), "test", "failing", throws_boom());
  end = failing.join_for(5s);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->failed());
  EXPECT_EQ(end->error, "boom");
  // The capture covers the whole test, so the one line must come from the failing task. The same
  // count is checked again after the cancellation.
  const auto panics = logs.with_message("[PANIC] task panicked");
  ASSERT_EQ(panics.size(), 1u) << logs.dump();
  EXPECT_EQ(*panics[0].field("task"), "failing");

  auto ended = std::make_shared<std::atomic<int>>(0);
  auto waiting = runtime::spawn(rt.executor(), "test", "waiting", forever(ended));
  // A join that times out leaves the task running and the handle usable, which is why the same
  // handle is aborted and joined below.
  EXPECT_FALSE(waiting.join_for(50ms)) << "still running";
  EXPECT_FALSE(waiting.finished());
  waiting.abort();
  auto cancelled = waiting.join_for(5s);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled());
  // Read without polling: once the join reports the end, the body's locals have already been
  // destroyed.
  EXPECT_EQ(ended->load(), 1);
  // A cancelled task is no panic.
  EXPECT_EQ(logs.with_message("[PANIC] task panicked").size(), 1u);
  // Aborting again after the end, and joining twice, are harmless.
  waiting.abort();
  auto again = waiting.join_for(10ms);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cancelled());
}

TEST(Runtime, DroppingTheHandleAbortsTheTask) {
  runtime::Runtime rt(2, 1);
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    auto handle = runtime::spawn(rt.executor(), "test", "dropped", forever(ended));
    std::this_thread::sleep_for(20ms);  // let it reach its wait
  }
  // No handle is left to join, so the counter is the only sign of the end. The loop polls for up
  // to 500 x 10 ms = 5 s and stops at the first change.
  for (int i = 0; i < 500 && ended->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended->load(), 1);

  // Dropped before the body ever ran: it never waits either.
  auto ended_early = std::make_shared<std::atomic<int>>(0);
  { auto handle = runtime::spawn(rt.executor(), "test", "dropped at once", forever(ended_early)); }
  for (int i = 0; i < 500 && ended_early->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // A count of 1 also shows that the body was entered, since Mark is made inside it; the abort
  // then takes effect at its wait.
  EXPECT_EQ(ended_early->load(), 1);

  // Moving a handle over another aborts the task it held.
  auto first_ended = std::make_shared<std::atomic<int>>(0);
  auto handle = runtime::spawn(rt.executor(), "test", "first", forever(first_ended));
  // The handle now stands for the second task, so the join below reports that one and not the
  // aborted first.
  handle = runtime::spawn(rt.executor(), "test", "second", nothing());
  for (int i = 0; i < 500 && first_ended->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(first_ended->load(), 1);
  auto end = handle.join_for(5s);
  ASSERT_TRUE(end && end->returned());
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesTheCaller) {
  // One worker makes the thread comparison below meaningful: with two, the caller could resume on
  // the other one.
  runtime::Runtime rt(1, 2);
  auto body = [&]() -> net::awaitable<int> {
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id pool_thread;
    // Writing to pool_thread by reference works because the caller stays suspended, with its frame
    // alive, until the callable has ended.
    int v = co_await runtime::spawn_blocking(rt.blocking_executor(), [&] {
      pool_thread = std::this_thread::get_id();
      return 7;
    });
    EXPECT_NE(pool_thread, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread) << "resumed on the single worker";
    co_await runtime::spawn_blocking(rt.blocking_executor(), [] {});
    try {
      // The return type is spelled out because a lambda that only throws would be deduced as void.
      co_await runtime::spawn_blocking(rt.blocking_executor(), []() -> int { throw std::runtime_error("io"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "io");
    }
    co_return v;
  };
  // The coroutine reads its captures through the closure, so body must be a named variable that
  // outlives the task, not a temporary.
  auto handle = runtime::spawn(rt.executor(), "test", "blocking", body());
  auto end = handle.join_for(5s);
  ASSERT_TRUE(end && end->returned()) << (end ? end->error : "timeout");
  EXPECT_EQ(*end->value, 7);
}

TEST(Runtime, ABoundedWaitOnBlockingWorkIsBounded) {
  using namespace net::experimental::awaitable_operators;
  runtime::Runtime rt(2, 1);
  std::promise<void> release;
  // The callable holds its own copy of the shared future, because it is still waiting after the
  // coroutine that started it has returned.
  auto released = release.get_future().share();
  auto body = [&]() -> net::awaitable<bool> {
    const auto start = std::chrono::steady_clock::now();
    auto stuck = runtime::spawn_blocking(rt.blocking_executor(), [released] {
      released.wait();
      return 1;
    });
    // The operator cancels the loser but resumes only when both sides have completed. The blocking
    // side must therefore answer the cancel at once, though its callable is still stuck on the
    // pool. Index 0 would be its result, index 1 is the timer.
    auto first = co_await (std::move(stuck) || sleep_for(100ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first.index(), 1u) << "the timer wins";
    co_return took < 2s;
  };
  auto handle = runtime::spawn(rt.executor(), "test", "bounded", body());
  auto end = handle.join_for(5s);
  // Set before the ASSERT, which may return early, so the pool's thread is let go on either path.
  release.set_value();
  ASSERT_TRUE(end && end->returned()) << (end ? end->error : "timeout");
  EXPECT_TRUE(*end->value) << "the wait did not wait for the stuck call";
}

TEST(Runtime, SharedRuntimeIsOneAndRuns) {
  auto& a = runtime::shared();
  auto& b = runtime::shared();
  EXPECT_EQ(&a, &b);
  auto handle = runtime::spawn(a.executor(), "test", "shared", forty_two());
  auto end = handle.join_for(5s);
  ASSERT_TRUE(end && end->returned());
}

}  // namespace
}  // namespace runtime_test
