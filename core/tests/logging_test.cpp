#include "corvane_core/logging.h"

#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace {
namespace logging = corvane_core::logging;
using corvane_testkit::LogCapture;

TEST(Logging, CaptureSeesMessageFieldsAndTarget) {
  LogCapture cap;
  logging::warn("corvane_core::storage", "starting fresh", {{"key", "paired-hosts"}, {"len", 42}, {"ok", false}});
  auto rec = cap.find("starting fresh");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logging::Level::Warn);
  EXPECT_EQ(rec->target, "corvane_core::storage");
  ASSERT_NE(rec->field("key"), nullptr);
  EXPECT_EQ(*rec->field("key"), "paired-hosts");
  EXPECT_EQ(*rec->field("len"), "42");
  EXPECT_EQ(*rec->field("ok"), "false");
  EXPECT_EQ(rec->field("missing"), nullptr);
  EXPECT_EQ(rec->line(), "starting fresh key=paired-hosts len=42 ok=false");
}

TEST(Logging, LevelFilterDropsBeforeSinks) {
  LogCapture cap(logging::Level::Trace);
  logging::set_level(logging::Level::Warn);
  logging::info("t", "quiet");
  logging::error("t", "loud");
  EXPECT_FALSE(cap.contains("quiet"));
  EXPECT_TRUE(cap.contains("loud"));
}

TEST(Logging, ParseLevel) {
  EXPECT_EQ(logging::parse_level("DEBUG"), logging::Level::Debug);
  EXPECT_EQ(logging::parse_level("warning"), logging::Level::Warn);
  EXPECT_EQ(logging::parse_level("verbose"), std::nullopt);
}

TEST(Logging, RateLimitedLogCountsSuppressed) {
  LogCapture cap;
  logging::RateLimitedLog limit(std::chrono::seconds(10));
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(limit.log(t0, logging::Level::Warn, "t", "hot"));
  EXPECT_FALSE(limit.log(t0 + std::chrono::seconds(3), logging::Level::Warn, "t", "hot"));
  EXPECT_FALSE(limit.log(t0 + std::chrono::milliseconds(9999), logging::Level::Warn, "t", "hot"));
  EXPECT_TRUE(limit.log(t0 + std::chrono::seconds(10), logging::Level::Warn, "t", "hot"));
  auto recs = cap.with_message("hot");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(*recs[0].field("suppressed_since_last"), "0");
  EXPECT_EQ(*recs[1].field("suppressed_since_last"), "2");
}

}  // namespace
