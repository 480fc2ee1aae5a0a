// The write-behind: order, the digest of what was written, failures, drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "corvane_core/hash.h"
#include "corvane_core/write_behind.h"

namespace write_behind_test {
namespace {

using corvane_core::write_behind::WriteBehind;
using Bytes = std::vector<std::uint8_t>;

// What the write function saw; it fails the write numbered `fail_at` (0 for
// none).
struct Target {
  std::mutex mu;
  Bytes written;
  int writes = 0;
  int fail_at = 0;
  std::thread::id writer;
  WriteBehind::Write fn() {
    return [this](std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mu);
      writer = std::this_thread::get_id();
      if (++writes == fail_at) return false;
      written.insert(written.end(), bytes.begin(), bytes.end());
      return true;
    };
  }
};

Bytes chunk(int i) {
  Bytes c(64'000, static_cast<std::uint8_t>(i));
  c[0] = static_cast<std::uint8_t>(i * 7);
  return c;
}

// Chunks written on the thread (in batches, more than the queue holds, so
// the writer also waits for the thread) and inline land in order with their
// digest; after a failed write nothing more is written, a later write says
// so and the outcome is not ok.
TEST(WriteBehind, ChunksLandInOrderWithTheirDigestAndAFailedWriteEndsTheWriting) {
  struct Case {
    const char* name;
    const char* thread;
    int fail_at;
  };
  for (const Case c : {Case{"thread", "cv-test-write", 0}, Case{"inline", "", 0},
                       Case{"thread, third write fails", "cv-test-write", 3}, Case{"inline, third write fails", "", 3}}) {
    SCOPED_TRACE(c.name);
    Target target;
    target.fail_at = c.fail_at;
    WriteBehind behind(target.fn(), c.thread);
    Bytes offered;
    bool refused = false;
    for (int i = 0; i < 100; ++i) {
      const Bytes b = chunk(i);
      offered.insert(offered.end(), b.begin(), b.end());
      if (!behind.write(b)) {
        refused = true;
        break;
      }
      behind.note_hashed(b.size());
    }
    const auto outcome = behind.finalize();
    std::lock_guard lock(target.mu);
    EXPECT_EQ(target.writer != std::this_thread::get_id(), c.thread[0] != '\0');
    if (c.fail_at == 0) {
      EXPECT_FALSE(refused);
      EXPECT_TRUE(outcome.ok);
      EXPECT_EQ(target.written, offered);
      EXPECT_EQ(outcome.digest, corvane_core::hash::sha256(offered));
    } else {
      EXPECT_TRUE(refused);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(target.writes, c.fail_at);
      ASSERT_LT(target.written.size(), offered.size());
      EXPECT_TRUE(std::equal(target.written.begin(), target.written.end(), offered.begin()));
    }
  }
}

// Other byte counts noted as hashed than written, or a drop, make the
// outcome not ok; finalize starts over.
TEST(WriteBehind, AMismatchedHashCountOrADropIsNotOk) {
  Target target;
  WriteBehind behind(target.fn(), "cv-test-write");
  ASSERT_TRUE(behind.write(Bytes(1'000, 1)));
  behind.note_hashed(999);
  EXPECT_FALSE(behind.finalize().ok);

  ASSERT_TRUE(behind.write(Bytes(1'000, 2)));
  behind.note_hashed(1'000);
  const auto again = behind.finalize();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.digest, corvane_core::hash::sha256(Bytes(1'000, 2)));

  ASSERT_TRUE(behind.write(Bytes(1'000, 3)));
  behind.note_hashed(1'000);
  behind.drop();
  EXPECT_FALSE(behind.finalize().ok);
}

}  // namespace
}  // namespace write_behind_test
