/*
 * Tests the byte tally that sorts frames into video, audio and other, and the window clock that
 * says when a period is over. The tally is fed both directly with record and in two steps with
 * describe and record_desc, which must agree. The clock runs on virtual time, so its limits are
 * checked to the millisecond without waiting.
 */
#include "corvane_proto/acct.h"

#include <gtest/gtest.h>

#include <limits>

#include "corvane_proto/frame.h"
#include "corvane_testkit/virtual_clock.h"

namespace acct_test {
namespace {
using namespace corvane_proto;
using namespace corvane_proto::acct;
using namespace std::chrono_literals;

// Builds a frame of body_len zero bytes behind a header; the totals below count 8 header bytes, so
// a body of 92 gives 100.
Bytes frame(std::uint8_t type, std::uint16_t counter, std::size_t body_len) {
  return build_raw_message(type, FLAGS_SEALED, counter, Bytes(body_len, 0));
}

TEST(ByteTally, CountsByClassWithVideoSequenceBounds) {
  ByteTally t;
  t.record(Bytes(7, 0x21));  // under a header: other, whatever byte 0 says
  EXPECT_EQ(t.other_bytes, 7u);
  EXPECT_EQ(t.other_msgs, 1u);
  EXPECT_FALSE(t.vseq_lo);

  t.record(frame(0x21, 0x0102, 92));  // 100 bytes
  EXPECT_EQ(t.video_bytes, 100u);
  EXPECT_EQ(t.video_msgs, 1u);
  EXPECT_EQ(t.vseq_lo, 258);
  EXPECT_EQ(t.vseq_hi, 258);

  // The bounds are the first and the latest counter, not the smallest and largest: 5 after 258
  // leaves vseq_lo alone and sets vseq_hi.
  t.record(frame(0x21, 5, 0));
  EXPECT_EQ(t.vseq_lo, 258);
  EXPECT_EQ(t.vseq_hi, 5);
  EXPECT_EQ(t.video_bytes, 108u);

  t.record(frame(0x22, 9, 12));
  t.record(frame(0x40, 3, 2));
  EXPECT_EQ(t.audio_bytes, 20u);
  EXPECT_EQ(t.audio_msgs, 1u);
  // 7 bytes from the headerless input plus 2 + 8 from the 0x40 frame.
  EXPECT_EQ(t.other_bytes, 17u);
  EXPECT_EQ(t.other_msgs, 2u);
  EXPECT_EQ(t.vseq_hi, 5);  // only video moves the bounds

  // describe + record_desc counts the same as record.
  ByteTally two_step;
  for (const Bytes& f : {Bytes(7, 0x21), frame(0x21, 0x0102, 92), frame(0x21, 5, 0), frame(0x22, 9, 12),
                         frame(0x40, 3, 2)}) {
    two_step.record_desc(ByteTally::describe(f));
  }
  EXPECT_EQ(two_step, t);

  EXPECT_EQ(ByteTally::describe(Bytes(7, 0x21)), (FrameDesc{7, std::nullopt, FrameClass::Other}));
  // An audio descriptor carries its counter too, although recording it leaves the video bounds
  // alone.
  EXPECT_EQ(ByteTally::describe(frame(0x22, 0xfffe, 1)), (FrameDesc{9, 0xfffe, FrameClass::Audio}));

  // A reset is a new tally.
  t = ByteTally{};
  EXPECT_FALSE(t.vseq_lo);
  EXPECT_EQ(t.video_bytes, 0u);
}

TEST(ByteTally, CountersSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  ByteTally t;
  t.video_bytes = kMax - 10;
  t.video_msgs = kMax;
  // Plain addition would wrap to 89 here.
  t.record_desc(FrameDesc{100, 1, FrameClass::Video});
  EXPECT_EQ(t.video_bytes, kMax);
  EXPECT_EQ(t.video_msgs, kMax);
  t.other_bytes = 1;
  t.record_desc(FrameDesc{kMax, std::nullopt, FrameClass::Other});
  EXPECT_EQ(t.other_bytes, kMax);
}

TEST(WindowClock, ArmsOnceAndFiresAfterThePeriod) {
  corvane_testkit::VirtualClock clock;
  WindowClock w(1s);
  EXPECT_FALSE(w.take_due(clock.now()));  // not armed

  const auto start = clock.now();
  w.arm(start);
  clock.advance(400ms);
  w.arm(clock.now());  // already armed: keeps the first start
  clock.advance(599ms);
  EXPECT_FALSE(w.take_due(clock.now()));  // 999 ms
  clock.advance(1ms);
  EXPECT_EQ(w.take_due(clock.now()), 1000000u);
  EXPECT_FALSE(w.armed());
  EXPECT_FALSE(w.take_due(clock.now() + 5s));  // disarmed by the take

  w.arm(clock.now());
  clock.advance(2500ms);
  // The time really elapsed is returned, in microseconds, not the nominal period.
  EXPECT_EQ(w.take_due(clock.now()), 2500000u);

  // An instant before the start counts as no time at all.
  w.arm(clock.now());
  EXPECT_FALSE(w.take_due(clock.now() - 3s));
  WindowClock zero(0s);
  zero.arm(clock.now());
  // With a period of zero, no elapsed time is already enough, so the result is a present 0 and not
  // an empty optional.
  EXPECT_EQ(zero.take_due(clock.now() - 3s), 0u);
}

}  // namespace
}  // namespace acct_test
