// The task runner: a panic is logged once and the end handler still runs;
// cancellation is no panic.
#include "corvane_core/io/task.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace task_test {
namespace {

namespace net = boost::asio;
namespace task = corvane_core::task;
using corvane_testkit::LogCapture;

constexpr std::string_view kPanic = "[PANIC] task panicked";

net::awaitable<void> throws() {
  throw std::runtime_error("boom");
  co_return;
}

net::awaitable<void> returns() { co_return; }

net::awaitable<void> waits_forever() {
  net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  co_await timer.async_wait(net::use_awaitable);
}

struct Seen {
  int ends = 0;
  task::End last;
};

task::OnEnd record(Seen& seen) {
  return [&seen](const task::End& end) -> net::awaitable<void> {
    ++seen.ends;
    seen.last = end;
    co_return;
  };
}

TEST(Task, EndHandlerRunsOnceForEveryKindOfEnd) {
  struct Case {
    const char* name;
    net::awaitable<void> (*body)();
    task::End::Kind kind;
    std::size_t panic_lines;
  };
  const Case cases[] = {
      {"returns", returns, task::End::Kind::Returned, 0},
      {"throws", throws, task::End::Kind::Panicked, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    net::io_context io;
    Seen seen;
    task::spawn(io.get_executor(), "test", "worker", c.body(), record(seen));
    io.run();
    EXPECT_EQ(seen.ends, 1);
    EXPECT_EQ(seen.last.kind, c.kind);
    const auto lines = logs.with_message(kPanic);
    ASSERT_EQ(lines.size(), c.panic_lines) << logs.dump();
    if (c.panic_lines == 1) {
      EXPECT_EQ(lines[0].level, corvane_core::logging::Level::Error);
      EXPECT_EQ(lines[0].target, "test");
      EXPECT_EQ(*lines[0].field("task"), "worker");
      EXPECT_EQ(*lines[0].field("error"), "boom");
      EXPECT_EQ(seen.last.error, "boom");
    }
  }
}

TEST(Task, CancelledBodyIsNoPanicAndItsEndHandlerCanStillWait) {
  LogCapture logs;
  net::io_context io;
  net::cancellation_signal stop;
  bool waited = false;
  task::End seen;
  task::spawn(
      io.get_executor(), "test", "waiter", waits_forever(),
      [&](const task::End& end) -> net::awaitable<void> {
        seen = end;
        // A wait in the end handler is not cut short by the body's cancel.
        net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(net::use_awaitable);
        waited = true;
      },
      stop.slot(), nullptr);
  io.poll();
  stop.emit(net::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(seen.kind, task::End::Kind::Cancelled);
  EXPECT_TRUE(waited);
  EXPECT_EQ(logs.count(kPanic), 0u) << logs.dump();
}

// The coroutine touches its cancellation state, which lives in memory the
// signal owns, once more after the end handler has returned (the resumption
// that follows it clears the slot): the signal's owner is kept until then,
// past what the end handler queued, and not only as long as the end handler
// holds it.
TEST(Task, TheSignalsOwnerIsKeptUntilTheTasksLastStep) {
  net::io_context io;
  std::vector<std::string> order;
  struct Owner {
    net::cancellation_signal signal;
    std::vector<std::string>* order = nullptr;
    ~Owner() { order->push_back("owner released"); }
  };
  auto owner = std::make_shared<Owner>();
  owner->order = &order;
  const auto slot = owner->signal.slot();
  task::spawn(
      io.get_executor(), "test", "worker", returns(),
      [&order, ex = io.get_executor()](const task::End&) -> net::awaitable<void> {
        net::post(ex, [&order] { order.push_back("queued by the end handler"); });
        co_return;
      },
      slot, std::move(owner));
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"queued by the end handler", "owner released"}));
}

TEST(Task, PanicInTheEndHandlerIsLoggedToo) {
  LogCapture logs;
  net::io_context io;
  task::spawn(io.get_executor(), "test", "closer", throws(),
              [](const task::End&) -> net::awaitable<void> { throw std::logic_error("late"); co_return; });
  io.run();
  const auto lines = logs.with_message(kPanic);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0].field("error"), "boom");
  EXPECT_EQ(*lines[1].field("error"), "late");
}

}  // namespace
}  // namespace task_test
