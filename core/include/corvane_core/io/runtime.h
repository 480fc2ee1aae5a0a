// The program's one asynchronous runtime, and the task handle every owner of
// a long-lived coroutine keeps.
//
//   auto& rt = runtime::shared();                   // started at first use
//   auto loop = runtime::spawn(rt.executor(), kTarget, "host loop", run_loop());
//   auto bytes = co_await runtime::spawn_blocking([] { return read_facts(); });
//   auto end = co_await loop.join();                // value, cancelled or failed(text)
//
// A Runtime is an io_context run by a pool of worker threads plus a separate
// pool for blocking work (a send that may stall, a child process, a daemon
// that may not answer). shared() is the process-wide one; tests and test
// programs may build their own.
//
// spawn() starts a coroutine as a task (corvane_core::task: an escaping
// exception is logged as "[PANIC] task panicked") and hands back a
// TaskHandle that owns it: dropping the handle, or abort(), cancels the task
// (terminal cancellation of whatever it awaits), and join() gives how it
// ended. The handle never waits for the task in its destructor; a task must
// not refer to what its owner frees after dropping the handle (keep shared
// state in shared_ptrs).
//
// spawn_blocking() runs a plain function on the blocking pool and resumes
// the caller with its result (or rethrows what it threw). Cancelling the
// waiting coroutine does not stop the function: the waiter goes on at once
// and the function's result is dropped when it ends, so a bounded wait (a
// timer raced against the call) really is bounded.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/io/task.h"

namespace corvane_core::runtime {

namespace net = boost::asio;

inline constexpr std::string_view LOG_TARGET = "corvane_core::runtime";

class Runtime {
 public:
  // `workers` threads run the io_context (at least 1); `blocking_threads`
  // serve spawn_blocking (at least 1).
  Runtime(unsigned workers, unsigned blocking_threads);
  // Stops both pools and joins their threads. Tasks still running are
  // abandoned with their frames (their handles report nothing more).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  net::any_io_executor executor() { return io_.get_executor(); }
  net::io_context& context() { return io_; }
  net::any_io_executor blocking_executor() { return blocking_.get_executor(); }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  net::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, created at first use: max(2, hardware threads)
// workers named "corvane-rt" and 16 blocking threads named "corvane-block".
// It lives until the process exits.
Runtime& shared();

// How a task ended.
template <class T>
struct TaskEnd {
  enum class Kind : std::uint8_t { Returned, Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::optional<T> value;  // Returned
  std::string error;       // Failed: what the escaped exception said

  bool returned() const noexcept { return kind == Kind::Returned; }
  bool cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool failed() const noexcept { return kind == Kind::Failed; }
};

// The value type of a task whose body returns nothing.
using Unit = std::monostate;

namespace detail {

template <class T>
struct TaskState {
  // The task runs on a strand of its own over the given executor, so the
  // cancellation signal is only ever touched on one thread at a time.
  explicit TaskState(const net::any_io_executor& ex) : executor(net::make_strand(ex)) {
    auto [tx, rx] = channel::oneshot<TaskEnd<T>>();
    end_tx = std::move(tx);
    end_rx = std::move(rx);
  }
  net::any_io_executor executor;
  net::cancellation_signal signal;  // touched only on the strand
  std::optional<T> value;
  channel::OneshotSender<TaskEnd<T>> end_tx;
  channel::OneshotReceiver<TaskEnd<T>> end_rx;
  std::mutex mu;
  std::optional<TaskEnd<T>> end;  // once known, for finished()
};

template <class T>
net::awaitable<void> run_body(std::shared_ptr<TaskState<T>> state, net::awaitable<T> body) {
  state->value.emplace(co_await std::move(body));
}

inline net::awaitable<void> run_body(std::shared_ptr<TaskState<Unit>> state, net::awaitable<void> body) {
  co_await std::move(body);
  state->value.emplace();
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { abort(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Asks the task to stop: what it awaits now (or next) ends with
  // operation_aborted. Safe from any thread, also after the task ended.
  void abort() {
    if (!state_) return;
    net::dispatch(state_->executor, [state = state_] { state->signal.emit(net::cancellation_type::terminal); });
  }

  // True once the task's end is known.
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->end.has_value();
  }

  // Waits for the end (a coroutine). Once per handle; a second join, or a
  // join of an empty handle, answers Cancelled at once.
  net::awaitable<TaskEnd<T>> join() {
    auto state = state_;
    if (!state) co_return TaskEnd<T>{};
    auto end = co_await state->end_rx.async_recv();
    if (!end) co_return TaskEnd<T>{};
    co_return std::move(*end);
  }

  // The same for plain threads, waiting at most `timeout`; nothing when
  // the task has not ended by then (it keeps running).
  template <class Rep, class Period>
  std::optional<TaskEnd<T>> join_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return TaskEnd<T>{};
    auto end = state_->end_rx.recv_timeout(timeout);
    if (!end) {
      if (end.error() == channel::RecvError::Timeout) return std::nullopt;
      return TaskEnd<T>{};
    }
    return std::move(*end);
  }

  // Made by spawn().
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class A>
struct AwaitableValue;
template <class T>
struct AwaitableValue<net::awaitable<T>> {
  using type = T;
};

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Starts `body` (a net::awaitable<T>) on a strand of its own over
// `executor` and returns its handle.
template <class Body>
auto spawn(const net::any_io_executor& executor, std::string_view target, std::string name, Body body) {
  using T = TaskValue<typename AwaitableValue<Body>::type>;
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  auto on_end = [state](const task::End& end) -> net::awaitable<void> {
    TaskEnd<T> out;
    if (end.kind == task::End::Kind::Returned && state->value) {
      out.kind = TaskEnd<T>::Kind::Returned;
      out.value = std::move(state->value);
    } else if (end.kind == task::End::Kind::Panicked) {
      out.kind = TaskEnd<T>::Kind::Failed;
      out.error = end.error;
    }
    {
      std::lock_guard lock(state->mu);
      state->end = TaskEnd<T>{out.kind, std::nullopt, out.error};
    }
    (void)state->end_tx.send(std::move(out));
    co_return;
  };
  // The slot is bound on the strand before the body can run there.
  net::dispatch(state->executor, [state, target = std::string(target), name = std::move(name),
                           body = std::move(body), on_end = std::move(on_end)]() mutable {
    task::spawn(state->executor, target, std::move(name), detail::run_body(state, std::move(body)), std::move(on_end),
                state->signal.slot(), state);
  });
  return TaskHandle<T>(std::move(state));
}

// Runs `work` on `pool` and resumes the caller with its result on the
// caller's executor; an exception from `work` is rethrown to the caller.
// Cancelling the caller ends its wait with operation_aborted at once. (The
// executor is taken by value: the coroutine starts only when awaited.)
template <class F>
net::awaitable<TaskValue<std::invoke_result_t<F&>>> spawn_blocking(net::any_io_executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  using V = TaskValue<R>;
  using Outcome = std::variant<V, std::exception_ptr>;
  auto [tx, rx] = channel::oneshot<Outcome>();
  net::post(pool, [work = std::move(work), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        (void)tx.send(Outcome(std::in_place_index<0>));
      } else {
        (void)tx.send(Outcome(std::in_place_index<0>, work()));
      }
    } catch (...) {
      (void)tx.send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  auto got = co_await rx.async_recv();
  if (!got) throw std::runtime_error("blocking work ended without a result");
  if (got->index() == 1) std::rethrow_exception(std::get<1>(*got));
  co_return std::move(std::get<0>(*got));
}

// On the shared runtime's blocking pool.
template <class F>
net::awaitable<TaskValue<std::invoke_result_t<F&>>> spawn_blocking(F work) {
  return spawn_blocking(shared().blocking_executor(), std::move(work));
}

}  // namespace corvane_core::runtime
