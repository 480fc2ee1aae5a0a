// The display sink's media-trace window: gaps between a stage's events and
// the window that starts again at every snapshot.
#include "corvane_viewer_core/display_trace.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace display_trace_test {
namespace {

using namespace corvane_viewer_core::display_trace;

// pts_us is empty for a picture without a time; such an event still counts and can still end the
// largest gap.
struct Event {
  std::uint64_t at_us;
  std::optional<std::uint64_t> pts_us;
};

struct GapCase {
  const char* name;
  std::vector<Event> events;
  StageSnapshot want;
};

class StageGaps : public testing::TestWithParam<GapCase> {};

TEST_P(StageGaps, RecordTheLargestGapAndThePictureThatEndedIt) {
  DisplayTraceWindow w;
  for (const auto& e : GetParam().events) w.record(Stage::SampleBuilt, e.at_us, e.pts_us);
  const auto s = w.take();
  EXPECT_EQ(s.sample_built, GetParam().want);
  EXPECT_EQ(s.decoded, StageSnapshot{});
  EXPECT_EQ(s.layer_enqueued, StageSnapshot{});
  EXPECT_FALSE(s.renderer);
}

// The expected values are the event count, the largest gap, then the picture time and clock time
// of the event that ended it. At 1000, 1010, 1050 and 1060 the gaps are 10, 40 and 10, so 40 is
// kept with picture 3 at 1050. A step back from 500 to 400 is counted but gives gap 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StageGaps,
    testing::Values(GapCase{"first_event_has_no_gap", {{1000, 5}}, {1, 0, std::nullopt, std::nullopt}},
                    GapCase{"largest_gap_wins", {{1000, 1}, {1010, 2}, {1050, 3}, {1060, 4}}, {4, 40, 3, 1050}},
                    GapCase{"equal_gap_keeps_the_first", {{0, 1}, {20, 2}, {40, 3}}, {3, 20, 2, 20}},
                    GapCase{"picture_without_time", {{100, 1}, {300, std::nullopt}}, {2, 200, std::nullopt, 300}},
                    GapCase{"clock_went_back", {{500, 1}, {400, 2}}, {2, 0, std::nullopt, std::nullopt}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(DisplayTraceWindow, ASnapshotStartsANewWindowMeasuredFromTheLastEvent) {
  DisplayTraceWindow w;
  w.record(Stage::Decoded, 1000, 1);
  w.record(Stage::Decoded, 1100, 2);
  w.record(Stage::LayerEnqueued, 1200, 2);
  const auto first = w.take();
  EXPECT_EQ(first.decoded, (StageSnapshot{2, 100, 2, 1100}));
  EXPECT_EQ(first.layer_enqueued, (StageSnapshot{1, 0, std::nullopt, std::nullopt}));

  // Taking again with no events in between gives zero counts, yet must not lose the time of the
  // last event.
  const auto empty = w.take();
  EXPECT_EQ(empty.decoded, StageSnapshot{});
  EXPECT_EQ(empty.layer_enqueued, StageSnapshot{});

  w.record(Stage::Decoded, 1130, 3);
  // 1130 - 1100 = 30: the gap runs from the last Decoded event, two snapshots back, so a stall
  // that spans a snapshot is still seen, while the count restarts at 1.
  EXPECT_EQ(w.take().decoded, (StageSnapshot{1, 30, 3, 1130}));
}

}  // namespace
}  // namespace display_trace_test
