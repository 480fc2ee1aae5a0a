// Where a long job that polls a cancel flag runs. The production executor
// is worker::LazyCancellableWorker (serial_worker.h): one named thread,
// joined when it goes. Tests hand InlineExecutor, which runs the job before
// post returns, so what would come from the thread is there at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace corvane_core::executor {

class CancellableExecutor {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  using Job = std::function<void(const std::atomic<bool>& cancel)>;

  virtual ~CancellableExecutor() = default;
  // Queues `job`; the flag that cancels it, or null when it cannot run.
  virtual Flag post(Job job) = 0;
};

class InlineExecutor final : public CancellableExecutor {
 public:
  Flag post(Job job) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    job(*flag);
    return flag;
  }
};

}  // namespace corvane_core::executor
