#include "corvane_proto/platform/file_digest.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace pf = corvane_proto::platform;
using corvane_proto::fs::FsErrorCode;
namespace ex = corvane_core::executor;

// A file of `size` bytes (byte i is i * 31 mod 256) whose read number
// `odd_read` (from 0) fails with `fail` or, when `fail` is empty, comes
// back one byte short.
struct Fixture final : pf::FileSend {
  std::uint64_t bytes = 0;
  std::optional<std::size_t> odd_read;
  std::optional<FsErrorCode> fail;
  std::size_t reads = 0;
  bool* dropped = nullptr;

  explicit Fixture(std::uint64_t n) : bytes(n) {}
  ~Fixture() override {
    if (dropped) *dropped = true;
  }
  std::uint64_t size() const override { return bytes; }
  std::int64_t mtime_ms() const override { return 0; }
  bool still_matches() const override { return true; }
  std::expected<pf::Bytes, FsErrorCode> read_at(std::uint64_t offset, std::size_t len) override {
    const bool odd = odd_read == reads++;
    if (odd && fail) return std::unexpected(*fail);
    pf::Bytes b(odd ? len - 1 : len);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((offset + i) * 31);
    return b;
  }
};

pf::Sha256 expected_digest(std::uint64_t n) {
  pf::Bytes all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint8_t>(i * 31);
  return corvane_core::hash::sha256(all);
}

TEST(FileDigest, ReadsInPiecesAndRefusesAFailedShortOrCancelledRead) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::optional<std::size_t> odd_read;
    std::optional<FsErrorCode> fail;
    bool cancelled;
    std::optional<FsErrorCode> error;  // none: the digest of the whole file
    std::size_t reads;
  } cases[] = {
      {"whole pieces and a tail", 3 * 1000 + 7, std::nullopt, std::nullopt, false, std::nullopt, 4},
      {"empty", 0, std::nullopt, std::nullopt, false, std::nullopt, 0},
      {"a failed read keeps its code", 3000, 1, FsErrorCode::PermissionDenied, false, FsErrorCode::PermissionDenied, 2},
      // A short piece would leave a gap in what is hashed and give a digest
      // that is not the file's.
      {"a short middle piece", 3000, 1, std::nullopt, false, FsErrorCode::IoError, 2},
      {"a short last piece", 2500, 2, std::nullopt, false, FsErrorCode::IoError, 3},
      {"cancelled before the first piece", 3000, std::nullopt, std::nullopt, true, FsErrorCode::IoError, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture file(c.size);
    file.odd_read = c.odd_read;
    file.fail = c.fail;
    const std::atomic<bool> cancel{c.cancelled};
    const auto digest = pf::file_digest(file, c.size, 1000, cancel);
    if (c.error) {
      ASSERT_FALSE(digest.has_value());
      EXPECT_EQ(digest.error(), *c.error);
    } else {
      EXPECT_EQ(digest.value(), expected_digest(c.size));
    }
    EXPECT_EQ(file.reads, c.reads);
  }
}

// An executor that keeps its jobs for the test to run or drop.
struct Held final : ex::CancellableExecutor {
  std::vector<std::pair<Job, Flag>> jobs;
  bool refuse = false;
  Flag post(Job job) override {
    if (refuse) return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    jobs.emplace_back(std::move(job), flag);
    return flag;
  }
};

TEST(FileDigest, HashesSmallFilesAtOnceAndLargerOnesAsAJobOfTheExecutor) {
  ex::InlineExecutor now;
  auto small = pf::FileDigest::start(now, std::make_unique<Fixture>(100), 100, 64, 100);
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->posted());
  auto done = small->take();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->digest, expected_digest(100));
  EXPECT_EQ((*done)->file->size(), 100u);
  EXPECT_FALSE(small->take().has_value());

  // One byte more goes to the executor; the inline one has it done at once.
  auto large = pf::FileDigest::start(now, std::make_unique<Fixture>(101), 101, 64, 100);
  ASSERT_TRUE(large.has_value());
  EXPECT_TRUE(large->posted());
  done = large->take();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->digest, expected_digest(101));

  // Nothing is there until the job ran.
  Held held;
  auto waiting = pf::FileDigest::start(held, std::make_unique<Fixture>(500), 500, 64, 100);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->take().has_value());
  ASSERT_EQ(held.jobs.size(), 1u);
  held.jobs[0].first(*held.jobs[0].second);
  done = waiting->take();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->digest, expected_digest(500));
}

TEST(FileDigest, ARefusedLostOrDroppedJobEndsWithoutADigest) {
  // Refused: nothing to wait for, and the file is closed.
  Held held;
  held.refuse = true;
  bool dropped = false;
  auto file = std::make_unique<Fixture>(500);
  file->dropped = &dropped;
  EXPECT_FALSE(pf::FileDigest::start(held, std::move(file), 500, 64, 100).has_value());
  EXPECT_TRUE(dropped);

  // Lost: the executor dropped the job unrun.
  held.refuse = false;
  auto lost = pf::FileDigest::start(held, std::make_unique<Fixture>(500), 500, 64, 100);
  held.jobs.clear();
  auto outcome = lost.value().take();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), FsErrorCode::IoError);

  // Dropped: the job's flag is raised and it stops before its first read.
  dropped = false;
  file = std::make_unique<Fixture>(500);
  file->dropped = &dropped;
  auto* reads = &file->reads;
  {
    auto gone = pf::FileDigest::start(held, std::move(file), 500, 64, 100);
    ASSERT_TRUE(gone.has_value());
  }
  ASSERT_EQ(held.jobs.size(), 1u);
  EXPECT_TRUE(held.jobs[0].second->load());
  EXPECT_FALSE(dropped);
  EXPECT_EQ(*reads, 0u);
  held.jobs[0].first(*held.jobs[0].second);
  EXPECT_TRUE(dropped);
}

}  // namespace
