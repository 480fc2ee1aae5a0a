/*
 * Runs schedule_wipe against a fake clipboard whose write returns a token. Each test passes that
 * token on with a delay, then reads the outcome from join, or waits on the fake when no handle is
 * kept. The token decides the result: an unchanged one clears the item, a later write leaves the
 * newer content in place, and an unreachable clipboard keeps the item.
 */
#include "corvane_proto/clipboard_sensitive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "corvane_testkit/fake_wipe_target.h"

namespace clipboard_sensitive_test {
namespace {
using namespace corvane_proto::clipboard_sensitive;
using corvane_testkit::FakeClipboard;
using corvane_testkit::FakeWipeTarget;
using namespace std::chrono_literals;

// Every target shares the test's clipboard, so the test can still inspect the contents after
// ownership of the target has moved into schedule_wipe.
std::unique_ptr<WipeTarget> target_for(const std::shared_ptr<FakeClipboard>& clipboard) {
  return std::make_unique<FakeWipeTarget>(clipboard);
}

TEST(SensitiveWipe, ClearsTheItemWhenTheTokenIsUnchanged) {
  auto clipboard = std::make_shared<FakeClipboard>(40);
  const auto token = clipboard->write("hunter2");
  ASSERT_EQ(token, 41);
  // Taken before scheduling, so the measured span covers the whole delay and cannot come out
  // short.
  const auto start = std::chrono::steady_clock::now();
  auto handle = schedule_wipe(target_for(clipboard), token, 30ms);
  ASSERT_TRUE(handle.started());
  EXPECT_EQ(handle.join(), WipeOutcome::Wiped);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);  // the delay was kept
  EXPECT_EQ(clipboard->contents(), "");
  EXPECT_EQ(clipboard->checks(), 1);
  // The check ran on the wipe thread, under its (shortened) name.
  EXPECT_EQ(clipboard->last_check_thread(), WIPE_THREAD_NAME);
  // Linux keeps at most 15 characters of a thread name plus the terminating null.
  EXPECT_LE(WIPE_THREAD_NAME.size(), 15u);
}

TEST(SensitiveWipe, LeavesNewerContentAlone) {
  auto clipboard = std::make_shared<FakeClipboard>(40);
  const auto token = clipboard->write("hunter2");
  clipboard->write("what the user copied next");  // token is now 42
  auto handle = schedule_wipe(target_for(clipboard), token, 0ms);
  EXPECT_EQ(handle.join(), WipeOutcome::Superseded);
  EXPECT_EQ(clipboard->contents(), "what the user copied next");
}

TEST(SensitiveWipe, AnOlderWipeNeverClearsALaterSensitiveItem) {
  auto clipboard = std::make_shared<FakeClipboard>();
  const auto first = clipboard->write("secret one");
  const auto second = clipboard->write("secret two");
  // Joined before the newer wipe is scheduled, so the contents checked next show the effect of the
  // older one alone.
  auto older = schedule_wipe(target_for(clipboard), first, 0ms);
  EXPECT_EQ(older.join(), WipeOutcome::Superseded);
  EXPECT_EQ(clipboard->contents(), "secret two");
  auto newer = schedule_wipe(target_for(clipboard), second, 0ms);
  EXPECT_EQ(newer.join(), WipeOutcome::Wiped);
  EXPECT_EQ(clipboard->contents(), "");
}

TEST(SensitiveWipe, AnUnreachableClipboardKeepsTheItem) {
  auto clipboard = std::make_shared<FakeClipboard>();
  const auto token = clipboard->write("secret");
  clipboard->set_unreachable(true);
  auto handle = schedule_wipe(target_for(clipboard), token, 0ms);
  EXPECT_EQ(handle.join(), WipeOutcome::Unavailable);
  EXPECT_EQ(clipboard->contents(), "secret");
}

TEST(SensitiveWipe, ADroppedHandleStillWipes) {
  auto clipboard = std::make_shared<FakeClipboard>();
  const auto token = clipboard->write("secret");
  { (void)schedule_wipe(target_for(clipboard), token, 5ms); }  // returns at once; nothing joins
  // With no handle to join, the fake's check counter is the only signal that the wipe thread has
  // run.
  ASSERT_TRUE(clipboard->wait_for_checks(1));
  EXPECT_EQ(clipboard->contents(), "");
}

TEST(SensitiveWipe, OutcomeNames) {
  EXPECT_EQ(outcome_name(WipeOutcome::Wiped), "Wiped");
  EXPECT_EQ(outcome_name(WipeOutcome::Superseded), "Superseded");
  EXPECT_EQ(outcome_name(WipeOutcome::Unavailable), "Unavailable");
  EXPECT_EQ(static_cast<int>(WipeOutcome::Unavailable), 2);
}

}  // namespace
}  // namespace clipboard_sensitive_test
