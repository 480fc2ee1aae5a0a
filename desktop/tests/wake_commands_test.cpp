// The wake-readiness cache with a counting collector and a clock the test
// moves, and what the host status and a running host see of it.
#include "corvane_desktop/wake_commands.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_core/channel_sync.h"
#include "corvane_core/io/runtime.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_testkit/virtual_clock.h"

namespace wake_commands_test {
namespace {

namespace wc = corvane_desktop::wake_commands;
namespace hc = corvane_desktop::host_commands;
namespace hr = corvane_host_runtime::host_runtime;
namespace channel = corvane_core::channel;
using corvane_host_core::wake::WakeInfo;
using namespace std::chrono_literals;

// Cache, clock, collector, command sender and host status are process-wide, so the fixture sets or
// clears them around each test. Refreshes run on the test thread, on async threads or on the
// shared runtime, and they all end up in collect().
class WakeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_cache();
    wc::cache::set_clock(clock_);
    wc::cache::set_collector([this] { return collect(); });
  }
  // The collector captures this fixture, so it has to be removed before the members it uses are
  // destroyed. Taking the sender and resetting the status record keep one test's host from showing
  // up in the next.
  void TearDown() override {
    wc::cache::set_collector(nullptr);
    wc::cache::set_clock(nullptr);
    clear_cache();
    hr::UI_CMD_TX.take();
    hr::status()->wake_readiness.reset();
  }

  // Replaces the whole value under its mutex, so the time of the last collection goes with the
  // record and the next refresh counts as a first one.
  static void clear_cache() {
    std::lock_guard lock(wc::cache::CACHE.mu);
    wc::cache::CACHE.value = {};
  }

  // Stands in for the real collector. The number is taken before the gate and the throw, so an
  // attempt that is held or fails is counted too.
  WakeInfo collect() {
    const int n = collections_.fetch_add(1) + 1;
    {
      std::unique_lock lock(gate_mu_);
      inside_ = true;
      gate_cv_.notify_all();
      // The wait releases gate_mu_, which lets the test see inside_ and later clear hold_. With
      // hold_ false it passes straight through.
      gate_cv_.wait(lock, [&] { return !hold_; });
      inside_ = false;
    }
    if (throw_) throw std::runtime_error("the wake tools could not be run");
    WakeInfo info;
    // The number is readable from the record: the first collection gives n = 1 and an address
    // ending in 11.
    info.mac = "52:54:00:12:34:" + std::to_string(10 + n);
    info.broadcast = "192.0.2.255";
    info.gateway_hint = "subnet:192.0.2.0/24";
    info.report = "collection " + std::to_string(n);
    info.wired_link = true;
    info.magic_packet = true;
    info.wake_capable = true;
    return info;
  }

  void advance(std::chrono::milliseconds d) { clock_->advance(d); }

  // Runs the command on the shared runtime and blocks the calling thread until it ends, so it must
  // not be called from a runtime thread that the coroutine needs.
  std::expected<void, std::string> report(bool explicit_request) {
    return boost::asio::co_spawn(corvane_core::runtime::shared().executor(),
                                 wc::collect_then_report(explicit_request), boost::asio::use_future)
        .get();
  }

  std::shared_ptr<corvane_testkit::VirtualClock> clock_ = std::make_shared<corvane_testkit::VirtualClock>();
  std::atomic<int> collections_{0};
  std::atomic<bool> throw_{false};
  // Guards hold_ and inside_; the two atomics above are read and written without it.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_ = false;
  bool inside_ = false;
};

TEST_F(WakeCache, TheFirstRefreshCollectsExplicitOrNot) {
  EXPECT_FALSE(wc::cache::cached_wake_readiness());
  EXPECT_TRUE(wc::cache::refresh_wake_readiness_for(false));
  EXPECT_EQ(collections_.load(), 1);
  auto cached = wc::cache::cached_wake_readiness();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->mac, "52:54:00:12:34:11");
  EXPECT_EQ(cached->report, "collection 1");
  EXPECT_TRUE(cached->wake_capable);
  EXPECT_TRUE(cached->wired_link);
  EXPECT_EQ(cached->magic_packet, true);
  EXPECT_FALSE(wc::cache::cached_network_profile_note());

  // No time has passed since the collection above, so without this the explicit refresh would be
  // refused by its floor.
  clear_cache();
  EXPECT_TRUE(wc::cache::refresh_wake_readiness_for(true));
  EXPECT_EQ(collections_.load(), 2);
}

// The explicit floor is 2 seconds and the other 10. Collections happen at 0, 2, 11 and 21 s, and a
// refused refresh does not restart the count.
TEST_F(WakeCache, FloorsInWholeSecondsFromTheLastCollection) {
  ASSERT_TRUE(wc::cache::refresh_wake_readiness_for(true));
  advance(1000ms);
  EXPECT_FALSE(wc::cache::refresh_wake_readiness_for(true));
  // 1.9 s counts as 1 whole second, still below 2.
  advance(900ms);  // 1.9 s
  EXPECT_FALSE(wc::cache::refresh_wake_readiness_for(true));
  advance(100ms);  // 2.0 s
  EXPECT_TRUE(wc::cache::refresh_wake_readiness_for(true));
  EXPECT_EQ(collections_.load(), 2);

  advance(9000ms);
  EXPECT_FALSE(wc::cache::refresh_wake_readiness_for(false));
  EXPECT_EQ(collections_.load(), 2);
  EXPECT_EQ(wc::cache::cached_wake_readiness()->report, "collection 2");
  EXPECT_TRUE(wc::cache::refresh_wake_readiness_for(true));
  // 9.999 s counts as 9 whole seconds; one more millisecond reaches the floor of 10.
  advance(9999ms);
  EXPECT_FALSE(wc::cache::refresh_wake_readiness_for(false));
  advance(1ms);
  EXPECT_TRUE(wc::cache::refresh_wake_readiness_for(false));
  EXPECT_EQ(collections_.load(), 4);
}

TEST_F(WakeCache, TwoRefreshesAtOnceCollectOnceAndTheCacheStaysReadable) {
  ASSERT_TRUE(wc::cache::refresh_wake_readiness_for(false));
  // Puts the first refresh past either floor, so it is sure to enter the collector.
  advance(60s);
  {
    std::lock_guard lock(gate_mu_);
    hold_ = true;
  }
  auto first = std::async(std::launch::async, [] { return wc::cache::refresh_wake_readiness_for(false); });
  {
    std::unique_lock lock(gate_mu_);
    // The second refresh may start only once the first is inside the collector; otherwise it could
    // win the race and collect itself.
    ASSERT_TRUE(gate_cv_.wait_for(lock, 10s, [&] { return inside_; }));
  }
  auto second = std::async(std::launch::async, [] { return wc::cache::refresh_wake_readiness_for(true); });
  // A timeout shows that the second refresh waits for the running collection instead of returning
  // at once.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // The collection holds no lock the status needs: the old record reads.
  EXPECT_EQ(wc::cache::cached_wake_readiness()->report, "collection 1");
  EXPECT_EQ(hc::get_status().wake_readiness->report, "collection 1");
  {
    std::lock_guard lock(gate_mu_);
    // Changed under the mutex so that the collector cannot miss it between testing hold_ and going
    // to sleep.
    hold_ = false;
  }
  gate_cv_.notify_all();
  EXPECT_TRUE(first.get());
  // Once let in, the second refresh finds a collection made 0 s ago on the unmoved clock, so even
  // an explicit request is refused.
  EXPECT_FALSE(second.get());
  EXPECT_EQ(collections_.load(), 2);
  EXPECT_EQ(wc::cache::cached_wake_readiness()->report, "collection 2");
}

TEST_F(WakeCache, ARunningHostIsToldOnlyAfterARealCollection) {
  // No host: the refusal is dropped and the command succeeds.
  ASSERT_TRUE(report(false).has_value());
  EXPECT_EQ(collections_.load(), 1);

  auto [tx, rx] = channel::unbounded<hr::UiCmd>();
  hr::UI_CMD_TX.fill(tx);
  // 5 s lies between the floors: the plain request is refused and the explicit one collects.
  advance(5s);
  ASSERT_TRUE(report(false).has_value());  // within the floor
  // Empty, rather than another receive error, shows that the channel is still open and nothing was
  // sent.
  EXPECT_EQ(rx.try_recv().error(), channel::RecvError::Empty);
  ASSERT_TRUE(report(true).has_value());  // collects
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->is<hr::UiCmd::RefreshWakeInfo>());
  EXPECT_EQ(rx.try_recv().error(), channel::RecvError::Empty);
  EXPECT_EQ(collections_.load(), 2);

  // The two commands are the two floors.
  advance(3s);
  // 3 s after the last collection, this command is held by the 10-second floor while the one below
  // passes the 2-second floor.
  ASSERT_TRUE(boost::asio::co_spawn(corvane_core::runtime::shared().executor(), wc::refresh_wake_readiness(),
                                    boost::asio::use_future)
                  .get()
                  .has_value());
  EXPECT_EQ(collections_.load(), 2);
  ASSERT_TRUE(boost::asio::co_spawn(corvane_core::runtime::shared().executor(), wc::refresh_wake_readiness_now(),
                                    boost::asio::use_future)
                  .get()
                  .has_value());
  EXPECT_EQ(collections_.load(), 3);
  EXPECT_TRUE(rx.try_recv());

  // A gone runtime's refusal is ignored too.
  { auto gone = std::move(rx); }
  // Past the explicit floor again, so the command collects and has something to send to the
  // destroyed receiver.
  advance(3s);
  EXPECT_TRUE(report(true).has_value());
}

TEST_F(WakeCache, AFailedCollectionKeepsTheCacheAndSendsNothing) {
  ASSERT_TRUE(wc::cache::refresh_wake_readiness_for(false));
  // The lambda limits the lock to this one read; held any longer, it would block the refresh
  // below.
  const auto before = [] {
    std::lock_guard lock(wc::cache::CACHE.mu);
    return wc::cache::CACHE.value.last_collection;
  }();
  auto [tx, rx] = channel::unbounded<hr::UiCmd>();
  hr::UI_CMD_TX.fill(tx);
  throw_.store(true);
  advance(30s);
  auto failed = report(true);
  ASSERT_FALSE(failed.has_value());
  // The collector's exception comes back as the command's error text. A search is used so that
  // text around the message is allowed.
  EXPECT_NE(failed.error().find("the wake tools could not be run"), std::string::npos) << failed.error();
  EXPECT_EQ(rx.try_recv().error(), channel::RecvError::Empty);
  EXPECT_EQ(wc::cache::cached_wake_readiness()->report, "collection 1");
  std::lock_guard lock(wc::cache::CACHE.mu);
  // With the time unchanged, a failure does not start a new floor, and a retry is measured from
  // the last success.
  EXPECT_EQ(wc::cache::CACHE.value.last_collection, before);
}

TEST_F(WakeCache, TheStatusPrefersTheHostsOwnRecord) {
  // Nothing collected yet: null.
  EXPECT_FALSE(hc::get_status().wake_readiness);
  ASSERT_TRUE(wc::cache::refresh_wake_readiness_for(false));
  auto shown = hc::get_status();
  ASSERT_TRUE(shown.wake_readiness);
  EXPECT_EQ(shown.wake_readiness->report, "collection 1");
  EXPECT_FALSE(shown.network_profile_note);
  // The cached value is never written into the live record.
  EXPECT_FALSE(hr::status_snapshot().wake_readiness);

  hr::WakeReadiness own;
  own.mac = "02:00:00:00:00:01";
  own.report = "the host's own";
  hr::status()->wake_readiness = own;
  // The whole record is compared while the cache still holds "collection 1", so no cached field
  // may fill a gap in the host's own record.
  EXPECT_EQ(hc::get_status().wake_readiness, own);
  // A missing note is written as an explicit null, not left out of the JSON.
  EXPECT_NE(hr::status_json(hc::get_status()).find("\"network_profile_note\":null"), std::string::npos);
}

}  // namespace
}  // namespace wake_commands_test
