#include "corvane_core/io/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"

namespace corvane_core::task {

namespace net = boost::asio;
namespace logging = corvane_core::logging;

namespace {

// Runs the body, then the end handler; nothing escapes it.
net::awaitable<void> guarded(std::string target, std::string name, net::awaitable<void> body, OnEnd on_end) {
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  const End end = error ? end_of(target, name, error) : End{};
  if (!on_end) co_return;
  std::exception_ptr late;
  try {
    // A cancelled body leaves the cancellation state set; the end handler
    // runs with a fresh one so that its own waits are not cut short.
    co_await net::this_coro::reset_cancellation_state();
    co_await on_end(end);
  } catch (...) {
    late = std::current_exception();
  }
  if (late) (void)end_of(target, name, late);
}

}  // namespace

std::string describe(const std::exception_ptr& error) { return exception_text(error); }

End end_of(std::string_view target, std::string_view task, const std::exception_ptr& error) {
  if (!error) return End{};
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == net::error::operation_aborted) return End{End::Kind::Cancelled, {}};
  } catch (...) {
  }
  End end{End::Kind::Panicked, describe(error)};
  logging::error(target, "[PANIC] task panicked", {{"task", task}, {"error", end.error}});
  logging::report_panic("task " + std::string(task) + " panicked: " + end.error);
  return end;
}

void spawn(const net::any_io_executor& executor, std::string_view target, std::string name, net::awaitable<void> body,
           OnEnd on_end) {
  net::co_spawn(executor, guarded(std::string(target), std::move(name), std::move(body), std::move(on_end)),
                [](const std::exception_ptr&) {});
}

void spawn(const net::any_io_executor& executor, std::string_view target, std::string name, net::awaitable<void> body,
           OnEnd on_end, net::cancellation_slot slot, std::shared_ptr<const void> signal_owner) {
  // The completion handler is the coroutine's last step: it runs after the
  // resumption that clears the coroutine's cancellation slot, and the owner
  // goes with it.
  net::co_spawn(executor, guarded(std::string(target), std::move(name), std::move(body), std::move(on_end)),
                net::bind_cancellation_slot(slot, [owner = std::move(signal_owner)](const std::exception_ptr&) {}));
}

}  // namespace corvane_core::task
