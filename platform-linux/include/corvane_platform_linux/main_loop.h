// The one way code on other threads reaches the main thread: the GTK main
// loop (GLib's default main context), where every window, clipboard and
// other toolkit call runs.
//
// on_main posts a closure to the main thread and waits for its reply at most
// `timeout`. The closure gets the reply's sending end and may answer at once
// or later, from a callback that runs on the main loop (an asynchronous
// clipboard request, say); it must never run a nested main loop. A reply
// that comes after the waiter gave up is dropped; the closure's other work
// still happens then, so a write lands late rather than never.
//
// The free functions at the end are the same bridge on the program's own
// main thread (glib_main_thread()): post_to_main queues a closure and
// returns, is_main_thread tells whether the caller runs the main loop, and
// on_main(timeout, work) runs a closure that answers with its return value.
// A Repeating runs a closure on the main loop at a fixed period.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "corvane_core/channel_sync.h"

namespace corvane_platform_linux::main_loop {

// The main thread as the bridge sees it: the GLib main loop in the program,
// a scripted stand-in in tests.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // True on the main thread itself.
  virtual bool is_current() = 0;
  // Queues `work` to run on the main thread (never inline).
  virtual void post(std::move_only_function<void()> work) = 0;
};

// The GLib default main context (whoever runs the GTK main loop).
std::shared_ptr<MainThread> glib_main_thread();

template <class R>
using Reply = corvane_core::channel::OneshotSender<R>;

// Runs `work` on the main thread and gives its reply, or nothing when the
// reply did not come within `timeout`. Called on the main thread itself,
// `work` runs inline and only a reply it gives at once counts.
template <class R>
std::optional<R> on_main(MainThread& main, std::chrono::milliseconds timeout,
                         std::move_only_function<void(Reply<R>)> work) {
  auto [tx, rx] = corvane_core::channel::oneshot<R>();
  if (main.is_current()) {
    work(std::move(tx));
    auto got = rx.try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  main.post([work = std::move(work), tx = std::move(tx)]() mutable { work(std::move(tx)); });
  auto got = rx.recv_timeout(timeout);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// True on the thread that runs the GLib default main context: the program's
// main thread, or the thread a test runs its loop on.
bool is_main_thread();

// Queues `work` on the main loop and returns at once; it runs after what is
// queued before it, never inline. An exception it throws is logged as a
// panic.
void post_to_main(std::move_only_function<void()> work);

// Runs `work` on the main thread and gives what it returned, or nothing when
// that did not come within `timeout`. On the main thread itself `work` runs
// inline, without a time-out. Work that starts after the caller gave up
// still runs to its end; only its result is dropped. A `work` returning
// void answers whether it finished in time.
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
std::optional<R> on_main(std::chrono::milliseconds timeout, F work) {
  return on_main<R>(*glib_main_thread(), timeout,
                    [work = std::move(work)](Reply<R> reply) mutable { reply.send(work()); });
}

// Runs `tick` on the GLib main loop every `period` (the first time one
// period after it is made) for as long as the object lives. Make and drop it
// on the main thread; dropping it removes the timer, so no tick runs after.
// An exception from `tick` is logged as a panic and the timer goes on.
class Repeating {
 public:
  Repeating(std::chrono::milliseconds period, std::function<void()> tick);
  ~Repeating();
  Repeating(const Repeating&) = delete;
  Repeating& operator=(const Repeating&) = delete;

 private:
  std::unique_ptr<std::function<void()>> tick_;
  unsigned source_ = 0;
};

template <class F>
  requires std::is_void_v<std::invoke_result_t<F&>>
bool on_main(std::chrono::milliseconds timeout, F work) {
  return on_main(timeout, [work = std::move(work)]() mutable {
           work();
           return true;
         }).has_value();
}

}  // namespace corvane_platform_linux::main_loop
