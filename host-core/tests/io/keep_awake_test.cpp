#include "corvane_host_core/io/keep_awake.h"

#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_testkit/host_system_fakes.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/log_capture.h"

namespace keep_awake_test {
namespace {

using corvane_host_core::keep_awake::KeepAwake;
using corvane_testkit::FakeKeepAwakeBackend;
using corvane_testkit::eventually;
using corvane_testkit::LogCapture;
using namespace std::chrono_literals;

constexpr std::string_view ACQUIRED = "[CV-HOST] keep-awake assertion acquired (display + system held for the session)";
constexpr std::string_view RELEASED = "[CV-HOST] keep-awake assertion released (display + system)";

// Waits until the owner thread has handled everything sent so far: an
// acquire after a release always creates, so its creation marks the point.
struct Keeper {
  std::unique_ptr<FakeKeepAwakeBackend> backend = std::make_unique<FakeKeepAwakeBackend>();
  std::shared_ptr<FakeKeepAwakeBackend::Record> record = backend->record();
  std::optional<KeepAwake> keep;
  Keeper() { keep.emplace(KeepAwake::spawn_with(std::move(backend))); }
  // The owner thread logs nothing once it has let go of the backend, so
  // no line of this test reaches the next one's capture.
  ~Keeper() {
    keep.reset();
    EXPECT_TRUE(record->wait_destroyed());
  }
};

TEST(KeepAwake, AcquireTwiceReleaseOnceHoldsOne) {
  LogCapture logs;
  Keeper k;
  k.keep->acquire();
  k.keep->acquire();
  k.keep->release();
  ASSERT_TRUE(k.record->wait_releases(1));
  EXPECT_TRUE(eventually([&] { return logs.count(RELEASED) == 1; }));
  EXPECT_EQ(k.record->create_count(), 1);
  EXPECT_EQ(k.record->released, std::vector<std::uint32_t>{101});
  EXPECT_EQ(logs.count(ACQUIRED), 1u);
  const auto line = logs.find(ACQUIRED);
  EXPECT_EQ(*line->field("ok"), "true");
  EXPECT_EQ(*line->field("display"), "true");
  EXPECT_EQ(*line->field("system"), "true");
}

TEST(KeepAwake, ReleaseAloneDoesNothing) {
  LogCapture logs;
  Keeper k;
  k.keep->release();
  k.keep->acquire();  // the owner handles messages in order: once this creates, the release was seen
  ASSERT_TRUE(k.record->wait_creates(1));
  EXPECT_EQ(k.record->release_count(), 0u);
  EXPECT_EQ(logs.count(RELEASED), 0u);
}

TEST(KeepAwake, DroppingTheHandleReleasesSilently) {
  LogCapture logs;
  Keeper k;
  k.keep->acquire();
  ASSERT_TRUE(k.record->wait_creates(1));
  k.keep.reset();
  // Dropping waits for the owner thread: the hold is given up and the
  // backend gone by the time it returns.
  EXPECT_TRUE(k.record->wait_releases(1, 0ms));
  EXPECT_TRUE(k.record->wait_destroyed(0ms));
  EXPECT_EQ(logs.count(RELEASED), 0u);
}

TEST(KeepAwake, FailedCreationLogsNotOkAndIsRetried) {
  LogCapture logs;
  Keeper k;
  k.record->fail_with = -5;
  k.keep->acquire();
  ASSERT_TRUE(k.record->wait_creates(1));
  ASSERT_TRUE(eventually([&] { return logs.count(ACQUIRED) == 1; }));
  EXPECT_EQ(*logs.find(ACQUIRED)->field("ok"), "false");
  {
    std::lock_guard lock(k.record->mu);
    k.record->fail_with.reset();
  }
  k.keep->acquire();
  ASSERT_TRUE(k.record->wait_creates(2));
  k.keep->release();
  ASSERT_TRUE(k.record->wait_releases(1));
  EXPECT_EQ(k.record->released, std::vector<std::uint32_t>{102});
}

TEST(KeepAwake, ReleaseAfterAFailedCreationOnlyClears) {
  LogCapture logs;
  Keeper k;
  k.record->fail_with = -5;
  k.keep->acquire();
  k.keep->release();
  {
    ASSERT_TRUE(k.record->wait_creates(1));
    std::lock_guard lock(k.record->mu);
    k.record->fail_with.reset();
  }
  k.keep->acquire();
  ASSERT_TRUE(k.record->wait_creates(2));
  EXPECT_EQ(k.record->release_count(), 0u);
  EXPECT_EQ(logs.count(RELEASED), 0u);
}

}  // namespace
}  // namespace keep_awake_test
