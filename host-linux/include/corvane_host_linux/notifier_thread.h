// The start of a notifier thread (power, display changes): a named thread
// that sets itself up, reports over a one-shot channel that it is armed (or
// why it cannot be) and then runs its loop. The spawner waits for the report
// with a time-out; when it gives up, the thread is left to end on its own:
// the body must then tear down without running its loop (its report of
// being armed is refused, and `give_up` has run).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread.h"

namespace corvane_host_linux::notifier_thread {

template <class Report>
using Armed = std::expected<Report, std::string>;

// Who settled the start: the thread that armed before the spawner stopped
// waiting, or the spawner that gave up first. Settled once, by whichever
// gets there first, so a report that comes as the wait ends is either taken
// or refused, never taken by the thread alone.
enum class Start : std::uint8_t { Pending, Armed, GaveUp };

// The thread's end of the report.
template <class Report>
class ArmedSender {
 public:
  ArmedSender(corvane_core::channel::OneshotSender<Armed<Report>> tx, std::shared_ptr<std::atomic<Start>> start)
      : tx_(std::move(tx)), start_(std::move(start)) {}

  // Reports the outcome. For an armed thread: false when the spawner has
  // given up (the thread must then tear down without running its loop);
  // true means the spawner takes the report.
  bool send(Armed<Report> report) {
    if (report) {
      Start pending = Start::Pending;
      if (!start_->compare_exchange_strong(pending, Start::Armed)) return false;
    }
    return tx_.send(std::move(report));
  }

 private:
  corvane_core::channel::OneshotSender<Armed<Report>> tx_;
  std::shared_ptr<std::atomic<Start>> start_;
};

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
  auto [oneshot_tx, rx] = corvane_core::channel::oneshot<Armed<Report>>();
  auto start = std::make_shared<std::atomic<Start>>(Start::Pending);
  ArmedSender<Report> tx(std::move(oneshot_tx), start);
  auto spawned = corvane_core::thread::spawn(
      std::string(thread_name), [body = std::move(body), tx = std::move(tx)]() mutable { body(std::move(tx)); },
      {log_target, "[PANIC] notifier thread panicked"});
  if (!spawned) return std::unexpected("spawning " + std::string(what_thread) + " thread: " + spawned.error());
  std::thread thread = std::move(*spawned);
  auto reply = rx.recv_timeout(arm_timeout);
  if (!reply && reply.error() == corvane_core::channel::RecvError::Timeout) {
    Start pending = Start::Pending;
    if (!start->compare_exchange_strong(pending, Start::GaveUp)) {
      // The thread armed as the wait ended: its report is on its way.
      if (auto late = rx.recv()) {
        reply = std::move(*late);
      } else {
        reply = std::unexpected(corvane_core::channel::RecvError::Disconnected);
      }
    }
  }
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
