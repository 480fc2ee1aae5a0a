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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_core/executor.h"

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

// A serial worker for long jobs that poll a cancel flag (hashing a large
// file). Each job gets a flag of its own, also returned to the poster, who
// raises it to cancel that job; stop() and the destructor raise every flag
// handed out first, so the job under way ends at its next check, and then
// join the thread. Nothing the worker runs outlives its owner.
class CancellableWorker {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  using Job = std::function<void(const std::atomic<bool>& cancel)>;

  // Starts the thread, named `name`; throws std::system_error when no thread
  // can be started.
  explicit CancellableWorker(std::string name) : worker_(std::move(name)) {}
  ~CancellableWorker() { stop(); }
  CancellableWorker(const CancellableWorker&) = delete;
  CancellableWorker& operator=(const CancellableWorker&) = delete;

  // Queues `job`; its cancel flag, or nothing once the worker stopped.
  Flag post(Job job);
  // Cancels every job, drops those not started and joins; idempotent.
  void stop();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags_;
  SerialWorker worker_;
};

// A CancellableWorker named `name`, started with the first job posted; a
// job finds no thread (a null flag) when none can be started. The worker
// cancels and joins its jobs when it goes.
class LazyCancellableWorker final : public executor::CancellableExecutor {
 public:
  explicit LazyCancellableWorker(std::string name) : name_(std::move(name)) {}
  Flag post(Job job) override;

 private:
  std::string name_;
  std::unique_ptr<CancellableWorker> worker_;
};

}  // namespace corvane_core::worker
