/*
 * Runs closures one at a time on a named thread, in order of due time. post_after() queues under
 * mu_ and wakes run(), which sleeps until the front entry is due and calls it with the lock
 * released. stop() drops whatever is still queued and joins. The cancellable workers add a shared
 * flag per job, which stop() raises so that a running job can notice it and end.
 */
#include "corvane_core/serial_worker.h"

#include <exception>
#include <system_error>

#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread.h"

namespace corvane_core::worker {

namespace {
constexpr std::string_view kTarget = "corvane_core::worker";
}  // namespace

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {
  // Spawned in the body, when all members are initialised, because run() uses the mutex and queue
  // at once.
  auto thread = thread::spawn(name_, [this] { run(); });
  if (!thread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), thread.error());
  thread_ = std::move(*thread);
}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::post(Closure closure) { return post_after(std::chrono::nanoseconds::zero(), std::move(closure)); }

bool SerialWorker::post_after(std::chrono::nanoseconds delay, Closure closure) {
  const auto due = Clock::now() + (delay.count() > 0 ? delay : std::chrono::nanoseconds::zero());
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // The sequence number breaks ties: (t, 4) runs before (t, 5), so equal due times keep their
    // posting order.
    queue_.emplace(std::make_pair(due, next_seq_++), std::move(closure));
  }
  cv_.notify_one();
  return true;
}

void SerialWorker::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_one();
  // Must not run on the worker thread, which cannot join itself. A later call finds nothing to
  // join.
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::on_worker_thread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

void SerialWorker::run() {
  std::unique_lock lock(mu_);
  // After a wait the loop starts over, since stop() or an earlier entry may have arrived
  // meanwhile.
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first.first > Clock::now()) {
      cv_.wait_until(lock, first->first.first);
      continue;
    }
    // Moved out and erased before unlocking, because stop() may clear the queue while the closure
    // runs.
    Closure closure = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    try {
      if (closure) closure();
    } catch (...) {
      const std::string error = exception_text(std::current_exception());
      logging::error(kTarget, "[PANIC] worker closure panicked", {{"worker", name_}, {"error", error}});
      logging::report_panic("worker " + name_ + " closure panicked: " + error);
    }
    closure = nullptr;  // what it captured goes before the next one runs
    lock.lock();
  }
}

CancellableWorker::Flag CancellableWorker::post(Job job) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    // Drops the flags of finished jobs that no caller holds, so the list does not grow with each
    // post.
    std::erase_if(flags_, [](const std::weak_ptr<std::atomic<bool>>& f) { return f.expired(); });
    flags_.push_back(flag);
  }
  if (!worker_.post([flag, job = std::move(job)] { job(*flag); })) return nullptr;
  return flag;
}

void CancellableWorker::stop() {
  {
    // The flags go up before the join below, which waits for the running job.
    std::lock_guard lock(mu_);
    for (const auto& weak : flags_) {
      if (auto f = weak.lock()) f->store(true);
    }
  }
  worker_.stop();
}

LazyCancellableWorker::Flag LazyCancellableWorker::post(Job job) {
  try {
    // If the thread cannot start, worker_ stays empty and the next post tries again.
    if (!worker_) worker_ = std::make_unique<CancellableWorker>(name_);
    return worker_->post(std::move(job));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace corvane_core::worker
