// The one way a coroutine of the program starts as a task of its own.
//
//   task::spawn(strand, kTarget, "relay reader", reader(),
//               [self](const task::End& end) -> net::awaitable<void> { ... the closed notice ... });
//
// An exception that escapes the body is a panic: it is written to the log as
// ERROR "[PANIC] task panicked" with fields `task` and `error`, and never
// ends the program or vanishes without a line. A body that ends through
// cancellation (operation_aborted) is no panic and writes nothing. Whatever
// the body's end, `on_end` runs once afterwards on the same executor: that
// is where a task delivers its closed notice, so a transport that panics
// still tells its owner it is gone. An exception from `on_end` is logged
// the same way.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace corvane_core::task {

// How a task's body ended.
struct End {
  enum class Kind : std::uint8_t { Returned, Cancelled, Panicked };
  Kind kind = Kind::Returned;
  std::string error;  // for Panicked: what the exception said

  bool panicked() const noexcept { return kind == Kind::Panicked; }
};

using OnEnd = std::function<boost::asio::awaitable<void>(const End&)>;

// The text of an exception ("unknown exception" when it is not a
// std::exception).
std::string describe(const std::exception_ptr& error);

// Sorts an exception that escaped a body: Cancelled for operation_aborted,
// else Panicked, which is logged under `target` with the task's name.
End end_of(std::string_view target, std::string_view task, const std::exception_ptr& error);

// Starts `body` on `executor` (a strand keeps the task on one thread at a
// time). With a slot, emitting its signal cancels the body. The task's
// coroutine keeps its cancellation state in memory the signal owns and
// touches it up to its very last step, after the end handler has returned:
// `signal_owner`, whatever holds the signal, is kept until that step (null
// when the signal outlives the task anyway).
void spawn(const boost::asio::any_io_executor& executor, std::string_view target, std::string name,
           boost::asio::awaitable<void> body, OnEnd on_end = {});
void spawn(const boost::asio::any_io_executor& executor, std::string_view target, std::string name,
           boost::asio::awaitable<void> body, OnEnd on_end, boost::asio::cancellation_slot slot,
           std::shared_ptr<const void> signal_owner);

}  // namespace corvane_core::task
