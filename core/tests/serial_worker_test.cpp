// The serial worker: order, due times, panics, and what stop() drops.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <stdexcept>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/serial_worker.h"
#include "corvane_testkit/log_capture.h"

namespace serial_worker_test {
namespace {

using corvane_core::worker::SerialWorker;
using namespace std::chrono_literals;

// Four closures go straight into the queue and one is delayed, and the channel records the order
// in which they ran. Each closure holds its own copy of tx, so sending needs no shared state
// beyond the channel.
TEST(SerialWorker, RunsInPostingOrderOnItsThreadAndHonoursDelays) {
  SerialWorker worker("cv-test-worker");
  auto [tx, rx] = corvane_core::channel::unbounded<int>();
  std::atomic<bool> on_thread{true};
  // Posted first but due later: runs after the immediate ones.
  ASSERT_TRUE(worker.post_after(30ms, [&, tx = tx]() mutable { tx.send(4); }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(worker.post([&, i, tx = tx]() mutable {
      if (!worker.on_worker_thread()) on_thread = false;
      tx.send(i);
    }));
  }
  // A closure may post the next one.
  ASSERT_TRUE(worker.post([&, tx = tx]() mutable {
    // Posted from the worker thread while it runs a closure, so 5 queues behind 1, 2 and 3 but
    // still comes before the delayed 4, giving 1, 2, 3, 5, 4.
    worker.post([tx]() mutable { tx.send(5); });
  }));
  std::vector<int> got;
  for (int k = 0; k < 5; ++k) {
    auto v = rx.recv_timeout(5s);
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 5, 4}));
  EXPECT_TRUE(on_thread);
  EXPECT_FALSE(worker.on_worker_thread());
}

TEST(SerialWorker, PanicIsLoggedAndTheWorkerGoesOn) {
  corvane_testkit::LogCapture logs;
  SerialWorker worker("cv-test-worker");
  std::promise<void> done;
  worker.post([] { throw std::runtime_error("boom"); });
  worker.post([&] { done.set_value(); });
  // The second closure can set the promise only if the thread outlived the throw before it.
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  worker.stop();
  auto panic = logs.find("[PANIC] worker closure panicked");
  ASSERT_TRUE(panic.has_value()) << logs.dump();
  ASSERT_NE(panic->field("error"), nullptr);
  EXPECT_EQ(*panic->field("error"), "boom");
  EXPECT_EQ(*panic->field("worker"), "cv-test-worker");
}

TEST(SerialWorker, StopDropsPendingClosuresAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  auto worker = std::make_unique<SerialWorker>("cv-test-worker");
  std::promise<void> started;
  std::promise<void> release;
  auto release_f = release.get_future();
  worker->post([&] {
    started.set_value();
    release_f.wait();
    ++ran;
  });
  worker->post_after(1h, [&] { ++ran; });
  worker->post([&] { ++ran; });
  // Without this wait, stop() could drop the first closure before it began, and ran would stay 0.
  started.get_future().wait();
  // The running closure is still blocked on release_f, so a stop() that waits for it would hang if
  // called on this thread.
  std::thread stopper([&] { worker->stop(); });
  // Gives stop() time to take effect before the release; otherwise the worker could go on to the
  // third closure and ran would reach 2.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);  // the one under way finished, the others were dropped
  EXPECT_FALSE(worker->post([&] { ++ran; }));
  worker.reset();  // a second stop is harmless
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace serial_worker_test
