// The relay send queue's rules on literal times: stale-video dropping, the
// send-buffer target and its hysteresis, the write tally.
#include "corvane_host_core/io/relay_queue.h"

#include <cmath>
#include <limits>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/log_capture.h"

namespace relay_queue_test {
namespace {
using namespace corvane_host_core::transport::relay_queue;
using corvane_proto::Bytes;
namespace mt = corvane_proto::msg_type;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Bytes video(std::uint8_t flags, std::size_t body = 16) {
  return corvane_proto::build_raw_message(mt::VIDEO_FRAME, flags, 0, Bytes(body, 0xaa));
}
Bytes audio() { return corvane_proto::build_raw_message(mt::AUDIO_FRAME, 0x0c, 0, Bytes(12, 0xbb)); }

constexpr std::uint8_t DELTA = 0x0c;
constexpr std::uint8_t KEY = 0x0e;
constexpr std::uint8_t CONFIG = 0x0d;
constexpr std::uint8_t FRAG = 0x1c;
constexpr std::uint8_t FRAG_KEY = 0x1e;

// Judges a whole batch whose frames all waited `age`.
std::vector<Verdict> judge_batch(const std::vector<Bytes>& frames, bool is_video, Duration age, bool& drop) {
  BatchJudge judge(is_video, age);
  std::vector<Verdict> out;
  for (const auto& f : frames) out.push_back(judge.judge(f, age, drop));
  return out;
}

const auto S = Verdict::Send;
const auto D = Verdict::Drop;

// The relay routes what it does not read itself to the host's current
// session: only the relay's own messages may outlive their connection.
TEST(RelayQueue, FramesForTheRelayAreToldFromSessionFrames) {
  const auto plain = [](std::uint8_t type) { return corvane_proto::build_raw_message(type, 0, 0, Bytes{0x90}); };
  struct Case {
    Bytes frame;
    bool to_relay;
  };
  const Case cases[] = {
      {plain(mt::AGENT_REGISTER), true},
      {plain(mt::HEARTBEAT), true},
      {plain(mt::MSG_WAKE_INFO), true},
      {plain(mt::MSG_AGENT_SLEEP), true},
      {plain(mt::MSG_PAIRING_INIT), true},
      {plain(mt::UNPAIR), true},
      {plain(mt::PAIRED_CLIENT_UPLOAD), true},
      {plain(mt::UNPAIR_ACK), true},
      {plain(mt::HOST_INVENTORY), true},
      {plain(mt::AUTH_RESPONSE), false},
      {plain(mt::SESSION_END), false},
      {plain(mt::NOISE_HANDSHAKE), false},
      {plain(mt::DISPLAY_INFO), false},
      {plain(mt::MSG_CAPABILITIES), false},
      {plain(mt::CURSOR_SYNC), false},
      {video(DELTA), false},
      {audio(), false},
      // A relay type sealed is no relay message; an unknown type is kept to its session.
      {corvane_proto::build_raw_message(mt::HOST_INVENTORY, 0x0c, 0, Bytes{0x90}), false},
      {plain(0xee), false},
      {Bytes{mt::HEARTBEAT}, false},
      {Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.frame));
    EXPECT_EQ(addressed_to_relay(c.frame), c.to_relay);
  }
  EXPECT_FALSE(holds_session_frames({plain(mt::MSG_WAKE_INFO), plain(mt::HOST_INVENTORY)}, false));
  EXPECT_TRUE(holds_session_frames({plain(mt::MSG_WAKE_INFO), plain(mt::CURSOR_SYNC)}, false));
  EXPECT_TRUE(holds_session_frames({plain(mt::MSG_WAKE_INFO)}, true)) << "a video batch is a session's";
}

TEST(RelayQueue, StaleDeltaVideoIsDroppedUntilAKeyframeOrConfigurationPasses) {
  bool drop = false;
  const auto limit = milliseconds(250);
  // Exactly 250 ms is still fresh; a nanosecond more is stale, for the whole packet.
  EXPECT_EQ(judge_batch({video(FRAG), video(FRAG)}, true, limit, drop), (std::vector{S, S}));
  EXPECT_FALSE(drop);
  EXPECT_EQ(judge_batch({video(FRAG), video(FRAG_KEY)}, true, limit + nanoseconds(1), drop), (std::vector{D, D}));
  EXPECT_TRUE(drop);
  // Every later delta packet goes too, however fresh.
  EXPECT_EQ(judge_batch({video(DELTA)}, true, milliseconds(0), drop), (std::vector{D}));
  // A keyframe packet is written whole, however old, and ends the run.
  EXPECT_EQ(judge_batch({video(CONFIG), video(KEY), video(DELTA)}, true, seconds(2), drop), (std::vector{S, S, S}));
  EXPECT_FALSE(drop);
  EXPECT_EQ(judge_batch({video(DELTA)}, true, milliseconds(10), drop), (std::vector{S}));

  // A configuration piece alone also ends a run.
  drop = true;
  EXPECT_EQ(judge_batch({video(CONFIG)}, true, seconds(5), drop), (std::vector{S}));
  EXPECT_FALSE(drop);
  // A fragmented keyframe is judged by its first fragment.
  drop = true;
  EXPECT_EQ(judge_batch({video(FRAG_KEY), video(FRAG_KEY), video(FRAG_KEY)}, true, seconds(1), drop),
            (std::vector{S, S, S}));
  EXPECT_FALSE(drop);
}

TEST(RelayQueue, FramesOutsideVideoPacketsAreJudgedAlone) {
  bool drop = false;
  // Audio and control frames are never dropped, however old, even during a run.
  drop = true;
  const Bytes control = corvane_proto::build_raw_message(mt::CURSOR_SYNC, 0, 0, Bytes(4, 1));
  EXPECT_EQ(judge_batch({audio()}, false, seconds(10), drop), (std::vector{S}));
  EXPECT_EQ(judge_batch({control}, false, seconds(10), drop), (std::vector{S}));
  EXPECT_TRUE(drop);
  // A delta video frame queued as a single frame follows the same staleness rule on its own wait.
  drop = false;
  EXPECT_EQ(judge_batch({video(DELTA)}, false, milliseconds(250), drop), (std::vector{S}));
  EXPECT_EQ(judge_batch({video(DELTA)}, false, milliseconds(251), drop), (std::vector{D}));
  EXPECT_TRUE(drop);
  EXPECT_EQ(judge_batch({video(DELTA)}, false, milliseconds(1), drop), (std::vector{D}));
  EXPECT_EQ(judge_batch({video(KEY)}, false, seconds(3), drop), (std::vector{S}));
  EXPECT_FALSE(drop);
  // Frames too short for a header are sent whatever the state.
  drop = true;
  const Bytes stub{mt::VIDEO_FRAME, 0x0c, 0, 0};
  EXPECT_EQ(judge_batch({stub}, true, seconds(3), drop), (std::vector{S}));
  EXPECT_EQ(judge_batch({stub}, false, seconds(3), drop), (std::vector{S}));
  EXPECT_EQ(judge_batch({Bytes{mt::VIDEO_FRAME}}, true, seconds(3), drop), (std::vector{S}));
}

TEST(RelayQueue, MixedPacketKeepsItsVideoDecisionWhileOtherFramesFollowTheirOwnRules) {
  // Stale packet: its media frames go; an audio frame riding in it and the
  // configuration piece do not.
  bool drop = false;
  EXPECT_EQ(judge_batch({video(DELTA), audio(), video(CONFIG), video(KEY)}, true, seconds(1), drop),
            (std::vector{D, S, S, D}));
  // The configuration piece turned the run off; the packet's decision stood.
  EXPECT_FALSE(drop);
}

TEST(RelayQueue, SendBufferTargetIsAQuarterSecondOfMediaWithinBounds) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double video, audio;
    std::uint64_t want;
  };
  const Case cases[] = {
      {8'000'000, 128'000, 262'144},  // 258,000 raised to the floor
      {16'000'000, 0, 500'000},
      {200'000'000, 0, 4'194'304},
      {0, 0, 4'194'304},
      {nan, 0, 4'194'304},
      {-5, 0, 4'194'304},
      {inf, 0, 4'194'304},
      {16'000'000, -64'000, 500'000},
      {16'000'000, nan, 500'000},
      {16'000'000, inf, 500'000},
      {0, 128'000, 262'144},
      {1e300, 0, 4'194'304},
      {40'000'000, 500'000, 1'281'250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.video << " + " << c.audio);
    EXPECT_EQ(send_buffer_target(c.video, c.audio), c.want);
  }
}

TEST(RelayQueue, SendBufferIsRequestedAgainOnlyAfterAnEighthMove) {
  EXPECT_TRUE(send_buffer_moved(0, 262'144));
  EXPECT_FALSE(send_buffer_moved(1'000'000, 1'000'000));
  EXPECT_FALSE(send_buffer_moved(1'000'000, 1'100'000));
  EXPECT_FALSE(send_buffer_moved(1'000'000, 1'124'999));
  EXPECT_TRUE(send_buffer_moved(1'000'000, 1'125'000));
  EXPECT_FALSE(send_buffer_moved(1'000'000, 875'001));
  EXPECT_TRUE(send_buffer_moved(1'000'000, 875'000));
}

TEST(RelayQueue, QueueAgeIsMeasuredFromTheOldestBatch) {
  SendQueue q;
  const Instant t0{seconds(100)};
  EXPECT_EQ(q.age(t0), Duration::zero());
  q.push(t0);
  q.push(t0 + milliseconds(40));
  EXPECT_EQ(q.age(t0 + milliseconds(100)), milliseconds(100));
  EXPECT_EQ(q.age(t0 - milliseconds(1)), Duration::zero());
  q.pop_oldest();
  EXPECT_EQ(q.age(t0 + milliseconds(100)), milliseconds(60));
  q.pop_newest();
  EXPECT_TRUE(q.empty());
}

TEST(RelayQueue, OnlySuccessfulWritesReachTheTally) {
  corvane_proto::acct::ByteTally tally;
  const Bytes v = corvane_proto::build_raw_message(mt::VIDEO_FRAME, KEY, 7, Bytes(10, 0));
  note_write_outcome(tally, corvane_proto::acct::ByteTally::describe(v), false);
  EXPECT_EQ(tally, corvane_proto::acct::ByteTally{});
  note_write_outcome(tally, corvane_proto::acct::ByteTally::describe(v), true);
  note_write_outcome(tally, corvane_proto::acct::ByteTally::describe(Bytes{1, 2, 3}), true);
  EXPECT_EQ(tally.video_msgs, 1u);
  EXPECT_EQ(tally.video_bytes, v.size());
  EXPECT_EQ(tally.vseq_lo, 7);
  EXPECT_EQ(tally.other_msgs, 1u);
  EXPECT_EQ(tally.other_bytes, 3u);
}

TEST(RelayQueue, AppliesTheSendBufferToASocketAndReportsARefusal) {
  corvane_testkit::LogCapture logs;
  const std::string sized = "[CV-HOST-RELAY-SNDBUF] relay socket send buffer sized from the video ceiling";
  const std::string failed = "[CV-HOST-RELAY-SNDBUF] set failed";

  apply_send_buffer(std::nullopt, 500'000);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  apply_send_buffer(fds[0], 0);
  EXPECT_EQ(logs.records().size(), 0u);

  apply_send_buffer(fds[0], 300'000);
  auto rec = logs.find(sized);
  ASSERT_TRUE(rec) << logs.dump();
  EXPECT_EQ(*rec->field("requested"), "300000");
  EXPECT_NE(*rec->field("actual"), "0");
  ::close(fds[0]);
  ::close(fds[1]);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  apply_send_buffer(pipe_fds[0], 300'000);
  auto warn = logs.find(failed);
  ASSERT_TRUE(warn) << logs.dump();
  EXPECT_EQ(*warn->field("requested"), "300000");
  EXPECT_FALSE(warn->field("error")->empty());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace relay_queue_test
