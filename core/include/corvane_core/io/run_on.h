// Awaiting a coroutine that runs on another strand, the caller's
// cancellation passed on:
//
//   const auto outcome = co_await corvane_core::task::run_on(conn_strand, conn->open(url, {}, timeout));
//
// co_spawn(strand, body, use_awaitable) would do the same, but this Boost's
// co_spawn passes a cancellation that comes from outside the strand on
// through a bare pointer to a signal of its own, posted to the strand, and
// the body ending first frees that signal: the posted emit then reads freed
// memory. Here the signal is shared with every posted emit and is emitted on
// the strand only, where the body runs; a cancellation that comes before
// the body starts ends it at once with operation_aborted. An exception from
// the body reaches the caller.
#pragma once

#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane_core::task {

namespace detail {

// Touched on the target strand only, after the caller made it.
struct RunOnCancel {
  boost::asio::cancellation_signal signal;
  boost::asio::cancellation_type_t requested = boost::asio::cancellation_type::none;
};

template <class T>
boost::asio::awaitable<T> run_on_target(std::shared_ptr<RunOnCancel> cancel, boost::asio::awaitable<T> body) {
  namespace net = boost::asio;
  if (cancel->requested != net::cancellation_type::none) throw boost::system::system_error(net::error::operation_aborted);
  // Spawned on this coroutine's own executor (the strand), so the signal's
  // emits reach the body at once.
  const auto here = co_await net::this_coro::executor;
  co_return co_await net::co_spawn(here, std::move(body),
                                   net::bind_cancellation_slot(cancel->signal.slot(), net::use_awaitable));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor strand, boost::asio::awaitable<T> body) {
  static_assert(!std::is_void_v<T>, "run_on gives the body's value");
  namespace net = boost::asio;
  auto cancel = std::make_shared<detail::RunOnCancel>();
  const auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) throw boost::system::system_error(net::error::operation_aborted);
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancel, strand](net::cancellation_type_t type) {
      net::post(strand, [cancel, type] {
        cancel->requested |= type;
        cancel->signal.emit(type);
      });
    });
  }
  // (A named awaitable: g++ 12 destroys a temporary of a co_await
  // expression twice.)
  auto on_target = detail::run_on_target<T>(cancel, std::move(body));
  co_return co_await net::co_spawn(strand, std::move(on_target),
                                   net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable));
}

}  // namespace corvane_core::task
