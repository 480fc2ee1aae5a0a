// The one select loop of the program: a fixed list of branches, each a
// channel receiver or an interval timer, served one input at a time by a
// coroutine (run it on a strand: runtime::spawn does).
//
//   select::Select<> sel(seed);                              // timers due at once
//   sel.channel(inbound_rx, [&](std::optional<Item> item, auto now) { ... });   // nullopt: closed
//   sel.timer(10ms, [&](auto now) { ... });
//   for (;;) co_await sel.next(disabled);                    // one input per call
//   sel.reschedule(branch, now + 5s);                        // skip a timer's missed ticks
//
// Each call of next() runs passes (corvane_core/select_plan.h): the first
// branch is drawn at random, the enabled branches are polled in circular
// order from it, channels with try_recv (a disconnected channel counts as
// ready: its handler gets nothing), timers by their due instant. The first
// ready branch's handler runs, with the instant the pass read, and next()
// answers that branch. When nothing is ready it waits for whichever comes
// first: an item on (or the end of) any enabled channel, through a wait like
// its wait_ready(), which takes nothing, so the waits that lose lose no item;
// or the earliest due instant of the enabled timers. Then it polls again.
// A timer disabled at one call and enabled at the next makes up none of the
// ticks it missed meanwhile: it is due at once (or at its due instant, if
// that is later), then a period apart.
//
// Handlers are plain functions; an exception from one leaves next() (the
// caller decides whether its loop survives it). Branches are added before
// the first next(). Cancelling the coroutine that awaits next() ends the
// wait with operation_aborted and runs no handler.
//
// Clock and WaitTraits make the timers' clock replaceable: tests run the
// select in virtual time (corvane_testkit/asio_virtual_clock.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/select_plan.h"

namespace corvane_core::select {

namespace net = boost::asio;

template <class Clock = std::chrono::steady_clock, class WaitTraits = net::wait_traits<Clock>>
class Select {
 public:
  using TimePoint = typename Clock::time_point;
  using Duration = typename Clock::duration;

  // Every timer is first due at `start`.
  explicit Select(std::uint64_t seed, TimePoint start = Clock::now()) : seed_(seed), start_(start) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // A channel branch; `handler(std::optional<T> item, TimePoint now)` gets
  // each item taken, or nothing once the channel is disconnected (it is then
  // called on every pass that polls the branch: disable it to stop that).
  // The receiver must outlive the select. Answers the branch's index.
  template <class T, class Handler>
  std::size_t channel(corvane_core::channel::Receiver<T>& rx, Handler handler) {
    Branch b;
    b.poll = [&rx, handler = std::move(handler)](TimePoint now) mutable {
      auto item = rx.try_recv();
      if (item) {
        handler(std::optional<T>(std::move(*item)), now);
        return true;
      }
      if (item.error() == corvane_core::channel::RecvError::Disconnected) {
        handler(std::optional<T>(), now);
        return true;
      }
      return false;
    };
    b.wait = [&rx] { return rx.template wait_ready<QuietReady<T>>(); };
    branches_.push_back(std::move(b));
    return branches_.size() - 1;
  }

  // An interval timer branch; `handler(TimePoint now)` runs once per tick.
  template <class Handler>
  std::size_t timer(Duration period, Handler handler) {
    const std::size_t index = timers_.size();
    timers_.push_back(IntervalTimer{std::chrono::duration_cast<Ticks>(period),
                                    std::chrono::duration_cast<Ticks>(start_.time_since_epoch())});
    timer_branch_.push_back(branches_.size());
    Branch b;
    b.poll = [this, index, handler = std::move(handler)](TimePoint now) mutable {
      auto& t = timers_[index];
      if (!t.due(std::chrono::duration_cast<Ticks>(now.time_since_epoch()))) return false;
      t.fire();
      handler(now);
      return true;
    };
    branches_.push_back(std::move(b));
    return branches_.size() - 1;
  }

  std::size_t size() const noexcept { return branches_.size(); }

  // The timer branch `branch` is next due at `due`, its later ticks a
  // period apart from there: a loop that was held up skips the ticks it
  // missed instead of having them delivered back to back. Other branches
  // are left alone.
  void reschedule(std::size_t branch, TimePoint due) {
    for (std::size_t i = 0; i < timer_branch_.size(); ++i) {
      if (timer_branch_[i] == branch) timers_[i].next_due = std::chrono::duration_cast<Ticks>(due.time_since_epoch());
    }
  }

  // Serves one input (see above) and answers its branch.
  net::awaitable<std::size_t> next(const Disabled& disabled) {
    if (!passes_) passes_.emplace(branches_.size(), seed_);
    pause_disabled(timers_, timer_branch_, disabled, std::chrono::duration_cast<Ticks>(Clock::now().time_since_epoch()));
    for (;;) {
      const TimePoint now = Clock::now();
      auto won = passes_->run(disabled, [&](std::size_t branch) { return branches_[branch].poll(now); });
      if (won) co_return *won;
      co_await wait_any(disabled);
    }
  }

 private:
  using Timer = net::basic_waitable_timer<Clock, WaitTraits>;

  struct Branch {
    std::function<bool(TimePoint)> poll;          // takes the input and runs the handler
    std::function<net::awaitable<void>()> wait;  // channels only
  };

  // The waits of a pass end quietly when cancelled, without an exception:
  // every wake cancels all the waits that lost, and an exception apiece cost
  // the host's loop a twentieth of its time in a file transfer.
  //
  // A channel's wait_ready done so: as the channel's own, but a cancelled
  // wait just ends.
  template <class T>
  struct QuietReady {
    static net::awaitable<void> wait_ready(std::shared_ptr<corvane_core::channel::detail::State<T>> state) {
      namespace cd = corvane_core::channel::detail;
      if (!state) co_return;
      {
        std::lock_guard lock(state->mu);
        if (state->ready_locked()) co_return;
      }
      auto executor = co_await net::this_coro::executor;
      cd::Signal signal(executor, 1);
      cd::Wake wake(&signal, &cd::fire_signal);
      {
        std::lock_guard lock(state->mu);
        if (state->ready_locked()) co_return;
        state->ready_waiters.push_back(&wake);
      }
      typename cd::AsyncOps<T>::WakeGuard guard{state.get(), &wake};
      (void)co_await signal.async_receive(net::as_tuple(net::use_awaitable));
    }
  };
  static net::awaitable<void> wait_timer(Timer& timer) {
    (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }

  // Waits until an enabled channel may be ready or the earliest enabled
  // timer is due.
  net::awaitable<void> wait_any(const Disabled& disabled) {
    auto executor = co_await net::this_coro::executor;
    using Op = decltype(net::co_spawn(executor, std::declval<net::awaitable<void>>(), net::deferred));
    std::vector<Op> ops;
    for (std::size_t i = 0; i < branches_.size(); ++i) {
      if (branches_[i].wait && !disabled.test(i)) ops.push_back(net::co_spawn(executor, branches_[i].wait(), net::deferred));
    }
    Timer timer(executor);
    if (auto due = earliest_due(timers_, timer_branch_, disabled)) {
      timer.expires_at(TimePoint(std::chrono::duration_cast<Duration>(*due)));
    } else {
      timer.expires_at(TimePoint::max());  // nothing to wake for: wait until cancelled
    }
    ops.push_back(net::co_spawn(executor, wait_timer(timer), net::deferred));
    co_await net::experimental::make_parallel_group(std::move(ops))
        .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) {
      throw boost::system::system_error(net::error::operation_aborted);
    }
  }

  std::uint64_t seed_;
  TimePoint start_;
  std::vector<Branch> branches_;
  std::vector<IntervalTimer> timers_;
  std::vector<std::size_t> timer_branch_;
  std::optional<Passes> passes_;
};

}  // namespace corvane_core::select
