/*
 * Wraps a standard thread as a host_platform::Thread whose destruction waits for the thread to
 * finish. A failed spawn returns its error and creates no wrapper.
 */
#include "corvane_host_core/io/spawned_thread.h"

#include <thread>
#include <utility>

namespace corvane_host_core::spawned_thread {

namespace {

class JoinedThread final : public host_platform::Thread {
 public:
  explicit JoinedThread(std::thread thread) : thread_(std::move(thread)) {}
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() override {
    // Destroying a std::thread that is still joinable ends the process, so this blocks until the
    // body returns; the body must therefore not destroy its own wrapper.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<host_platform::Thread>, std::string> spawn(std::string name,
                                                                         std::function<void()> body,
                                                                         corvane_core::thread::PanicLine panic) {
  auto thread = corvane_core::thread::spawn(std::move(name), std::move(body), panic);
  if (!thread) return std::unexpected(thread.error());
  return std::make_unique<JoinedThread>(std::move(*thread));
}

// An empty std::thread is not joinable, so destroying this one returns at once.
std::unique_ptr<host_platform::Thread> never_started() { return std::make_unique<JoinedThread>(std::thread()); }

}  // namespace corvane_host_core::spawned_thread
