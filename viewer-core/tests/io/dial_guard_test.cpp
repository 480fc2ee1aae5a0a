// The control-dial slot: one permit, try-only claims fail at once while it
// is held (or while a claim waits), waiting claims are served in order when
// it comes back, a cancelled wait takes nothing, and a starting session's
// wait ends only once the dial in flight has ended.
#include "corvane_viewer_core/io/dial_guard.h"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/io_thread.h"

namespace dial_guard_test {
namespace {

namespace net = boost::asio;
using namespace corvane_viewer_core::dial_guard;
using corvane_testkit::eventually;

TEST(ControlDialSlot, OnePermitTryOnlyFailsWhileHeldAndReturnsOnDrop) {
  ControlDialSlot slot;
  EXPECT_FALSE(slot.held());
  auto first = slot.try_claim();
  ASSERT_TRUE(first);
  EXPECT_TRUE(slot.held());
  EXPECT_FALSE(slot.try_claim());
  {
    DialPermit moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(slot.held());  // a moved permit is still the one permit
  }
  EXPECT_FALSE(slot.held());
  auto again = slot.try_claim();
  ASSERT_TRUE(again);
  again->release();
  again->release();  // once only
  EXPECT_FALSE(slot.held());
}

TEST(ControlDialSlot, WaitingClaimsAreServedInOrderAndTryOnlyNeverOvertakes) {
  corvane_testkit::IoThread io;
  ControlDialSlot slot;
  auto holder = slot.try_claim();
  ASSERT_TRUE(holder);

  std::mutex mu;
  std::vector<int> order;
  // Each waiter records its turn and gives the permit back at once.
  std::atomic<int> done{0};
  for (int n = 0; n < 2; ++n) {
    net::co_spawn(io.executor(), [&, n]() -> net::awaitable<void> {
      auto permit = co_await slot.claim(Claim::Wait);
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      ++done;
    }, net::detached);
    // The first waiter is queued before the second starts.
    net::co_spawn(io.executor(), []() -> net::awaitable<void> { co_return; }, net::use_future).get();
  }
  // A try-only claim does not jump the queue of waiting claims.
  EXPECT_FALSE(slot.try_claim());
  EXPECT_EQ(done.load(), 0);
  holder.reset();
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_FALSE(slot.held());
}

TEST(ControlDialSlot, CancelledWaitTakesNothingAndSessionStartWaitsForTheDial) {
  corvane_testkit::IoThread io;
  ControlDialSlot slot;
  auto holder = slot.try_claim();
  ASSERT_TRUE(holder);

  // A claim whose wait is cancelled by a timer leaves the slot as it was.
  auto cancelled = net::co_spawn(io.executor(), [&]() -> net::awaitable<bool> {
    using namespace std::chrono_literals;
    net::steady_timer t(co_await net::this_coro::executor, 20ms);
    try {
      net::cancellation_signal sig;
      t.async_wait([&](boost::system::error_code) { sig.emit(net::cancellation_type::terminal); });
      auto permit = co_await net::co_spawn(co_await net::this_coro::executor, slot.claim(Claim::Wait),
                                           net::bind_cancellation_slot(sig.slot(), net::use_awaitable));
      co_return permit.has_value();
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }, net::use_future);
  EXPECT_FALSE(cancelled.get());

  std::atomic<bool> started{false};
  auto session = net::co_spawn(io.executor(), [&]() -> net::awaitable<void> {
    co_await slot.wait_until_free();
    started = true;
  }, net::use_future);
  EXPECT_EQ(session.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(started.load());
  holder.reset();
  session.get();
  EXPECT_TRUE(started.load());
  // The session gave the permit back: a dial can take it.
  EXPECT_TRUE(slot.try_claim());
}

}  // namespace
}  // namespace dial_guard_test
