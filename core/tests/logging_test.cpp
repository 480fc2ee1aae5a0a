/*
 * Checks logging from the caller's side: what reaches a sink, what the level filter drops, how
 * repeated lines are thinned out and how hostile text is neutralized. Tests that inspect output
 * create a LogCapture before they log, then query its records by message. The limiter tests mostly
 * pass explicit time points instead of sleeping, so interval boundaries are exact and repeatable.
 * A limiter counts what it holds back and hands that count over with the next line it admits.
 */
#include "corvane_core/logging.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"

namespace logging_test {
namespace {
namespace logging = corvane_core::logging;
using corvane_testkit::LogCapture;

// Field values are stored as text whatever type they were given as, so 42 and false are compared
// as strings. The rendered line keeps the fields in the order of the call.
TEST(Logging, CaptureSeesMessageFieldsAndTarget) {
  LogCapture cap;
  logging::warn("corvane_core::storage", "starting fresh", {{"key", "paired-hosts"}, {"len", 42}, {"ok", false}});
  auto rec = cap.find("starting fresh");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logging::Level::Warn);
  EXPECT_EQ(rec->target, "corvane_core::storage");
  // This check must come before the dereference, since a missing key is reported as a null
  // pointer, as the lookup of missing shows below.
  ASSERT_NE(rec->field("key"), nullptr);
  EXPECT_EQ(*rec->field("key"), "paired-hosts");
  EXPECT_EQ(*rec->field("len"), "42");
  EXPECT_EQ(*rec->field("ok"), "false");
  EXPECT_EQ(rec->field("missing"), nullptr);
  EXPECT_EQ(rec->line(), "starting fresh key=paired-hosts len=42 ok=false");
}

TEST(Logging, LevelFilterDropsBeforeSinks) {
  LogCapture cap(logging::Level::Trace);
  // The capture was opened at Trace, so it is this later, higher threshold that keeps the info
  // line out. Setting it before the capture exists would not test the same thing.
  logging::set_level(logging::Level::Warn);
  logging::info("t", "quiet");
  logging::error("t", "loud");
  EXPECT_FALSE(cap.contains("quiet"));
  EXPECT_TRUE(cap.contains("loud"));
}

// Names match regardless of case, and warning is accepted for Warn. An unknown name gives no value
// instead of a default, leaving the choice to the caller.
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
  // The interval is inclusive at its end: 9999 ms after the last line is still held back, exactly
  // 10 s is admitted.
  EXPECT_TRUE(limit.log(t0 + std::chrono::seconds(10), logging::Level::Warn, "t", "hot"));
  auto recs = cap.with_message("hot");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(*recs[0].field("suppressed_since_last"), "0");
  // The two events at 3 s and 9.999 s are reported here, on the line that follows them.
  EXPECT_EQ(*recs[1].field("suppressed_since_last"), "2");
}

TEST(Logging, RateLimitedLinesLimitEachKindApartAndStartAfreshOnClear) {
  LogCapture cap;
  logging::RateLimitedLines lines(std::chrono::seconds(10));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // 100 events of each of two texts and of two kinds of one text within 10 s:
  // one line each; the fourth kind's line comes 10 s later with its count.
  for (int i = 0; i < 100; ++i) {
    // The hundred events of each kind span only 0 to 99 ms, far inside the 10 s interval.
    const auto t = t0 + std::chrono::milliseconds(i);
    lines.log(t, logging::Level::Info, "t", "applied");
    lines.log(t, logging::Level::Warn, "t", "rejected");
    // log_as takes the key to limit by separately from the message. These two calls write the same
    // text but are counted apart, whereas log limits by the message itself.
    lines.log_as("refused a", t, logging::Level::Info, "t", "refused");
    lines.log_as("refused b", t, logging::Level::Info, "t", "refused");
  }
  EXPECT_EQ(cap.with_message("applied").size(), 1u);
  EXPECT_EQ(cap.with_message("rejected").size(), 1u);
  EXPECT_EQ(cap.with_message("refused").size(), 2u);
  // One of the hundred events was written, so 99 are waiting to be reported.
  EXPECT_EQ(lines.pending("applied"), 99u);
  EXPECT_TRUE(lines.log_as("refused b", t0 + std::chrono::seconds(10), logging::Level::Info, "t", "refused"));
  auto refused = cap.with_message("refused");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(*refused[2].field("suppressed_since_last"), "99");
  // A new owner's session: every kind writes its first line again.
  lines.clear();
  EXPECT_EQ(lines.pending("applied"), 0u);
  // Only one second has passed since the first applied line, so this succeeds only because clear
  // also forgot when that line was written, not just its count.
  EXPECT_TRUE(lines.log(t0 + std::chrono::seconds(1), logging::Level::Info, "t", "applied"));
  auto applied = cap.with_message("applied");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(*applied[1].field("suppressed_since_last"), "0");
}

TEST(Logging, RateLimitedLogIntervalRuleKeepsCountsAndIgnoresAClockBehind) {
  logging::RateLimitedLog limit(std::chrono::seconds(1));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto first = limit.admit(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->suppressed, 0u);
  EXPECT_EQ(first->total, 1u);
  for (int i = 1; i < 500; ++i) EXPECT_FALSE(limit.admit(t0 + std::chrono::milliseconds(i)));
  // A time before the last line is held back and still counted, so a clock that steps backwards
  // cannot open the limiter early.
  EXPECT_FALSE(limit.admit(t0 - std::chrono::seconds(5)));  // behind the last line
  // The loop held back 499 events and the backward clock one more, giving 500.
  EXPECT_EQ(limit.pending(), 500u);
  auto next = limit.admit(t0 + std::chrono::seconds(1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->suppressed, 500u);
  // The total covers written and suppressed events alike: 1 first line, 500 held back and this one
  // make 502.
  EXPECT_EQ(next->total, 502u);
  EXPECT_EQ(limit.pending(), 0u);
  limit.reset();
  // The same instant was admitted just before the reset, so without it this call would be refused.
  ASSERT_TRUE(limit.admit(t0 + std::chrono::seconds(1)));  // a fresh limiter writes at once
}

TEST(Logging, RateLimitedLogPowersOfTwoRule) {
  // This rule goes by event count rather than time, so admit needs no time point. A line is due
  // when the running total reaches a power of two; 1100 events pass 1024 but not 2048, which gives
  // eleven lines.
  logging::RateLimitedLog limit(logging::RateLimitedLog::POWERS_OF_TWO);
  std::vector<std::uint64_t> lines;
  for (int i = 0; i < 1100; ++i) {
    if (auto c = limit.admit()) lines.push_back(c->total);
  }
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}));
}

TEST(Logging, RateLimitedLogIsThreadSafe) {
  logging::RateLimitedLog limit;
  const auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::atomic<int> lines{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Every thread presents the same instant, so whichever comes first wins the only line and
        // the other 3999 of the 4000 events must be counted without loss. The line counter is
        // atomic because this increment may run on several threads.
        if (limit.admit(t)) ++lines;
      }
    });
  }
  // All threads must finish before the totals are read and before the locals they captured by
  // reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(lines.load(), 1);
  EXPECT_EQ(limit.pending(), 3999u);
}

TEST(Logging, PeerTextCannotForgeALineOrGrowItWithoutBound) {
  LogCapture cap;
  const std::string forged =
      "abc\n[2026-12-17 07:00:00.000] [info] corvane_host_core::session_driver host session established "
      "session_id=forged";
  // The device id carries a line break followed by text shaped like a genuine log entry. Written
  // raw, it would show up as a second line; here the break must come out as a visible backslash
  // and n.
  logging::warn("t", "LAN auth refused — not an active paired client", {{"device_id", forged}});
  const auto rec = cap.find("LAN auth refused — not an active paired client");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->line().find('\n'), std::string::npos);
  EXPECT_EQ(*rec->field("device_id"),
            "abc\\n[2026-12-17 07:00:00.000] [info] corvane_host_core::session_driver host session established "
            "session_id=forged");

  // A 200 KB id costs one bounded field.
  const std::string huge(200'000, 'i');
  logging::warn("t", "huge", {{"device_id", huge}});
  const auto big = cap.find("huge");
  ASSERT_TRUE(big);
  // The first 512 bytes are kept and the rest is given as a number: 200000 - 512 = 199488.
  EXPECT_EQ(*big->field("device_id"), std::string(512, 'i') + "…(+199488 bytes)");

  // Messages built around peer text are treated the same way.
  logging::error("t", "device " + huge + "\r\nx is not an active paired client");
  const auto recs = cap.records();
  ASSERT_FALSE(recs.empty());
  // A message may be longer than a field: 1024 bytes, with 32 more allowed for the note about what
  // was cut.
  EXPECT_LE(recs.back().message.size(), 1024u + 32);
  EXPECT_TRUE(recs.back().message.starts_with("device iiii"));

  // So are the lines of a rate-limited log.
  logging::RateLimitedLog limit;
  // U+2028 is the Unicode line separator, which some viewers break lines at, so it is escaped just
  // like an ordinary newline.
  limit.log(std::chrono::steady_clock::now(), logging::Level::Warn, "t", "limited", {{"name", "a\u2028b"}});
  ASSERT_TRUE(cap.find("limited"));
  EXPECT_EQ(*cap.find("limited")->field("name"), "a\\u{2028}b");
}

}  // namespace
}  // namespace logging_test
