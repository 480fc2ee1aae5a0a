/*
 * Collects written bytes into batches and passes them to a Write callback, on a worker thread if
 * one could be started and otherwise on the caller. Jobs share State through a shared_ptr, and its
 * byte count limits what may wait in the queue. batch_ and written_ are used without a lock, so
 * one thread at a time may call write, flush, finalize or drop.
 */
#include "corvane_core/write_behind.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace corvane_core::write_behind {

using Bytes = std::vector<std::uint8_t>;

struct WriteBehind::State {
  Write write;
  hash::Sha256Hasher hasher;  // fed by the jobs, in order
  std::atomic<bool> failed{false};
  std::atomic<bool> dropped{false};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queued = 0;  // bytes of the jobs not yet ended
  // Buffers of ended jobs, kept for the next batches: fresh ones would
  // fault their pages in every time.
  std::vector<Bytes> spare;

  Bytes take_buffer() {
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        Bytes b = std::move(spare.back());
        spare.pop_back();
        return b;
      }
    }
    Bytes b;
    b.reserve(BATCH);
    return b;
  }
  void give_back(Bytes&& b) {
    b.clear();
    std::lock_guard lock(mu);
    if (spare.size() < MAX_QUEUED / BATCH + 2) spare.push_back(std::move(b));
  }
  void write_batch(const Bytes& data) {
    // After a drop or a failure, jobs still queued come through here without writing, yet they go
    // on to release their bytes and wake any waiter.
    if (dropped.load() || failed.load()) return;
    bool ok = false;
    try {
      ok = write(data);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      failed.store(true);
      return;
    }
    hasher.update(data);
  }
};

WriteBehind::WriteBehind(Write write, std::string thread_name) : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  if (!thread_name.empty()) {
    try {
      worker_ = std::make_unique<worker::SerialWorker>(std::move(thread_name));
    } catch (const std::system_error&) {
      // No thread: the writes are made on the caller.
    }
  }
}

WriteBehind::~WriteBehind() { worker_.reset(); }

void WriteBehind::flush() {
  if (batch_.empty()) return;
  auto& st = *state_;
  const std::size_t bytes = batch_.size();
  if (!worker_) {
    st.write_batch(batch_);
    batch_.clear();
    return;
  }
  {
    std::unique_lock lock(st.mu);
    // A batch larger than MAX_QUEUED is let in once the queue is empty; without that case it would
    // wait forever.
    st.cv.wait(lock, [&] { return st.queued == 0 || st.queued + bytes <= MAX_QUEUED; });
    st.queued += bytes;
  }
  // The job holds its own reference to State, and the shared data pointer keeps it copyable, so it
  // can still be run here if post refuses it.
  auto job = [state = state_, data = std::make_shared<Bytes>(std::exchange(batch_, {})), bytes] {
    state->write_batch(*data);
    state->give_back(std::move(*data));
    {
      std::lock_guard lock(state->mu);
      state->queued -= bytes;
    }
    state->cv.notify_all();
  };
  if (!worker_->post(job)) job();
}

bool WriteBehind::write(std::span<const std::uint8_t> bytes) {
  if (state_->failed.load()) return false;
  // flush moves the buffer into the job, and zero capacity is the sign that a new one is needed.
  if (batch_.capacity() == 0) batch_ = state_->take_buffer();
  batch_.insert(batch_.end(), bytes.begin(), bytes.end());
  written_ += bytes.size();
  if (!worker_ || batch_.size() >= BATCH) flush();
  // A true result means no failure has been seen so far; an error in a queued batch shows up in a
  // later call.
  return !state_->failed.load();
}

WriteBehind::Outcome WriteBehind::finalize() {
  flush();
  auto& st = *state_;
  {
    std::unique_lock lock(st.mu);
    // Jobs update the hasher without holding mu, so it may be read only once none are left.
    st.cv.wait(lock, [&] { return st.queued == 0; });
  }
  Outcome out{st.hasher.finalize(), !st.failed.load() && !st.dropped.load() && hashed_ == written_};
  hashed_ = written_ = 0;
  return out;
}

void WriteBehind::drop() {
  batch_.clear();
  state_->dropped.store(true);
}

}  // namespace corvane_core::write_behind
