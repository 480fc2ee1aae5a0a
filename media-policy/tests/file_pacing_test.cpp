// The file-transfer pacer: token bucket, window, round-trip tracking,
// back-off episodes, video yield and its log line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "corvane_media_policy/file_pacing.h"

namespace file_pacing_test {
namespace {

using namespace corvane_media_policy::file_pacing;
using corvane_media_policy::transport::TransportClass;

constexpr std::uint32_t CHUNK = 64'000;

// The instant `ms` milliseconds into a test's virtual time.
constexpr Instant at(std::uint64_t ms) { return Instant{} + std::chrono::milliseconds(ms); }

FilePacer unpaced() {
  FilePacer p;
  p.chunk_bytes = CHUNK;
  return p;
}

// A paced, adaptive pacer with the round machinery on.
FilePacer adaptive(double rate, double floor, double budget = 16'000'000) {
  FilePacer p;
  p.rate_bps = rate;
  p.adaptive = true;
  p.floor_bps = floor;
  p.budget_bps = budget;
  p.slow_growth = 1.25;
  p.growth_fraction = 0.05;
  p.chunk_bytes = CHUNK;
  p.windowed = true;
  p.slow_start = true;
  return p;
}

// Sends chunk `index` at `sent` and acknowledges it at `acked`.
void round_trip(FilePacer& p, std::uint32_t index, std::uint64_t sent, std::uint64_t acked) {
  p.note_sent(index, at(sent));
  p.note_ack(index + 1, at(acked));
}

TEST(FilePacer, UnpacedGrantsFourWhenTheTransportIsNearlyEmpty) {
  FilePacer p = unpaced();
  EXPECT_EQ(p.grant(at(0), 0), 4u);
  EXPECT_EQ(p.grant(at(10), CHUNK - 1), 4u);
  EXPECT_EQ(p.grant(at(20), CHUNK), 0u);
  EXPECT_EQ(p.grant(at(30), 10 * CHUNK), 0u);
  EXPECT_EQ(p.window_chunks(16), 4u);
  EXPECT_EQ(p.window_chunks(2), 2u);
  EXPECT_EQ(p.window_chunks(0), 1u);
}

TEST(FilePacer, WindowFromRateAndRoundTrip) {
  struct Case {
    double rate;
    std::uint64_t rtt;
    std::uint16_t cap;
    std::uint16_t want;
  } cases[] = {
      {8'000'000, 20, 4, 4},     // cap 4: always 4
      {8'000'000, 20, 16, 4},    // t = 50 ms: ceil(0.98) + 2 = 3, raised to 4
      {16'000'000, 100, 16, 8},  // t = 130 ms: ceil(5.08) + 2 = 8
      {100'000'000, 200, 16, 16},
      {100'000'000, 200, 0, 1},
      {100'000'000, 200, 3, 3},
  };
  for (const auto& c : cases) {
    FilePacer p = adaptive(c.rate, 1'000'000);
    round_trip(p, 0, 1000, 1000 + c.rtt);
    ASSERT_EQ(p.rtt.rtt_min_ms(), c.rtt);
    ASSERT_EQ(p.rtt.rttvar, 0.0);
    EXPECT_EQ(p.window_chunks(c.cap), c.want) << c.rate << " " << c.rtt << " " << c.cap;
  }
  // No minimum yet: the lower bound.
  EXPECT_EQ(adaptive(100'000'000, 1).window_chunks(16), 4u);
}

TEST(FilePacer, AnUnpacedSendWindowOpensWithAcknowledgementsUpToTheAcceptedOne) {
  struct Case {
    bool paced;
    std::uint16_t cap, accepted;
    std::uint32_t acked;
    std::uint16_t want;
  } cases[] = {
      {false, 16, 16, 0, 4},    // starts at the pacer's window
      {false, 16, 16, 5, 9},    // one more chunk per chunk acknowledged
      {false, 16, 16, 900, 16}, // never past the accepted window
      {false, 16, 2, 0, 2},     // nor past a small accepted window from the start
      {false, 4, 16, 3, 7},     // the host's cap of 4 is where it starts
      {true, 16, 16, 900, 4},   // paced: the pacer's window however much was acknowledged
      {true, 16, 3, 0, 3},
  };
  for (const auto& c : cases) {
    FilePacer p = c.paced ? adaptive(8'000'000, 1'000'000) : unpaced();
    EXPECT_EQ(send_window(p, c.cap, c.accepted, c.acked), c.want)
        << c.paced << " " << c.cap << " " << c.accepted << " " << c.acked;
  }
}

TEST(FilePacer, TokenBucketRefillsAtTheRateAndCapsItsBurst) {
  FilePacer p = adaptive(8'000'000, 1'000'000);  // 1,000,000 bytes/s; bucket cap 84,000 bytes
  p.windowed = false;
  EXPECT_EQ(p.grant(at(0), 0), 0u);
  EXPECT_EQ(p.grant(at(100), 0), 1u);  // 100,000 bytes capped at 84,000: one chunk, 20,000 left
  EXPECT_DOUBLE_EQ(p.tokens, 20'000);
  EXPECT_EQ(p.grant(at(110), 0), 0u);
  EXPECT_EQ(p.grant(at(154), 0), 1u);
  EXPECT_DOUBLE_EQ(p.tokens, 10'000);
  // A full transport gets nothing but keeps the refill.
  EXPECT_EQ(p.grant(at(200), CHUNK), 0u);
  EXPECT_DOUBLE_EQ(p.tokens, 56'000);
  EXPECT_EQ(p.grant(at(210), 0), 1u);

  // Over ten seconds of 10 ms ticks the grants follow the rate.
  FilePacer q = adaptive(8'000'000, 1'000'000);
  q.windowed = false;
  std::uint64_t chunks = 0;
  for (std::uint64_t t = 0; t <= 10'000; t += 10) chunks += q.grant(at(t), 0);
  EXPECT_NEAR(static_cast<double>(chunks * CHUNK), 10'000'000.0, 84'000.0);
}

TEST(FilePacer, OutstandingKeepsTheNewest64) {
  FilePacer p = unpaced();
  for (std::uint32_t i = 0; i < 65; ++i) p.note_sent(i, at(i));
  ASSERT_EQ(p.rtt.outstanding.size(), 64u);
  EXPECT_EQ(p.rtt.outstanding.front().index, 1u);
  EXPECT_EQ(p.rtt.outstanding.back().index, 64u);
}

TEST(FilePacer, RetransmittedChunkGivesNoSample) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  p.note_sent(0, at(0));
  p.note_sent(0, at(1500));  // resent
  ASSERT_EQ(p.rtt.outstanding.size(), 1u);
  EXPECT_TRUE(p.rtt.outstanding.front().retransmitted);
  p.note_ack(1, at(1520));
  EXPECT_FALSE(p.rtt.last_sample.has_value());
  EXPECT_FALSE(p.rtt.rtt_min_ms().has_value());
  EXPECT_TRUE(p.rtt.outstanding.empty());
  EXPECT_EQ(p.highest_acked, 1u);
}

TEST(FilePacer, SampleComesFromTheLatestCoveredChunk) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  p.note_sent(0, at(0));
  p.note_sent(1, at(10));
  p.note_sent(2, at(20));
  p.note_ack(2, at(40));  // covers 0 and 1: the sample is 40 - 10
  EXPECT_EQ(p.rtt.last_sample, 30u);
  ASSERT_EQ(p.rtt.outstanding.size(), 1u);
  EXPECT_EQ(p.rtt.outstanding.front().index, 2u);
  p.note_ack(2, at(45));  // a repeated acknowledgement covers nothing new
  EXPECT_EQ(p.rtt.last_sample, 30u);
  EXPECT_EQ(p.round_acked, 2u);
  EXPECT_EQ(p.round_samples, 1u);
  // Samples are at least 1 ms, even when the clock runs backwards.
  p.note_ack(3, at(15));
  EXPECT_EQ(p.rtt.last_sample, 1u);
}

TEST(FilePacer, MinimumFilterForgetsSamplesAfterTenSeconds) {
  FilePacer p = unpaced();
  round_trip(p, 0, 0, 20);
  round_trip(p, 1, 1000, 1050);
  EXPECT_EQ(p.rtt.rtt_min_ms(), 20u);
  EXPECT_EQ(p.rtt.min_filter.size(), 2u);
  round_trip(p, 2, 10'000, 10'020);  // 20 again: replaces both larger-or-equal entries at the back
  EXPECT_EQ(p.rtt.min_filter.size(), 1u);
  round_trip(p, 3, 20'000, 20'021);  // 10,001 ms later the 20 ms sample has gone
  EXPECT_EQ(p.rtt.rtt_min_ms(), 21u);
}

TEST(FilePacer, TwoLateSamplesCutTheRateAndStartAnEpisode) {
  struct Case {
    double rate, floor, want;
  } cases[] = {{8'000'000, 1'000'000, 6'400'000}, {1'100'000, 1'000'000, 1'000'000}};
  for (const auto& c : cases) {
    FilePacer p = adaptive(c.rate, c.floor);
    round_trip(p, 0, 0, 20);    // baseline 20 ms
    round_trip(p, 1, 20, 120);  // 100 ms: late (slack 30)
    EXPECT_EQ(p.rtt.late_samples, 1u);
    EXPECT_EQ(p.backoffs, 0u);
    EXPECT_DOUBLE_EQ(*p.rate_bps, c.rate);
    round_trip(p, 2, 120, 220);
    EXPECT_EQ(p.backoffs, 1u);
    EXPECT_DOUBLE_EQ(*p.rate_bps, c.want);
    EXPECT_TRUE(p.verifying);
    EXPECT_FALSE(p.slow_start);
    EXPECT_EQ(p.episode_start, at(220));
    EXPECT_EQ(p.backoff_delay_ms, 100u);
    EXPECT_EQ(p.episode_min_ms, 100u);
    // Once the delay is back at the baseline the episode ends.
    round_trip(p, 3, 300, 320);
    EXPECT_FALSE(p.verifying);
    EXPECT_EQ(p.backoffs, 1u);
  }
}

TEST(FilePacer, NonAdaptivePacerKeepsItsRate) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  p.adaptive = false;
  round_trip(p, 0, 0, 20);
  round_trip(p, 1, 20, 120);
  round_trip(p, 2, 120, 220);
  EXPECT_EQ(p.backoffs, 1u);  // the episode still runs
  EXPECT_DOUBLE_EQ(*p.rate_bps, 8'000'000);
  p.note_video(3'000'000);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 8'000'000);
}

TEST(FilePacer, RoundsCloseAfterAtLeast50Ms) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  round_trip(p, 0, 0, 10);  // 10 ms round trip; the round opened at 0
  EXPECT_EQ(p.rtt.round_length_ms(), 50u);
  p.grant(at(49), 0);
  EXPECT_EQ(p.grows, 0u);
  p.grant(at(50), 0);
  // 64,000 bytes in 50 ms = 10.24 Mbit/s >= 80 % of the rate: slow-start growth by 1.25.
  EXPECT_EQ(p.grows, 1u);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 10'000'000);
  EXPECT_EQ(p.round_start, at(50));
}

TEST(FilePacer, GrowthAfterTheFirstBackOffIsAdditive) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  p.slow_start = false;
  round_trip(p, 0, 0, 10);
  p.grant(at(50), 0);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 8'400'000);  // + max(5 %, 50,000)
  FilePacer slow = adaptive(500'000, 100'000);
  slow.slow_start = false;
  round_trip(slow, 0, 0, 10);
  slow.grant(at(50), 0);
  EXPECT_DOUBLE_EQ(*slow.rate_bps, 550'000);  // 5 % is 25,000: at least 50,000
  // A round that moved too little does not grow.
  FilePacer idle = adaptive(100'000'000, 1'000'000);
  round_trip(idle, 0, 0, 10);
  idle.grant(at(50), 0);
  EXPECT_EQ(idle.grows, 0u);
}

TEST(FilePacer, PersistentHigherDelayBecomesTheNewBaseline) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  std::uint32_t i = 0;
  std::uint64_t t = 0;
  for (; t < 200; t += 10, ++i) round_trip(p, i, t, t + 20);
  ASSERT_EQ(p.rtt.rtt_min_ms(), 20u);
  // The path now takes 80 ms and stays there, with no queue building up.
  for (; t < 3000; t += 10, ++i) {
    round_trip(p, i, t, t + 80);
    p.grant(at(t + 80), 0);
  }
  EXPECT_FALSE(p.verifying);
  EXPECT_EQ(p.rtt.rtt_min_ms(), 80u);
  EXPECT_EQ(p.rtt.late_samples, 0u);
  // One cut on the first two late samples, one counted cut three rounds later
  // when the delay had not come down, then the rebase.
  EXPECT_EQ(p.backoffs, 2u);
  EXPECT_GT(p.grows, 10u);  // growing again on the new baseline
}

TEST(FilePacer, RebaseWaitsLongerWhileVideoSharesThePath) {
  FilePacer p = adaptive(4'000'000, 1'000'000);
  EXPECT_DOUBLE_EQ(p.rebase_after_ms(50), 150);
  p.video_bps = 4'000'000;
  EXPECT_DOUBLE_EQ(p.rebase_after_ms(50), 300);
  p.video_bps = 400'000'000;
  EXPECT_DOUBLE_EQ(p.rebase_after_ms(50), 1200);  // factor at most 8
  EXPECT_DOUBLE_EQ(p.rebase_after_ms(1000), 10'000);
  p.rate_bps.reset();
  EXPECT_DOUBLE_EQ(p.rebase_after_ms(50), 150);
}

TEST(FilePacer, VideoTakesItsShareOfTheBudget) {
  FilePacer p = adaptive(15'000'000, 1'000'000, 16'000'000);
  p.note_video(3'000'000);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 13'000'000);
  EXPECT_EQ(p.yields, 0u);
  p.note_video(4'000'000);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 12'000'000);
  EXPECT_EQ(p.yields, 1u);
  p.note_video(2'000'000);  // a fall gives nothing back
  EXPECT_DOUBLE_EQ(*p.rate_bps, 12'000'000);
  for (double bad : {std::nan(""), HUGE_VAL, -1.0}) {
    p.note_video(bad);
    EXPECT_EQ(p.video_bps, 2'000'000);
  }
  p.note_video(std::nullopt);
  EXPECT_EQ(p.video_bps, 2'000'000);
  p.note_video(50'000'000);  // never below the floor
  EXPECT_DOUBLE_EQ(*p.rate_bps, 1'000'000);
  EXPECT_EQ(p.yields, 2u);
  p.note_video(60'000'000);  // at the floor: no further yield counted
  EXPECT_EQ(p.yields, 2u);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 1'000'000);
}

TEST(FilePacer, FirstVideoReportOnAnUnpacedPacerIsOnlyRemembered) {
  FilePacer p = unpaced();
  p.note_video(3'000'000);
  EXPECT_FALSE(p.rate_bps.has_value());
  EXPECT_EQ(p.video_bps, 3'000'000);
}

TEST(PacerLog, AtMostOneLinePerSecond) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  PacerLog log;
  EXPECT_TRUE(log.poll(at(5000), false, TransportClass::DirectWan, p, 16, 0).has_value());
  EXPECT_FALSE(log.poll(at(5999), false, TransportClass::DirectWan, p, 16, 0).has_value());
  EXPECT_TRUE(log.poll(at(6000), false, TransportClass::DirectWan, p, 16, 0).has_value());
  EXPECT_FALSE(log.poll(at(4000), false, TransportClass::DirectWan, p, 16, 0).has_value());  // clock went back

  FilePacer quiet = unpaced();
  PacerLog none;
  EXPECT_FALSE(none.poll(at(0), false, TransportClass::Lan, quiet, 16, 0).has_value());
  EXPECT_FALSE(none.poll(at(10'000), true, TransportClass::Lan, quiet, 16, 0).has_value());
}

TEST(PacerLog, LineFields) {
  FilePacer p = adaptive(8'000'000, 1'000'000);
  PacerLog log;
  EXPECT_EQ(*log.poll(at(0), false, TransportClass::DirectWan, p, 16, 3),
            "[CV-FS-PACER] dir=push class=DirectWan rate_bps=8000000 floor_bps=1000000 window=4 inflight=3 rtt_ms=- "
            "rtt_min_ms=- thr_ms=30 queued=false verifying=false decision=hold grows=0 backoffs=0 yields=0 "
            "video_bps=-");

  round_trip(p, 0, 100, 120);
  round_trip(p, 1, 120, 220);
  round_trip(p, 2, 220, 320);  // back-off
  p.note_video(2'500'000.4);
  EXPECT_EQ(*log.poll(at(1000), true, TransportClass::WifiRelay, p, 16, 1),
            "[CV-FS-PACER] dir=pull class=WifiRelay rate_bps=6400000 floor_bps=1000000 window=4 inflight=1 "
            "rtt_ms=100 rtt_min_ms=20 thr_ms=30 queued=true verifying=true decision=backoff grows=0 backoffs=1 "
            "yields=0 video_bps=2500000");

  p.note_video(3'500'000);  // yield
  EXPECT_NE(log.poll(at(2000), true, TransportClass::WifiRelay, p, 16, 1)->find(" decision=yield "), std::string::npos);
  EXPECT_NE(log.poll(at(3000), true, TransportClass::WifiRelay, p, 16, 1)->find(" decision=hold "), std::string::npos);

  p.rate_bps = 1'000'000;  // at the floor
  EXPECT_NE(log.poll(at(4000), true, TransportClass::WifiRelay, p, 16, 1)->find(" decision=floor "), std::string::npos);
  ++p.grows;  // growing off the floor still says so
  EXPECT_NE(log.poll(at(5000), true, TransportClass::WifiRelay, p, 16, 1)->find(" decision=grow "), std::string::npos);

  FilePacer fixed = adaptive(2'000'000, 2'000'000);
  fixed.adaptive = false;
  PacerLog fixed_log;
  const std::string line = *fixed_log.poll(at(0), false, TransportClass::CellularRelay, fixed, 16, 0);
  EXPECT_NE(line.find(" class=CellularRelay rate_bps=2000000 floor_bps=- "), std::string::npos) << line;
  EXPECT_NE(line.find(" decision=hold "), std::string::npos) << line;
}

}  // namespace
}  // namespace file_pacing_test
