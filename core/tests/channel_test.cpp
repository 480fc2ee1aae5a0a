#include "corvane_core/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "corvane_core/thread_name.h"

namespace {

using namespace corvane_core::channel;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsDisconnected) {
  auto [tx, rx] = unbounded<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(tx2.send(3));
  { auto gone = std::move(tx2); }
  // Items sent before the last sender went come first.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv_timeout(1s), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
}

TEST(Channel, EmptyAndTimeoutWhileSendersRemain) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Timeout);
  EXPECT_TRUE(tx.receiver_alive());
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndDropsTheItem) {
  auto [tx, rx] = unbounded<std::shared_ptr<int>>();
  auto held = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(held));
  { auto gone = std::move(rx); }
  EXPECT_EQ(held.use_count(), 1) << "queued items are released with the receiver";
  EXPECT_FALSE(tx.send(held));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, WaitingReceiverWakesForItemsAndForTheLastSender) {
  auto [tx, rx] = unbounded<int>();
  std::vector<int> got;
  std::thread consumer([&, r = std::move(rx)]() mutable {
    while (auto v = r.recv()) got.push_back(*v);
  });
  std::thread producer([t = tx]() {
    for (int i = 0; i < 1000; ++i) t.send(i);
  });
  for (int i = 1000; i < 2000; ++i) tx.send(i);
  producer.join();
  { auto gone = std::move(tx); }
  consumer.join();  // ends only because the last sender went
  ASSERT_EQ(got.size(), 2000u);
  // Each producer's items stay in its own order.
  int last_low = -1, last_high = 999;
  for (int v : got) {
    if (v < 1000) {
      EXPECT_GT(v, last_low);
      last_low = v;
    } else {
      EXPECT_GT(v, last_high);
      last_high = v;
    }
  }
}

TEST(ThreadName, LongNamesAreCutToFifteenBytes) {
  std::string seen;
  bool ok = false;
  std::thread t([&] {
    ok = corvane_core::thread_name::set_current("corvane-viewer-decode-pump");
    char buf[corvane_core::thread_name::MAX_LEN + 1];
    seen = std::string(corvane_core::thread_name::current(buf));
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, "corvane-viewer-");
}

}  // namespace
