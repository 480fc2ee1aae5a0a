// The main-loop bridge against a real GLib main loop, run on a thread of the
// test's own (the loop's thread is the main thread while it runs).
#include "corvane_platform_linux/main_loop.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace main_loop_test {
namespace {

namespace ml = corvane_platform_linux::main_loop;
using namespace std::chrono_literals;

// The default main context's loop on a thread of its own, quit and joined
// at the end of the test.
class LoopThread {
 public:
  LoopThread() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(1ms);
    // Running is set before the context is acquired: wait for a first turn.
    EXPECT_TRUE(ml::on_main(5000ms, [] {}));
  }
  ~LoopThread() {
    ml::post_to_main([l = loop_] { g_main_loop_quit(l); });
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(MainLoopBridge, TheLoopsThreadIsTheMainThreadAndWorkThereRunsInline) {
  LoopThread loop;
  EXPECT_FALSE(ml::is_main_thread());
  auto inside = ml::on_main(2000ms, [] {
    // Called on the main thread itself, on_main runs at once (no wait on
    // the loop that is busy running this very closure).
    const auto nested = ml::on_main(1ms, [] { return std::string("inline"); });
    return std::make_pair(ml::is_main_thread(), nested.value_or("missed"));
  });
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->first);
  EXPECT_EQ(inside->second, "inline");
}

TEST(MainLoopBridge, PostedWorkRunsInOrderAndAPanicDoesNotStopTheLoop) {
  LoopThread loop;
  corvane_testkit::LogCapture logs;
  std::vector<int> order;
  ml::post_to_main([&] { order.push_back(1); });
  ml::post_to_main([] { throw std::runtime_error("boom"); });
  ml::post_to_main([&] { order.push_back(2); });
  ASSERT_TRUE(ml::on_main(2000ms, [&] { order.push_back(3); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(logs.with_message("panic").size(), 1u) << logs.dump();
  EXPECT_EQ(*logs.with_message("panic")[0].field("error"), "boom");
}

// A main thread blocked for 400 ms: a 250 ms on_main gives up with nothing,
// and its work still runs once the loop is free.
TEST(MainLoopBridge, ABlockedLoopCostsABoundedWaitAndTheWorkRunsLate) {
  LoopThread loop;
  std::atomic<bool> ran{false};
  ml::post_to_main([] { std::this_thread::sleep_for(400ms); });
  const auto start = std::chrono::steady_clock::now();
  const auto got = ml::on_main(250ms, [&] {
    ran = true;
    return 7;
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got);
  EXPECT_GE(waited, 250ms);
  ASSERT_TRUE(ml::on_main(5000ms, [] {}));
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace main_loop_test
