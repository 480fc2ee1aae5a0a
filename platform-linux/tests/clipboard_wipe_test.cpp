// The delayed wipe of a sensitive clipboard item: what it clears and what
// it leaves, on the one worker thread, and what stopping does to wipes not
// yet due.
#include "corvane_platform_linux/clipboard_wipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "corvane_testkit/fake_wipe_target.h"

namespace clipboard_wipe_test {
namespace {
using namespace corvane_platform_linux::clipboard_wipe;
using corvane_proto::clipboard_sensitive::outcome_name;
using corvane_testkit::FakeClipboard;
using corvane_testkit::FakeWipeTarget;
using namespace std::chrono_literals;

// Schedules a wipe of `token` and waits for its outcome.
WipeOutcome wipe(WipeScheduler& wipes, const std::shared_ptr<FakeClipboard>& clipboard, std::int64_t token,
                 std::chrono::milliseconds delay = 0ms) {
  std::promise<WipeOutcome> outcome;
  auto got = outcome.get_future();
  EXPECT_TRUE(wipes.schedule(std::make_shared<FakeWipeTarget>(clipboard), token, delay,
                             [&outcome](WipeOutcome o) { outcome.set_value(o); }));
  if (got.wait_for(30s) != std::future_status::ready) return WipeOutcome::Unavailable;
  return got.get();
}

TEST(SensitiveWipe, ClearsTheItemOnlyWhileItsTokenHolds) {
  WipeScheduler wipes;
  auto clipboard = std::make_shared<FakeClipboard>(40);
  const auto token = clipboard->write("hunter2");
  ASSERT_EQ(token, 41);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wipe(wipes, clipboard, token, 30ms), WipeOutcome::Wiped);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);  // the delay was kept
  EXPECT_EQ(clipboard->contents(), "");
  EXPECT_EQ(clipboard->checks(), 1);
  // The check ran on the wipe worker, under its (shortened) name.
  EXPECT_EQ(clipboard->last_check_thread(), WIPE_THREAD_NAME);
  EXPECT_LE(WIPE_THREAD_NAME.size(), 15u);

  // Newer content is left alone; an older wipe never clears a later
  // sensitive item, whose own wipe does.
  const auto first = clipboard->write("secret one");
  const auto second = clipboard->write("secret two");
  EXPECT_EQ(wipe(wipes, clipboard, first), WipeOutcome::Superseded);
  EXPECT_EQ(clipboard->contents(), "secret two");
  EXPECT_EQ(wipe(wipes, clipboard, second), WipeOutcome::Wiped);
  EXPECT_EQ(clipboard->contents(), "");
}

TEST(SensitiveWipe, AnUnreachableClipboardKeepsTheItem) {
  WipeScheduler wipes;
  auto clipboard = std::make_shared<FakeClipboard>();
  const auto token = clipboard->write("secret");
  clipboard->set_unreachable(true);
  EXPECT_EQ(wipe(wipes, clipboard, token), WipeOutcome::Unavailable);
  EXPECT_EQ(clipboard->contents(), "secret");
}

TEST(SensitiveWipe, AWipeRunsWithoutAnyoneWaitingAndStoppingDropsTheOnesNotDue) {
  auto clipboard = std::make_shared<FakeClipboard>();
  WipeScheduler wipes;
  const auto token = clipboard->write("secret");
  ASSERT_TRUE(wipes.schedule(std::make_shared<FakeWipeTarget>(clipboard), token, 5ms));  // returns at once
  ASSERT_TRUE(clipboard->wait_for_checks(1));
  EXPECT_EQ(clipboard->contents(), "");

  // A wipe an hour away: stopping returns at once, joins the worker and
  // runs nothing; later wipes are refused.
  const auto later = clipboard->write("another secret");
  bool ran = false;
  ASSERT_TRUE(wipes.schedule(std::make_shared<FakeWipeTarget>(clipboard), later, 1h, [&](WipeOutcome) { ran = true; }));
  const auto start = std::chrono::steady_clock::now();
  wipes.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(ran);
  EXPECT_EQ(clipboard->checks(), 1);
  EXPECT_FALSE(wipes.schedule(std::make_shared<FakeWipeTarget>(clipboard), later, 0ms));
  EXPECT_EQ(clipboard->contents(), "another secret");
}

TEST(SensitiveWipe, OutcomeNames) {
  EXPECT_EQ(outcome_name(WipeOutcome::Wiped), "Wiped");
  EXPECT_EQ(outcome_name(WipeOutcome::Superseded), "Superseded");
  EXPECT_EQ(outcome_name(WipeOutcome::Unavailable), "Unavailable");
  EXPECT_EQ(static_cast<int>(WipeOutcome::Unavailable), 2);
}

}  // namespace
}  // namespace clipboard_wipe_test
