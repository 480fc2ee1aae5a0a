/*
 * Exercises the bounded, unbounded and oneshot channels from plain threads and from Asio
 * coroutines. Most tests drive both ends on one thread: try_send and try_recv act at once, while a
 * waiting coroutine moves on when the io_context is polled, which lets a test look at the state in
 * between. Handles are dropped by moving them into a short-lived block or assigning an empty
 * Sender, and the other end must then notice. The threaded tests join before they read shared
 * results.
 */
#include "corvane_core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corvane_core/thread_name.h"

namespace channel_test {
namespace {

namespace asio = boost::asio;
namespace channel = corvane_core::channel;
using channel::RecvError;
using channel::TrySendError;
using namespace std::chrono_literals;

// Runs the io_context until `done` holds (or nothing is left to run).
template <class Pred>
void run_until(asio::io_context& io, Pred done) {
  // The condition is tested before each handler, so nothing extra runs once it holds. run_one
  // blocks for a handler and returns 0 when no work is left, which ends the loop and leaves the
  // failure to the caller's assertion.
  while (!done()) {
    if (io.run_one() == 0) break;
  }
}

TEST(Channel, BoundedRefusesWhenFullAndGivesTheItemBack) {
  auto [tx, rx] = channel::bounded<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError::Full);
  // The refused item comes back inside the error, so a caller can keep it or try again.
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(rx.size(), 2u);

  EXPECT_EQ(rx.try_recv().value(), "a");
  // One receive frees one of the two slots, and the retried "c" queues behind "b".
  EXPECT_TRUE(tx.try_send("c"));
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().value(), "c");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, UnboundedNeverReportsFull) {
  auto [tx, rx] = channel::unbounded<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderGoesAndAfterDraining) {
  auto [tx, rx] = channel::bounded<int>(4);
  {
    auto clone = tx;
    ASSERT_TRUE(clone.try_send(1));
    tx = channel::Sender<int>();  // the clone still holds it open
    EXPECT_EQ(rx.try_recv().value(), 1);
    // The queue is empty but the clone could still send, hence Empty and not Disconnected.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    ASSERT_TRUE(clone.try_send(2));
  }
  EXPECT_EQ(rx.try_recv().value(), 2);  // queued items outlive the senders
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, ClosingOrDroppingTheReceiverFailsSendsButKeepsQueuedItems) {
  auto [tx, rx] = channel::bounded<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.receiver_alive());
  rx.close();
  EXPECT_FALSE(tx.receiver_alive());
  auto refused = tx.try_send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TrySendError::Closed);
  // Closing stops new sends but not reading: the queued 1 comes out first, and Disconnected
  // follows although tx is still alive.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);

  auto [tx2, rx2] = channel::unbounded<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.receiver_alive());
  EXPECT_EQ(tx2.try_send(1).error().kind, TrySendError::Closed);
}

// Waiting senders keep their order and are never overtaken by try_send.
TEST(Channel, WaitingSendersEnterInOrderAheadOfLaterTrySends) {
  asio::io_context io;
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<bool> results;
  for (int v : {1, 2}) {
    // co_spawn keeps the function object for as long as the coroutine runs, so the captured sender
    // and value stay valid across the wait.
    asio::co_spawn(io, [tx = tx, v, &results]() mutable -> asio::awaitable<void> {
      results.push_back(co_await tx.async_send(v));
    }, asio::detached);
  }
  // poll runs what is ready and returns without blocking. The slot is held by 0, so the sends of 1
  // and 2 suspend in that order.
  io.poll();  // both now wait
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(tx.try_send(9).error().kind, TrySendError::Full);

  // Taking 0 moves 1 into the queue at once, before the io_context runs again; that is why the
  // next try_send still finds it full.
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(tx.try_send(9).error().kind, TrySendError::Full);  // 1 took the freed slot
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  // Taking 1 let 2 in, and taking 2 left the queue empty with nobody waiting, so 9 fits now.
  EXPECT_TRUE(tx.try_send(9));
  // The items have already been received, but the sending coroutines get their results when their
  // handlers run here.
  io.poll();
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
}

TEST(Channel, WaitingSendFailsWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  // An empty optional means the send is still waiting, which differs from a send that finished
  // with false.
  std::optional<bool> result;
  asio::co_spawn(io, [&tx = tx, &result]() -> asio::awaitable<void> { result = co_await tx.async_send(1); },
                 asio::detached);
  io.poll();
  ASSERT_FALSE(result);
  { auto gone = std::move(rx); }
  io.poll();
  // This holds for a finished send that returned false; an empty optional does not compare equal
  // to false.
  EXPECT_EQ(result, false);
}

// A cancelled waiting send hands nothing over and leaves the channel usable.
TEST(Channel, CancelledSendLeavesNothingBehind) {
  asio::io_context io;
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, [&tx = tx, &aborted]() -> asio::awaitable<void> {
    try {
      (void)co_await tx.async_send(1);
    } catch (const boost::system::system_error& e) {
      // Cancellation shows up as an exception carrying operation_aborted, not as the false that a
      // closed receiver gives.
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  // Terminal is the cancellation type that a coroutine started by co_spawn accepts by default;
  // weaker types would be filtered out.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(rx.try_recv().value(), 0);
  // Taking 0 freed the slot. Had the cancelled send stayed in line, its 1 would appear here.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_TRUE(tx.try_send(2));
}

TEST(Channel, ReceiveWaitsForAnItemAndEndsWhenClosed) {
  asio::io_context io;
  auto [tx, rx] = channel::unbounded<int>();
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&rx = rx, &got, &ended]() -> asio::awaitable<void> {
    while (auto v = co_await rx.async_recv()) got.push_back(*v);
    ended = true;
  }, asio::detached);
  // The first poll takes the coroutine to its wait on the empty channel, so the sends below have
  // to wake it.
  io.poll();
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(ended);
  // This was the last sender, so the pending receive yields an empty optional and the loop ends.
  tx = channel::Sender<int>();
  io.poll();
  EXPECT_TRUE(ended);
}

// A select over two receivers waits on readiness, so the losing branch
// takes nothing: every item sent arrives exactly once.
TEST(Channel, SelectOverWaitReadyLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx_a, rx_a] = channel::bounded<int>(8);
  auto [tx_b, rx_b] = channel::bounded<int>(8);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The loop goes on until both channels' 100 items have arrived. Each wake drains both queues,
    // since either or both may have become ready.
    while (got.size() < 200) {
      (void)co_await (rx_a.wait_ready() || rx_b.wait_ready());
      while (auto v = rx_a.try_recv()) got.push_back(*v);
      while (auto v = rx_b.try_recv()) got.push_back(*v);
    }
  }, asio::detached);
  for (int i = 0; i < 100; ++i) {
    // Polling before each pair lets the coroutine empty the queues, so the try_sends below fit
    // into 8 slots.
    io.poll();
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(1000 + i));
    if (i % 3 == 0) io.poll();
  }
  run_until(io, [&] { return got.size() >= 200; });
  ASSERT_EQ(got.size(), 200u);
  // The two channels may interleave in different ways, so the items are sorted first. The ranges 0
  // to 99 and 1000 to 1099 do not overlap, and with exactly 200 items a lost or doubled one would
  // shift a position checked below.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i], i);
    EXPECT_EQ(got[100 + i], 1000 + i);
  }
}

// A plain thread blocks on a full bounded channel that a coroutine drains;
// the coroutine waits on a thread's sends the other way round.
TEST(Channel, PlainThreadsAndCoroutinesMeet) {
  asio::thread_pool pool(2);
  // Four slots for 1000 items force both sides to wait along the way.
  auto [tx, rx] = channel::bounded<int>(4);
  auto [back_tx, back_rx] = channel::bounded<int>(4);
  // The thread owns the only sender of the first channel. When its closure is destroyed the
  // channel ends, which in turn ends the coroutine's receive loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  asio::co_spawn(pool, [&rx = rx, back_tx = std::move(back_tx)]() mutable -> asio::awaitable<void> {
    int expected = 0;
    while (auto v = co_await rx.async_recv()) {
      // Leaving on an item out of order destroys back_tx with the coroutine, so the main thread
      // sees the channel end instead of waiting forever.
      if (*v != expected++) co_return;
      (void)co_await back_tx.async_send(*v);
    }
  }, asio::detached);
  // The main thread has to keep reading: if the back channel filled up, the coroutine would stop
  // receiving and the producer would block too.
  for (int i = 0; i < 1000; ++i) {
    auto v = back_rx.recv();
    ASSERT_TRUE(v);
    ASSERT_EQ(*v, i);
  }
  producer.join();
  EXPECT_FALSE(back_rx.recv());  // the coroutine ended with the producer's sender
  pool.join();
}

TEST(Channel, BlockingSendFailsOnceTheReceiverCloses) {
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  // Starts at -1, so a thread that never stored a result cannot pass for a failed send, which
  // stores 0.
  std::atomic<int> result{-1};
  std::thread blocked([&tx = tx, &result] { result = tx.blocking_send(1) ? 1 : 0; });
  // The thread either waits already or finds the channel closed.
  rx.close();
  blocked.join();
  EXPECT_EQ(result, 0);
}

TEST(Channel, RecvTimeoutOnABoundedChannel) {
  auto [tx, rx] = channel::bounded<int>(1);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), RecvError::Timeout);
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).value(), 3);
  tx = channel::Sender<int>();
  // With no sender left, waiting longer cannot help, so the result is Disconnected and not
  // Timeout, whatever the limit.
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(30)).error(), RecvError::Disconnected);
}

TEST(Channel, OneshotDeliversOnceOrReportsTheSenderGone) {
  auto [tx, rx] = channel::oneshot<std::string>();
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_TRUE(tx.send("reply"));
  // The first send used up the channel, so a second one fails even though the receiver is alive
  // and has not read yet.
  EXPECT_FALSE(tx.send("again"));
  EXPECT_EQ(rx.recv(), "reply");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);

  auto [tx2, rx2] = channel::oneshot<int>();
  { auto gone = std::move(tx2); }
  asio::io_context io;
  // The outer optional tells whether the coroutine finished, the inner one whether a value came. A
  // vanished sender must give a finished receive with no value.
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, [&rx2 = rx2, &got]() -> asio::awaitable<void> { got = co_await rx2.async_recv(); },
                 asio::detached);
  // run returns once the coroutine is done, so a receive that never completed would hang here.
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  auto [tx3, rx3] = channel::oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.receiver_alive());
  EXPECT_FALSE(tx3.send(1));
}

// An io_context destroyed while coroutines wait on a channel frees them
// (the sanitizer build reports a leak or a dangling wake otherwise).
TEST(Channel, WaitersDieWithTheirIoContext) {
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  {
    // The io_context lives in this inner block so that it is destroyed with both coroutines still
    // suspended, while the outer tx and rx live on.
    asio::io_context io;
    // The pair's sender keeps this channel open during the poll, so the receive really waits.
    // Declared after io, the pair is destroyed first, and the sender goes while that receive is
    // pending.
    auto rx_other = channel::bounded<int>(1);
    asio::co_spawn(io, [tx = tx]() mutable -> asio::awaitable<void> { (void)co_await tx.async_send(1); }, asio::detached);
    asio::co_spawn(io, [rx = std::move(rx_other.second)]() mutable -> asio::awaitable<void> {
      (void)co_await rx.async_recv();
    }, asio::detached);
    io.poll();
  }
  EXPECT_EQ(rx.try_recv().value(), 0);
  // The destroyed coroutine's 1 must not slip into the slot that 0 just left.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_TRUE(tx.try_send(5));
}

TEST(Channel, DeliversInOrderThenReportsDisconnected) {
  auto [tx, rx] = channel::unbounded<int>();
  // Two handles feed one queue, and items come out in the order of the send calls, whichever
  // handle was used.
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(tx2.send(3));
  { auto gone = std::move(tx2); }
  // Items sent before the last sender went come first.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv_timeout(1s), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
}

TEST(Channel, EmptyAndTimeoutWhileSendersRemain) {
  auto [tx, rx] = channel::unbounded<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Timeout);
  EXPECT_TRUE(tx.receiver_alive());
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndDropsTheItem) {
  auto [tx, rx] = channel::unbounded<std::shared_ptr<int>>();
  // The reference count shows who still holds the item: 2 while a copy is queued, 1 once the
  // channel has let go.
  auto held = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(held));
  { auto gone = std::move(rx); }
  EXPECT_EQ(held.use_count(), 1) << "queued items are released with the receiver";
  EXPECT_FALSE(tx.send(held));
  // A failed send must not keep its copy anywhere either.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, WaitingReceiverWakesForItemsAndForTheLastSender) {
  auto [tx, rx] = channel::unbounded<int>();
  std::vector<int> got;
  // The consumer owns the receiver and fills got by reference; the main thread reads got after the
  // join, so no lock is needed.
  std::thread consumer([&, r = std::move(rx)]() mutable {
    while (auto v = r.recv()) got.push_back(*v);
  });
  // This thread's copy of the sender goes with its closure, which leaves the main thread's tx as
  // the last one.
  std::thread producer([t = tx]() {
    for (int i = 0; i < 1000; ++i) t.send(i);
  });
  for (int i = 1000; i < 2000; ++i) tx.send(i);
  producer.join();
  { auto gone = std::move(tx); }
  consumer.join();  // ends only because the last sender went
  ASSERT_EQ(got.size(), 2000u);
  // Each producer's items stay in its own order.
  int last_low = -1, last_high = 999;
  // The two ranges may mix freely. The trackers start one below their range, at -1 and 999, so the
  // first items 0 and 1000 pass, and a repeat or step back fails.
  for (int v : got) {
    if (v < 1000) {
      EXPECT_GT(v, last_low);
      last_low = v;
    } else {
      EXPECT_GT(v, last_high);
      last_high = v;
    }
  }
}

TEST(ThreadName, LongNamesAreCutToFifteenBytes) {
  std::string seen;
  bool ok = false;
  // The name belongs to the calling thread, so it is set and read back on a thread of its own and
  // the test runner keeps its name.
  std::thread t([&] {
    ok = corvane_core::thread_name::set_current("corvane-viewer-decode-pump");
    // One byte more than the longest name, for the terminating NUL.
    char buf[corvane_core::thread_name::MAX_LEN + 1];
    seen = std::string(corvane_core::thread_name::current(buf));
  });
  t.join();
  EXPECT_TRUE(ok);
  // "corvane-" is 8 bytes and "viewer-" another 7, which makes 15.
  EXPECT_EQ(seen, "corvane-viewer-");
}

}  // namespace
}  // namespace channel_test
