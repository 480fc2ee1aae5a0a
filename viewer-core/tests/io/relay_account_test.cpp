// The relay client's pure parts: the candidate list and the per-window byte
// account on literal instants.
#include <gtest/gtest.h>

#include "corvane_proto/frame.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/virtual_clock.h"
#include "corvane_viewer_core/io/relay.h"

namespace relay_account_test {
namespace {
namespace relay = corvane_viewer_core::transport::relay;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds an 8-byte header plus the body, so the default frame is 18 bytes long. The counter is
// what the window reports as the video range.
Bytes frame(std::uint8_t type, std::uint16_t counter, std::size_t body = 10) {
  return corvane_proto::build_raw_message(type, 0x0c, counter, Bytes(body, 0));
}

TEST(RelayCandidates, TrimmedDistinctFirstFour) {
  using V = std::vector<std::string>;
  // A list that comes out empty is what the client reports as having no configured candidates.
  EXPECT_EQ(relay::candidate_list({}), V{});
  EXPECT_EQ(relay::candidate_list({"", "  ", "\t"}), V{});
  // Trimming comes before the comparison, so the padded copy counts as a duplicate; the first
  // occurrence keeps its place.
  EXPECT_EQ(relay::candidate_list({"wss://a/ws", " wss://a/ws ", "wss://b/ws"}), (V{"wss://a/ws", "wss://b/ws"}));
  EXPECT_EQ(relay::candidate_list({"wss://1", "wss://2", "wss://3", "wss://4", "wss://5"}),
            (V{"wss://1", "wss://2", "wss://3", "wss://4"}));
  // A blank among the first four still uses up its place.
  EXPECT_EQ(relay::candidate_list({"wss://1", "", "wss://3", "wss://4", "wss://5"}),
            (V{"wss://1", "wss://3", "wss://4"}));
  // Byte-for-byte comparison after trimming.
  EXPECT_EQ(relay::candidate_list({"wss://A", "wss://a"}), (V{"wss://A", "wss://a"}));
}

TEST(RelayAccount, WindowCountsEachClassAndTheVideoCounters) {
  corvane_testkit::VirtualClock clock;
  // The window has no timer: it learns the time only from the instant passed with each frame, so
  // literal instants are enough to drive it.
  relay::AccountWindow window;
  const auto t0 = clock.now();
  EXPECT_FALSE(window.record(frame(0x21, 7), t0));
  EXPECT_FALSE(window.record(frame(0x21, 8), t0 + 100ms));
  EXPECT_FALSE(window.record(frame(0x22, 1), t0 + 200ms));
  EXPECT_FALSE(window.record(Bytes{1, 2, 3, 4}, t0 + 300ms));  // shorter than a header: other
  // Exactly 1000 ms after the first frame is enough to close the window, and this frame is added
  // before the totals are returned.
  const auto line = window.record(frame(0x21, 9), t0 + 1000ms);  // closes the window, counted in it
  ASSERT_TRUE(line);
  EXPECT_EQ(line->window_us, 1'000'000u);
  EXPECT_EQ(line->tally.video_msgs, 3u);
  // Three frames of 18 bytes each, 54 in all.
  EXPECT_EQ(line->tally.video_bytes, 3 * 18u);
  // The range runs from 7 to 9. The audio frame carried counter 1, so a lower bound of 1 would
  // mean that audio leaked into it.
  EXPECT_EQ(line->tally.vseq_lo, 7);
  EXPECT_EQ(line->tally.vseq_hi, 9);
  EXPECT_EQ(line->tally.audio_msgs, 1u);
  EXPECT_EQ(line->tally.other_msgs, 1u);
  EXPECT_EQ(line->tally.other_bytes, 4u);

  // Two frames 5 s apart: the second closes the window that the first
  // opened; a third right after opens a new window and writes nothing.
  const auto t1 = t0 + 10s;
  EXPECT_FALSE(window.record(frame(0x40, 0), t1));
  const auto slow = window.record(frame(0x40, 0), t1 + 5s);
  ASSERT_TRUE(slow);
  // Measured from the frame at t1, not from the close of the previous window 9 s before it: idle
  // time between windows is not counted.
  EXPECT_EQ(slow->window_us, 5'000'000u);
  EXPECT_EQ(slow->tally.other_msgs, 2u);
  // Without a video frame there is no range, which differs from a range that starts at 0.
  EXPECT_EQ(slow->tally.vseq_lo, std::nullopt);
  EXPECT_FALSE(window.record(frame(0x40, 0), t1 + 5s + 1ms));
}

TEST(RelayAccount, LogLineFieldsInOrder) {
  corvane_testkit::LogCapture logs;
  relay::AccountLine line;
  line.t_mono_us = 42;
  line.window_us = 1'000'500;
  line.tally.other_bytes = 12;
  line.tally.other_msgs = 1;
  // Emitted once with no video range and once with 7 to 9, so that the two forms can be compared
  // below.
  relay::emit_viewer_acct(line);
  line.tally.vseq_lo = 7;
  line.tally.vseq_hi = 9;
  relay::emit_viewer_acct(line);
  const auto lines = logs.with_message("[CV-ACCT-VIEWER] arrived");
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> names;
  for (const auto& f : lines[0].fields) names.push_back(f.name);
  // The order of the names is pinned along with the set, so adding or moving a field breaks this
  // check.
  EXPECT_EQ(names, (std::vector<std::string>{"acct_schema", "t_mono_us", "window_us", "in_video_bytes",
                                             "in_video_msgs", "in_audio_bytes", "in_audio_msgs", "in_other_bytes",
                                             "in_other_msgs", "vseq_lo", "vseq_hi"}));
  EXPECT_EQ(lines[0].level, corvane_core::logging::Level::Info);
  EXPECT_EQ(*lines[0].field("acct_schema"), "1");
  EXPECT_EQ(*lines[0].field("window_us"), "1000500");
  // An absent range is written as -1, so that the field is present in every line and cannot be
  // confused with counter 0.
  EXPECT_EQ(*lines[0].field("vseq_lo"), "-1");
  EXPECT_EQ(*lines[0].field("vseq_hi"), "-1");
  EXPECT_EQ(*lines[1].field("vseq_lo"), "7");
  EXPECT_EQ(*lines[1].field("vseq_hi"), "9");
}

}  // namespace
}  // namespace relay_account_test
