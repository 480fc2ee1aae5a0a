/*
 * Owns a PulseAudio context with its event loop thread and offers blocking waits on it. open
 * connects and waits until the context is ready or has failed; after that, callers hold a Lock,
 * start streams or operations and wait through wait_stream_ready or wait_operation, both built on
 * wait_until. Callbacks signal the loop, which wakes a waiter to test its condition again. The
 * destructor disconnects under the Lock, then stops the thread before it frees the context and the
 * loop.
 */
#include "corvane_platform_linux/pulse.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "corvane_core/clock.h"

namespace corvane_platform_linux::pulse {

namespace pulse_connection {
namespace {

void on_context_state(pa_context* /*c*/, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct Deadline {
  pa_threaded_mainloop* loop;
  bool expired = false;
};

void on_deadline(pa_mainloop_api* /*api*/, pa_time_event* /*e*/, const struct timeval* /*tv*/, void* userdata) {
  auto* d = static_cast<Deadline*>(userdata);
  d->expired = true;
  pa_threaded_mainloop_signal(d->loop, 0);
}

}  // namespace
}  // namespace pulse_connection

std::string failure(std::string_view call, int error) {
  return std::string(call) + " failed: " + pa_strerror(error);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& client_name,
                                                                         const std::optional<std::string>& server,
                                                                         std::chrono::milliseconds timeout) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return std::unexpected(std::string("pa_threaded_mainloop_new returned NULL"));
  pa_threaded_mainloop_set_name(c->loop_, "cv-pulse");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str());
  if (c->context_ == nullptr) return std::unexpected(std::string("pa_context_new returned NULL"));
  // Set before the connect, so no state change goes by without a signal. No lock is needed yet, as
  // the loop thread is not running.
  pa_context_set_state_callback(c->context_, pulse_connection::on_context_state, c->loop_);
  // Never start a server: with none running there is nothing to capture or
  // play to, and the caller reports that.
  if (pa_context_connect(c->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(failure("pa_context_connect", pa_context_errno(c->context_)));
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return std::unexpected(std::string("pa_threaded_mainloop_start failed"));
  }
  c->started_ = true;
  // Declared after c, so a failed return unlocks before c's destructor runs; stopping the loop
  // with the lock held would deadlock.
  Lock lock(*c);
  const auto deadline = Clock::now() + timeout;
  const bool settled = c->wait_until(
      [&] {
        const auto state = pa_context_get_state(c->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  const auto state = pa_context_get_state(c->context_);
  if (state == PA_CONTEXT_READY) return c;
  if (!settled && PA_CONTEXT_IS_GOOD(state)) {
    return std::unexpected("pa_context_connect timed out after " + corvane_core::clock::duration_text(timeout));
  }
  return std::unexpected(failure("pa_context_connect", pa_context_errno(c->context_)));
}

Connection::~Connection() {
  if (started_) {
    {
      Lock lock(*this);
      pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_stop(loop_);
  } else if (context_ != nullptr) {
    pa_context_disconnect(context_);
  }
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

// PulseAudio objects may be used only under the loop's lock or on its thread; last_error,
// last_errno and ready take no lock themselves, so the caller holds it.
std::string Connection::last_error() const { return pa_strerror(pa_context_errno(context_)); }
int Connection::last_errno() const { return pa_context_errno(context_); }

Connection::Lock::Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
Connection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

bool Connection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

void Connection::signal() const { pa_threaded_mainloop_signal(loop_, 0); }

// Call with the Lock held: pa_threaded_mainloop_wait gives it up while it sleeps and takes it
// again before returning. A condition that already holds wins even when the deadline has passed.
bool Connection::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  if (done()) return true;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  pulse_connection::Deadline timer_state{loop_};
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  // With 250 ms left, usec is 250000 and the timer fires that far from now. Without it a silent
  // server would leave the wait asleep past the deadline.
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
                                               pulse_connection::on_deadline, &timer_state);
  // Every callback that changes what `done` reads signals the loop, and so
  // do the context's state changes and the timer.
  while (!done()) {
    const auto state = pa_context_get_state(context_);
    // A lost context ends the wait early, since nothing more will arrive. UNCONNECTED does not
    // count as good to PulseAudio, so it is let through by name.
    if (state != PA_CONTEXT_UNCONNECTED && !PA_CONTEXT_IS_GOOD(state)) break;
    if (timer_state.expired || Clock::now() >= deadline) break;
    pa_threaded_mainloop_wait(loop_);
  }
  // Freed before timer_state goes out of scope, since on_deadline writes to it.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

// timeout only fills in the message; deadline is what ends the wait.
std::expected<void, std::string> Connection::wait_stream_ready(pa_stream* stream, std::string_view call,
                                                                Clock::time_point deadline,
                                                                std::chrono::milliseconds timeout) {
  const bool settled = wait_until(
      [stream] {
        const auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      deadline);
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) return {};
  if (!settled && PA_STREAM_IS_GOOD(state) && ready()) {
    return std::unexpected(std::string(call) + " timed out after " + corvane_core::clock::duration_text(timeout));
  }
  return std::unexpected(failure(call, pa_context_errno(context_)));
}

void Connection::release(pa_stream*& stream) {
  if (stream == nullptr) return;
  Lock lock(*this);
  // Cleared first, so the disconnect cannot call back into an owner that is going away.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

bool Connection::wait_operation(pa_operation* op, Clock::time_point deadline) {
  if (op == nullptr) return false;
  // True means the operation left RUNNING, which covers cancelled as well as done.
  const bool finished = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
  // Past the deadline its callback must not run, as the data it writes to may be gone by then.
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  return finished;
}

}  // namespace corvane_platform_linux::pulse
