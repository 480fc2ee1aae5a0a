// A main thread without a toolkit, for the desktop commands' tests: a thread
// of its own runs what is posted, in order. It can be told to hold the
// posts (run them later with run_held) or to run the next one on another
// thread, which then is not the main thread, as a closure that finds
// itself off the main thread would.
//
//   auto main = std::make_shared<HeadlessMainThread>();
//   auto app = headless_app(main, temp.path() / "app-data");   // installed as current()
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane_desktop/app.h"
#include "corvane_platform_linux/main_loop.h"

namespace corvane_testkit {

class HeadlessMainThread final : public corvane_platform_linux::main_loop::MainThread {
 public:
  using Work = std::move_only_function<void()>;

  HeadlessMainThread();
  ~HeadlessMainThread() override;

  bool is_current() override;
  void post(Work work) override;

  // While held, posts wait until run_held() or until holding ends.
  void set_holding(bool holding);
  std::size_t run_held();
  std::size_t held() const;

  // The next post runs on a short-lived thread of its own instead.
  void run_next_off_main();

  // Posts so far.
  std::size_t posts() const;

  // Waits until everything posted before the call has run.
  void drain();

  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  std::deque<Work> held_;
  bool holding_ = false;
  bool off_main_next_ = false;
  bool stop_ = false;
  std::size_t posts_ = 0;
  std::thread thread_;
  std::vector<std::thread> off_main_threads_;
};

// An App over `main` with `app_data_dir`, installed as app::current().
std::shared_ptr<corvane_desktop::app::App> headless_app(std::shared_ptr<HeadlessMainThread> main,
                                                        std::filesystem::path app_data_dir);

}  // namespace corvane_testkit
