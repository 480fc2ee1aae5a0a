// The channel of channel_sync.h with its coroutine operations for Asio C++20
// coroutines: Sender::async_send, Receiver::async_recv and wait_ready, and
// OneshotReceiver::async_recv. Semantics in channel_sync.h. Code that only
// names channels or takes items without waiting includes channel_sync.h.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_core/channel_sync.h"

namespace corvane_core::channel::detail {

// A one-slot Asio channel in the waiting coroutine's frame.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Runs under the channel's lock, so it must not wait. The signal's single slot keeps a wake that
// comes before the coroutine has begun to receive, and Wake::fire passes on only its first call,
// so one slot is enough.
inline void fire_signal(void* signal) noexcept {
  (void)static_cast<Signal*>(signal)->try_send(boost::system::error_code{});
}

// A cancelled wait ends with the signal channel's own error code.
inline bool is_cancelled(const boost::system::system_error& e) noexcept {
  return e.code() == boost::asio::experimental::error::channel_cancelled ||
         e.code() == boost::asio::error::operation_aborted;
}

// Waits for the wake; cancellation is reported as operation_aborted.
inline boost::asio::awaitable<void> wait_for(Signal& signal) {
  try {
    co_await signal.async_receive(boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (!is_cancelled(e)) throw;
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class T>
struct AsyncOps {
  // Takes the slot off send_waiters on every way out, cancellation included, since the list holds
  // a raw pointer into the coroutine's frame. Finds nothing to remove once a pop or a close has
  // unlinked it.
  struct SlotGuard {
    State<T>* state;
    SendSlot<T>* slot;
    ~SlotGuard() {
      std::lock_guard lock(state->mu);
      state->unlink_locked(slot);
    }
  };

  struct WakeGuard {
    State<T>* state;
    Wake* wake;
    ~WakeGuard() {
      std::lock_guard lock(state->mu);
      state->unlink_locked(wake);
    }
  };

  static boost::asio::awaitable<bool> send(std::shared_ptr<State<T>> state, T value) {
    if (!state) co_return false;
    {
      std::lock_guard lock(state->mu);
      auto pushed = state->try_push_locked(std::move(value));
      if (pushed) co_return true;
      if (pushed.error().kind == TrySendError::Closed) co_return false;
      // The refused push moved the value into its error; take it back for the second try.
      value = std::move(pushed.error().value);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    Signal signal(executor, 1);
    Wake wake(&signal, &fire_signal);
    SendSlot<T> slot;
    {
      std::lock_guard lock(state->mu);
      // Room may have appeared since the first lock was dropped. With capacity 1 and the item
      // popped in between, a slot parked now would sit behind an empty queue, and no pop would
      // hand it over.
      auto pushed = state->try_push_locked(std::move(value));
      if (pushed) co_return true;
      if (pushed.error().kind == TrySendError::Closed) co_return false;
      slot.item.emplace(std::move(pushed.error().value));
      slot.wake = &wake;
      state->send_waiters.push_back(&slot);
    }
    SlotGuard guard{state.get(), &slot};
    try {
      co_await wait_for(signal);
    } catch (const boost::system::system_error&) {
      std::lock_guard lock(state->mu);
      // A pop may hand the item over just as the wait is cancelled; the item is then queued, so
      // the result is true, not an exception.
      if (!slot.sent) throw;  // cancelled before the hand-over: nothing was queued
    }
    // Declared after the guard and so released before it, which matters because the guard's
    // destructor locks the same mutex.
    std::lock_guard lock(state->mu);
    co_return slot.sent;
  }

  static boost::asio::awaitable<std::optional<T>> recv(Receiver<T>& rx) {
    for (;;) {
      auto item = rx.try_recv();
      if (item) co_return std::move(*item);
      if (item.error() == RecvError::Disconnected) co_return std::nullopt;
      // Takes no item, so a cancellation thrown here loses none. The receiver is held by reference
      // and must outlive this coroutine.
      co_await rx.wait_ready();
    }
  }

  static boost::asio::awaitable<void> wait_ready(std::shared_ptr<State<T>> state) {
    if (!state) co_return;
    {
      std::lock_guard lock(state->mu);
      if (state->ready_locked()) co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    Signal signal(executor, 1);
    Wake wake(&signal, &fire_signal);
    {
      std::lock_guard lock(state->mu);
      // Checked under the lock that also registers the wake, so a push cannot slip in between
      // unnoticed.
      if (state->ready_locked()) co_return;
      state->ready_waiters.push_back(&wake);
    }
    WakeGuard guard{state.get(), &wake};
    co_await wait_for(signal);
  }
};

}  // namespace corvane_core::channel::detail
