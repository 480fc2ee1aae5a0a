// Frame timing, the relative-age gauge, the latency window and their lines.
#include "corvane_viewer_core/instrument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/virtual_clock.h"

namespace instrument_test {
namespace {

using namespace corvane_viewer_core::instrument;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each timing is built from one t0 with hand-set stamps, so the expected numbers are plain
// differences, and a stamp left unset shows what the lines print without it.
TEST(FrameTiming, LinesAndTotals) {
  corvane_testkit::VirtualClock clock;
  const auto t0 = clock.now();
  FrameTiming full;
  full.received = t0;
  full.decode_submitted = t0 + microseconds(1500);
  full.display_enqueued = t0 + microseconds(4250);
  // The total runs from arrival to display enqueue, 4250. The display span is 4250 - 1500 = 2750,
  // and the decrypt span prints 0 because that stamp is unset.
  EXPECT_EQ(full.total(), microseconds(4250));
  EXPECT_EQ(decode_line(true, 90000, full), "[DECODE] keyframe=true pts_us=90000 arrival_to_decode_submit_us=1500");
  EXPECT_EQ(viewer_frame_line(full),
            "[VIEWER-FRAME] total_us=4250 arrival_to_decrypt_us=0 decode_submit_to_display_us=2750");

  // With a decrypt stamp the submit span starts there.
  FrameTiming opened = full;
  // The submit span becomes 1500 - 500 = 1000, while the total still counts from arrival and stays
  // 4250.
  opened.decrypted = t0 + microseconds(500);
  // A missing pts prints as 0, so the line alone cannot tell it from a real 0.
  EXPECT_EQ(decode_line(false, std::nullopt, opened),
            "[DECODE] keyframe=false pts_us=0 arrival_to_decode_submit_us=1000");
  EXPECT_EQ(viewer_frame_line(opened),
            "[VIEWER-FRAME] total_us=4250 arrival_to_decrypt_us=500 decode_submit_to_display_us=2750");

  // No arrival: 0 after the submit field, no frame line, no total.
  FrameTiming unarrived;
  unarrived.decode_submitted = t0;
  unarrived.display_enqueued = t0 + milliseconds(1);
  EXPECT_EQ(decode_line(false, 5, unarrived), "[DECODE] keyframe=false pts_us=5 arrival_to_decode_submit_us=0");
  EXPECT_FALSE(viewer_frame_line(unarrived));
  EXPECT_FALSE(unarrived.total());

  // Stamps out of order saturate at 0.
  FrameTiming backwards;
  // Each span is clamped separately: the total would be 1 - 5 = -4 ms and becomes 0, but submit to
  // display is still a true 1 ms.
  backwards.received = t0 + milliseconds(5);
  backwards.decode_submitted = t0;
  backwards.display_enqueued = t0 + milliseconds(1);
  EXPECT_EQ(backwards.total(), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(viewer_frame_line(backwards),
            "[VIEWER-FRAME] total_us=0 arrival_to_decrypt_us=0 decode_submit_to_display_us=1000");
}

TEST(FrameTiming, LogFunctionsWriteOnlyAtTheirLevels) {
  corvane_testkit::VirtualClock clock;
  FrameTiming t;
  t.received = clock.now();
  t.decode_submitted = clock.now();
  {
    // Both per-frame functions log below Info, so this capture must stay empty. The scope ends it
    // before the Debug capture starts.
    corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
    log_decode(true, 1, t);
    t.display_enqueued = clock.now();
    log_viewer_frame(t);
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
  }
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Debug);
  log_decode(true, 1, t);
  log_viewer_frame(t);
  // The first value is the age. Left empty, it prints as "-" rather than as a number.
  log_latency_summary(LatencySummary{std::nullopt, 4, 25, 40, 40});
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 3u) << logs.dump();
  EXPECT_EQ(records[0].target, "corvane_viewer");
  EXPECT_EQ(records[0].level, corvane_core::logging::Level::Debug);
  // The virtual clock is not advanced in this test, so the stamps are equal and the spans are 0.
  EXPECT_EQ(records[1].message, "[VIEWER-FRAME] total_us=0 arrival_to_decrypt_us=0 decode_submit_to_display_us=0");
  EXPECT_EQ(records[2].level, corvane_core::logging::Level::Info);
  EXPECT_EQ(records[2].message, "[VIEWER-LAT] frames=4 avg_ms=25.0 p95_ms=40.0 max_ms=40.0 age_drift_ms=-");
}

TEST(RelAgeGauge, RebasesOnRelativelyEarlyFrames) {
  corvane_testkit::VirtualClock clock;
  const auto t0 = clock.now();
  RelAgeGauge gauge;
  // The first frame has nothing to compare with, so it becomes the base and reads 0.
  EXPECT_EQ(gauge.note(1'000'000, t0), 0.0);
  // 33 ms of media, 40 ms of arrival: 7 ms late.
  EXPECT_NEAR(gauge.note(1'033'000, t0 + milliseconds(40)), 7.0, 1e-9);
  // 5 ms earlier than the base predicts: a new base, 0.
  EXPECT_EQ(gauge.note(1'100'000, t0 + milliseconds(95)), 0.0);
  // From the new base, 33 ms of media took 35 ms to arrive, so 2 ms late. The old base would have
  // given 130 - 133 = -3.
  EXPECT_NEAR(gauge.note(1'133'000, t0 + milliseconds(130)), 2.0, 1e-9);
  // A timestamp below the base counts as a negative media difference.
  EXPECT_NEAR(gauge.note(1'090'000, t0 + milliseconds(100)), 15.0, 1e-9);
}

TEST(LatencyWindow, Summaries) {
  LatencyWindow s;
  // Only the third frame carries an age. The fourth passes none and must not erase it, so the
  // summary still reports 12.6.
  for (double t : {10.0, 20.0, 30.0, 40.0}) s.note(t, t == 30.0 ? std::optional<double>(12.6) : std::nullopt);
  auto sum = s.take_summary();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->frames, 4u);
  EXPECT_DOUBLE_EQ(sum->avg_ms, 25.0);
  EXPECT_DOUBLE_EQ(sum->p95_ms, 40.0);
  EXPECT_DOUBLE_EQ(sum->max_ms, 40.0);
  EXPECT_EQ(sum->latest_age_ms, 12.6);
  // The age is rounded to whole milliseconds, 12.6 to 13, while the other figures keep one
  // decimal.
  EXPECT_EQ(latency_summary_line(*sum),
            "[VIEWER-LAT] frames=4 avg_ms=25.0 p95_ms=40.0 max_ms=40.0 age_drift_ms=13");

  // Twenty totals 1..20: p95 at position 18.
  for (int i = 20; i >= 1; --i) s.note(i, std::nullopt);
  // The totals went in from 20 down to 1, so the percentile has to come from their sorted order,
  // not from arrival order. Position 18 counts from 0, hence 19.
  sum = s.take_summary();
  ASSERT_TRUE(sum);
  EXPECT_DOUBLE_EQ(sum->p95_ms, 19.0);
  EXPECT_FALSE(sum->latest_age_ms) << "the age was taken with the previous summary";

  // A summary right after another: nothing.
  s.note(1, 3.0);
  ASSERT_TRUE(s.take_summary());
  EXPECT_FALSE(s.take_summary()) << "no frame since the previous summary";

  // At most 512 totals per window.
  for (int i = 0; i < 600; ++i) s.note(1, std::nullopt);
  // Of 600 totals 88 are not counted. All are equal, so this does not show which ones are left
  // out.
  EXPECT_EQ(s.take_summary()->frames, 512u);
}

}  // namespace
}  // namespace instrument_test
