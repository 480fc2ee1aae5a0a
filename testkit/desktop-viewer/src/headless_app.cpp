/*
 * Runs posted closures one at a time on a thread that plays the main thread. post() sends a
 * closure to queue_, to held_ while holding, or once to a thread of its own, and loop() takes from
 * queue_ in order. One mutex guards the queues and flags, but closures run outside it, so they can
 * post again.
 */
#include "corvane_testkit/headless_app.h"

#include <future>

namespace corvane_testkit {

// thread_ is declared after the mutex, queues and flags, so loop() finds them constructed.
HeadlessMainThread::HeadlessMainThread() : thread_([this] { loop(); }) {}

// Work already in queue_ still runs before the join, because loop() returns only on an empty
// queue; held posts are destroyed unrun.
HeadlessMainThread::~HeadlessMainThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto& t : off_main_threads_) t.join();
}

bool HeadlessMainThread::is_current() { return std::this_thread::get_id() == thread_.get_id(); }

void HeadlessMainThread::post(Work work) {
  bool off_main = false;
  {
    std::lock_guard lock(mu_);
    ++posts_;
    // This comes before the holding check, so the one-shot request wins even while posts are held.
    if (off_main_next_) {
      off_main_next_ = false;
      off_main = true;
    } else if (holding_) {
      held_.push_back(std::move(work));
      return;
    } else {
      queue_.push_back(std::move(work));
    }
  }
  if (off_main) {
    std::lock_guard lock(mu_);
    off_main_threads_.emplace_back(std::move(work));
    return;
  }
  cv_.notify_all();
}

void HeadlessMainThread::set_holding(bool holding) {
  {
    std::lock_guard lock(mu_);
    holding_ = holding;
    if (!holding) {
      while (!held_.empty()) {
        queue_.push_back(std::move(held_.front()));
        held_.pop_front();
      }
    }
  }
  cv_.notify_all();
}

std::size_t HeadlessMainThread::run_held() {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = held_.size();
    while (!held_.empty()) {
      queue_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }
  cv_.notify_all();
  drain();
  return n;
}

std::size_t HeadlessMainThread::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void HeadlessMainThread::run_next_off_main() {
  std::lock_guard lock(mu_);
  off_main_next_ = true;
}

std::size_t HeadlessMainThread::posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

void HeadlessMainThread::drain() {
  // Waiting here on the main thread itself would block the loop that has to run the marker.
  if (is_current()) return;
  std::promise<void> done;
  auto fut = done.get_future();
  {
    std::lock_guard lock(mu_);
    // The marker goes straight into queue_, so it is neither held nor counted in posts_.
    queue_.push_back([&done] { done.set_value(); });
  }
  cv_.notify_all();
  fut.wait();
}

void HeadlessMainThread::loop() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

std::shared_ptr<corvane_desktop::app::App> headless_app(std::shared_ptr<HeadlessMainThread> main,
                                                        std::filesystem::path app_data_dir) {
  auto app = std::make_shared<corvane_desktop::app::App>(std::move(main), std::move(app_data_dir));
  corvane_desktop::app::set_current(app);
  return app;
}

}  // namespace corvane_testkit
