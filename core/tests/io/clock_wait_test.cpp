// A coroutine's wait on a clock: on a virtual clock it ends at the advance
// that reaches its deadline and not before, cancelling it ends it as a
// timer's cancel does, and on the steady clock it is the executor's timer.
#include "corvane_core/io/clock_wait.h"

#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane_testkit/virtual_clock.h"

namespace clock_wait_test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using corvane_testkit::VirtualClock;

struct Outcome {
  bool ended = false;
  std::string error;  // what the wait threw, if anything
};

net::awaitable<void> wait_and_note(const corvane_core::clock::Clock& clock, corvane_core::clock::Instant deadline,
                                   Outcome& out) {
  try {
    co_await corvane_core::clock_wait::wait_until(clock, deadline);
  } catch (const boost::system::system_error& e) {
    out.error = e.code() == net::error::operation_aborted ? "aborted" : e.what();
  }
  out.ended = true;
}

TEST(ClockWait, AVirtualWaitEndsAtTheAdvanceThatReachesItsDeadline) {
  net::io_context io;
  VirtualClock clock;
  Outcome out;
  const auto deadline = clock.now() + 5s;
  net::co_spawn(io, wait_and_note(clock, deadline, out), net::detached);
  io.poll();
  EXPECT_FALSE(out.ended);
  EXPECT_EQ(clock.next_wake(), deadline);
  clock.advance(4999ms);
  io.poll();
  EXPECT_FALSE(out.ended);
  clock.advance(1ms);
  io.poll();
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(clock.next_wake(), std::nullopt);

  // A deadline already reached ends at once.
  Outcome past;
  io.restart();
  net::co_spawn(io, wait_and_note(clock, clock.now() - 1s, past), net::detached);
  io.poll();
  EXPECT_TRUE(past.ended);
  EXPECT_EQ(past.error, "");
}

TEST(ClockWait, CancellingAVirtualWaitEndsItAsATimersCancelDoes) {
  net::io_context io;
  VirtualClock clock;
  Outcome out;
  net::cancellation_signal cancel;
  net::co_spawn(io, wait_and_note(clock, clock.now() + 1h, out),
                net::bind_cancellation_slot(cancel.slot(), net::detached));
  io.poll();
  cancel.emit(net::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.error, "aborted");
  // The clock's later call finds the wait gone.
  clock.advance(2h);
  io.poll();
}

TEST(ClockWait, OnTheSteadyClockItIsATimer) {
  net::io_context io;
  const auto& clock = *corvane_core::clock::steady();
  Outcome out;
  const auto started = clock.now();
  net::co_spawn(io, wait_and_note(clock, started + 20ms, out), net::detached);
  io.run();
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.error, "");
  EXPECT_GE(clock.now() - started, 20ms);
}

}  // namespace
}  // namespace clock_wait_test
