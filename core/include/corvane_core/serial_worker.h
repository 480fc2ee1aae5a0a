// A serial worker: one named thread that runs closures one at a time, in
// the order they were posted, each when it is due. Platform backends use it
// where a system library wants its calls on one thread of their own (the
// X11 capture's grab loop).
//
//   SerialWorker worker("cv-capture");
//   worker.post([] { ... });                       // runs soon, after what is queued
//   worker.post_after(16ms, [] { ... });           // runs once 16 ms have passed
//
// Closures due at the same instant run in the order they were posted. An
// exception that escapes a closure is a panic: it is logged as ERROR
// "[PANIC] worker closure panicked" with the fields `worker` and `error`,
// and the worker goes on with the next closure. stop() (and the destructor)
// lets the closure under way finish, drops those not yet started and joins
// the thread; posting afterwards is refused. Posting from inside a closure
// is allowed; stop() from inside one is not (it would join itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace corvane_core::worker {

class SerialWorker {
 public:
  using Closure = std::function<void()>;

  // Starts the thread, named `name` (a failed rename is no failure).
  explicit SerialWorker(std::string name);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `closure` to run as soon as the closures before it ran. False
  // once the worker stopped.
  bool post(Closure closure);
  // Queues `closure` to run once `delay` has passed (by the monotonic
  // clock). False once the worker stopped.
  bool post_after(std::chrono::nanoseconds delay, Closure closure);
  // Runs nothing more, drops what is queued and joins the thread; idempotent.
  void stop();
  // True on the worker's own thread.
  bool on_worker_thread() const noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due instant, then by posting order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Closure> queue_;
  std::uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane_core::worker
