// The start of a notifier thread (power, display changes): a named thread
// that sets itself up, reports over a one-shot channel that it is armed (or
// why it cannot be) and then runs its loop. The spawner waits for the report
// with a time-out; when it gives up, the thread is left to end on its own:
// the body must then tear down without running its loop (its report finds
// nobody listening, and `give_up` has run).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread_name.h"

namespace corvane_host_linux::notifier_thread {

template <class Report>
using Armed = std::expected<Report, std::string>;
template <class Report>
using ArmedSender = corvane_core::channel::OneshotSender<Armed<Report>>;

// "timed out waiting on channel" or "channel is empty and sending half is
// closed".
inline std::string recv_error_text(corvane_core::channel::RecvError e) {
  return e == corvane_core::channel::RecvError::Timeout ? "timed out waiting on channel"
                                                        : "channel is empty and sending half is closed";
}

// Starts `body(sender)` on the thread `thread_name` and waits `arm_timeout`
// for its report. Errors: the body's own failure text; "<what> did not arm
// within <time>: <receive error>" (then `give_up` runs and the thread is
// detached); "spawning <what>-thread thread: <system error>" when the
// system refuses the thread, written with `what_thread` ("power-notifier").
// An exception escaping the body is logged as a panic under `log_target`.
template <class Report, class Body>
std::expected<std::pair<std::thread, Report>, std::string> spawn(std::string_view thread_name, std::string_view what,
                                                                 std::string_view what_thread,
                                                                 std::string_view log_target,
                                                                 std::chrono::milliseconds arm_timeout, Body body,
                                                                 const std::function<void()>& give_up) {
  auto [tx, rx] = corvane_core::channel::oneshot<Armed<Report>>();
  std::thread thread;
  try {
    thread = std::thread([name = std::string(thread_name), target = std::string(log_target), body = std::move(body),
                          tx = std::move(tx)]() mutable {
      corvane_core::thread_name::set_current(name);
      try {
        body(std::move(tx));
      } catch (...) {
        corvane_core::logging::error(target, "[PANIC] notifier thread panicked",
                                     {{"thread", name}, {"error", corvane_core::exception_text(std::current_exception())}});
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected("spawning " + std::string(what_thread) + " thread: " + e.code().message());
  }
  auto reply = rx.recv_timeout(arm_timeout);
  if (!reply) {
    give_up();
    thread.detach();
    return std::unexpected(std::string(what) + " did not arm within " +
                           corvane_core::clock::duration_text(arm_timeout) + ": " + recv_error_text(reply.error()));
  }
  if (!*reply) {
    thread.detach();
    return std::unexpected(std::move(reply->error()));
  }
  return std::pair(std::move(thread), std::move(**reply));
}

}  // namespace corvane_host_linux::notifier_thread
