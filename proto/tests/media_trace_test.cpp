/*
 * Checks the clock probe messages, the sample computed from them and the switch that turns tracing
 * on. A ping carries one number; a pong carries three timestamps, which `from_pong` combines with
 * the local arrival time t4 to get the round trip, the clock offset and a midpoint on each side.
 * Pongs and timings that do not qualify yield an empty result.
 */
#include "corvane_proto/media_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "corvane_testkit/hex.h"

namespace media_trace_test {
namespace {
using namespace corvane_proto;
using namespace corvane_proto::media_trace;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ClockTrace, PingBytes) {
  // Six header bytes come first, then the number in eight bytes, most significant first; the
  // distinct bytes on the next line would expose a wrong order.
  EXPECT_EQ(to_hex(ClockTracePing::encode(1)), "4356435401010000000000000001");
  EXPECT_EQ(to_hex(ClockTracePing::encode(0x0102030405060708ULL)), "4356435401010102030405060708");
  EXPECT_EQ(ClockTracePing::encode(kMax).size(), CLOCK_TRACE_PING_LEN);
}

TEST(ClockTrace, PongDecodeTable) {
  // A 30-byte pong: six header bytes, then 100, 1000 and 1010 as big-endian 64-bit numbers.
  const std::string good = "435643540102 0000000000000064 00000000000003e8 00000000000003f2";
  struct Case {
    const char* what;
    std::string hex;
    std::optional<ClockTracePong> want;
  } cases[] = {
      {"valid", good, ClockTracePong{100, 1000, 1010}},
      {"kind ping", "435643540101 0000000000000064 00000000000003e8 00000000000003f2", std::nullopt},
      {"version 2", "435643540202 0000000000000064 00000000000003e8 00000000000003f2", std::nullopt},
      {"wrong magic", "435643550102 0000000000000064 00000000000003e8 00000000000003f2", std::nullopt},
      {"31 bytes", good + "00", std::nullopt},
      {"29 bytes", good.substr(0, good.size() - 2), std::nullopt},
      {"a ping", "4356435401010000000000000001", std::nullopt},
      {"an 8-byte plain echo", "00000000000003e8", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClockTracePong::decode(from_hex(c.hex)), c.want) << c.what;
  }
}

// In the first row the round trip is (150 - 100) - (1010 - 1000) = 40 and the offset is ((1000 -
// 100) + (1010 - 150)) / 2 = 880. The division rounds toward zero, so a sum of -3 gives -1. There
// is no sample when either clock runs backwards, the peer's interval exceeds the whole trip, or
// the offset does not fit a signed 64-bit integer.
TEST(ClockTrace, SampleFromPong) {
  struct Case {
    const char* what;
    // t1 and t4 are read on the local clock, t2 and t3 on the peer's, so only differences within a
    // pair are durations.
    std::uint64_t t1, t2, t3, t4;
    std::optional<ClockSample> want;
  } cases[] = {
      {"worked example", 100, 1000, 1010, 150, ClockSample{40, 880, 1005, 125}},
      {"peer behind us", 5000, 1000, 1002, 5010, ClockSample{8, -4004, 1001, 5005}},
      {"sum -1 rounds toward zero", 0, 0, 0, 1, ClockSample{1, 0, 0, 0}},
      {"sum -3 gives -1", 0, 0, 0, 3, ClockSample{3, -1, 0, 1}},
      {"sum 3 gives 1", 0, 3, 3, 3, ClockSample{3, 1, 3, 1}},
      {"no processing time, zero round trip", 7, 7, 7, 7, ClockSample{0, 0, 7, 7}},
      {"t4 before t1", 100, 1000, 1010, 99, std::nullopt},
      {"t3 before t2", 100, 1010, 1000, 150, std::nullopt},
      {"peer took longer than the round trip", 100, 1000, 1060, 150, std::nullopt},
      {"midpoints of huge values do not overflow", kMax - 1, kMax - 1, kMax, kMax, ClockSample{0, 0, kMax - 1, kMax - 1}},
      {"largest offset that fits", 0, kMax, kMax, kMax, ClockSample{kMax, std::numeric_limits<std::int64_t>::max(),
                                                                   kMax, kMax / 2}},
      {"offset above i64", 0, kMax, kMax, 0, std::nullopt},
      {"offset below i64", kMax, 0, 0, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClockSample::from_pong({c.t1, c.t2, c.t3}, c.t4), c.want) << c.what;
  }
  // Midpoints are exact floors of the average near the top of the range.
  const auto s = ClockSample::from_pong({kMax - 3, kMax - 2, kMax - 1}, kMax);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->peer_mid_us, kMax - 2);  // floor((max-2 + max-1) / 2)
  EXPECT_EQ(s->local_mid_us, kMax - 2);  // floor((max-3 + max) / 2)
  // The local interval is 3 and the peer's is 1, which leaves 2.
  EXPECT_EQ(s->rtt_us, 2u);
}

TEST(ClockTrace, EnabledOnlyByTheTextOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  } cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"true", false}, {"11", false},
      {"1 ", false},    {" 1", false}, {"\xff", false}, {"1", true},
  };
  for (const auto& c : cases) {
    // A string_view cannot be built from a null pointer, so an unset value is passed as nullopt.
    const auto value = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    EXPECT_EQ(media_trace_from(value), c.enabled) << (c.value ? c.value : "(unset)");
  }
  // Also proves that the function can run at compile time.
  static_assert(media_trace_from("1") && !media_trace_from(std::nullopt));
}

}  // namespace
}  // namespace media_trace_test
