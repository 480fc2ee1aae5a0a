/*
 * Drives FrameSender as the host would and opens its output with the viewer's end of the same
 * session. Helpers build predictable payloads, read frame headers and reassemble fragments, so a
 * test can compare both the visible flags and counters and the decrypted bytes. The sender keeps
 * state between calls: the sequence counter, the next message id and the two switches taken from
 * the viewer's answer. The tests therefore use a fresh sender and depend on the order of the build
 * calls within them.
 */
#include "corvane_host_core/frame.h"

#include <gtest/gtest.h>

#include <map>

#include "corvane_proto/frame.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/session_pair.h"

namespace frame_test {
namespace {

using corvane_host_core::audio::EncodedAudio;
using corvane_host_core::frame::FrameSender;
using corvane_host_core::frame::Frames;
using corvane_host_core::traits::EncodedPacket;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kVideo = 0x21;
constexpr std::uint8_t kAudio = 0x22;

// Byte i is (7i + seed) mod 256, which repeats every 256 bytes. 65000 is not a multiple of 256, so
// the second 65000-byte chunk starts with 88 where the first starts with 0, and swapped chunks do
// not compare equal.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

struct Header {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint16_t counter;
};

// A malformed frame is reported as a test failure and yields a zeroed header, so the caller goes
// on without reading an empty result.
Header header_of(const Bytes& frame) {
  auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  EXPECT_TRUE(f) << "malformed frame of " << frame.size() << " bytes";
  if (!f) return {};
  return {f->header.msg_type, f->header.flags, f->header.counter};
}

std::vector<std::uint8_t> flags_of(const Frames& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.push_back(header_of(f).flags);
  return out;
}

// The viewer's side: opens every frame and puts fragments back together.
struct Opened {
  Bytes plaintext;
  std::uint32_t message_id = 0;
  std::uint8_t fragment_kind = 0;
  std::size_t fragments = 0;
};

// Takes either one whole frame or the fragments of one message. The first frame without
// FLAG_FRAGMENT ends the call, so a configuration frame and the keyframe after it have to be
// passed in separate calls.
Opened open_all(corvane_core::crypto::NoiseSession& viewer, const Frames& frames) {
  Opened out;
  std::map<std::uint16_t, Bytes> chunks;
  std::uint16_t count = 0;
  for (const auto& frame : frames) {
    auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
    EXPECT_TRUE(f);
    if (!f) return out;
    auto plain = viewer.decrypt_v2(f->body);
    EXPECT_TRUE(plain) << plain.error();
    if (!plain) return out;
    if ((f->header.flags & corvane_proto::FLAG_FRAGMENT) == 0) {
      out.plaintext = std::move(*plain);
      return out;
    }
    // A decrypted fragment starts with 9 bytes, big-endian: message id (0-3), index (4-5),
    // fragment count (6-7) and kind (8). The chunk follows.
    EXPECT_GE(plain->size(), 9u);
    const Bytes& p = *plain;
    out.message_id = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    const auto index = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
    count = static_cast<std::uint16_t>((p[6] << 8) | p[7]);
    out.fragment_kind = p[8];
    chunks[index] = Bytes(p.begin() + 9, p.end());
  }
  // A missing fragment leaves the map short of the announced count, and so does a repeated index,
  // because it overwrites its earlier entry.
  EXPECT_EQ(chunks.size(), count);
  out.fragments = chunks.size();
  // std::map iterates in ascending index order, so the chunks join correctly whatever order the
  // frames came in.
  for (auto& [index, chunk] : chunks) out.plaintext.insert(out.plaintext.end(), chunk.begin(), chunk.end());
  return out;
}

EncodedPacket video(std::size_t n, bool keyframe = false, std::optional<Bytes> config = std::nullopt,
                    std::uint64_t ts = 0) {
  return EncodedPacket{pattern(n), std::move(config), ts, keyframe};
}

// The expected plaintext of a stamped frame: the timestamp as 8 big-endian bytes, then the
// payload.
Bytes with_timestamp(std::uint64_t ts, const Bytes& payload) {
  Bytes out(8 + payload.size());
  corvane_proto::put_u64_be(out.data(), ts);
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  return out;
}

// Where the payload stops being one frame, with and without the timestamp
// prefix, and what a viewer that refuses fragments gets.
TEST(FrameSender, SplitsPayloadsAbove65000BytesIntoSealedFragments) {
  struct Case {
    const char* what;
    std::size_t payload;
    bool timestamps;
    // nullopt means the viewer has not said. It is treated like true; only an explicit false stops
    // fragmentation.
    std::optional<bool> accepts;
    std::vector<std::uint8_t> flags;  // of the frames built
  };
  // The limit of 65000 applies to what is sealed, stamp included: 64992 + 8 = 65000 still fits one
  // frame, 64993 + 8 = 65001 does not. 1 MiB is 1048576 bytes, which is 16 full chunks (1040000)
  // and a 17th of 8576.
  const Case cases[] = {
      {"65000 bytes is one frame", 65000, false, true, {0x0c}},
      {"65001 bytes are two fragments", 65001, false, true, {0x1c, 0x1c}},
      {"an unstated answer still fragments", 65001, false, std::nullopt, {0x1c, 0x1c}},
      {"with timestamps 64992 bytes fill one frame", 64992, true, true, {0x2c}},
      {"with timestamps 64993 bytes are fragmented", 64993, true, true, {0x1c, 0x1c}},
      {"a viewer without fragments gets nothing", 65001, false, false, {}},
      {"a viewer without fragments still gets whole frames", 65000, false, false, {0x0c}},
      {"1 MiB is 17 fragments", 1 << 20, false, true, std::vector<std::uint8_t>(17, 0x1c)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = corvane_testkit::make_session_pair();
    FrameSender sender;
    sender.set_media_timestamps(c.timestamps);
    sender.set_peer_fragmentation(c.accepts);
    const auto packet = video(c.payload, false, std::nullopt, 0x0102030405060708);
    // The capture has to exist before build_video runs, or the warning looked up below would be
    // missed.
    corvane_testkit::LogCapture logs;
    auto frames = sender.build_video(pair.host, packet);
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(flags_of(*frames), c.flags);
    // Dropping the frame is a success with an empty list, not an error. The message id is not used
    // up either. The continue is needed because the checks below read the first flag and open the
    // frames.
    if (c.flags.empty()) {
      auto warned = logs.find("oversized frame dropped: peer advertises no fragmentation (never plaintext)");
      ASSERT_TRUE(warned);
      EXPECT_EQ(*warned->field("len"), std::to_string(c.payload));
      EXPECT_EQ(sender.next_message_id(), 0u);
      continue;
    }
    for (const auto& f : *frames) EXPECT_EQ(header_of(f).type, kVideo);
    const Opened opened = open_all(pair.viewer, *frames);
    // The stamp is added before splitting, so it appears once at the head of the reassembled
    // message and not in each fragment.
    EXPECT_EQ(opened.plaintext, c.timestamps ? with_timestamp(0x0102030405060708, packet.payload) : packet.payload);
    // A fragment's header stays 0x1c with or without timestamps; the 0x20 bit travels in the kind
    // byte inside the sealed part.
    if (c.flags.front() == 0x1c) {
      EXPECT_EQ(opened.fragment_kind, c.timestamps ? 0x20 : 0x00);
    }
  }
}

TEST(FrameSender, KeyframeWithConfigurationComesFirstAsItsOwnFrame) {
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "timestamps" : "no timestamps");
    auto pair = corvane_testkit::make_session_pair();
    FrameSender sender;
    sender.set_media_timestamps(timestamps);
    const Bytes config = pattern(40, 3);
    auto frames = sender.build_video(pair.host, video(1000, true, config, 77));
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    // 0x0d has no 0x20 bit even when timestamps are on, while the keyframe after it changes from
    // 0x0e to 0x2e.
    EXPECT_EQ(header_of((*frames)[0]).flags, 0x0d);
    EXPECT_EQ(header_of((*frames)[1]).flags, timestamps ? 0x2e : 0x0e);
    EXPECT_EQ(header_of((*frames)[0]).counter, 0);
    EXPECT_EQ(header_of((*frames)[1]).counter, 1);
    // The configuration is sealed whole, never behind a timestamp.
    EXPECT_EQ(open_all(pair.viewer, {(*frames)[0]}).plaintext, config);
    EXPECT_EQ(open_all(pair.viewer, {(*frames)[1]}).plaintext,
              timestamps ? with_timestamp(77, pattern(1000)) : pattern(1000));
  }
}

TEST(FrameSender, FragmentedKeyframeCarriesConsecutiveCountersAndTakesOneMessageId) {
  auto pair = corvane_testkit::make_session_pair();
  FrameSender sender;
  sender.set_peer_fragmentation(true);
  // 195001 bytes make three full chunks and a fourth of one byte. The four frames take counters 0
  // to 3 but share message id 0.
  auto key = sender.build_video(pair.host, video(3 * 65000 + 1, true));
  ASSERT_TRUE(key);
  EXPECT_EQ(flags_of(*key), std::vector<std::uint8_t>(4, 0x1e));
  for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ(header_of((*key)[i]).counter, i);
  const Opened first = open_all(pair.viewer, *key);
  EXPECT_EQ(first.message_id, 0u);
  // The keyframe bit 0x02 is in the kind byte as well as in the frame flags 0x1e.
  EXPECT_EQ(first.fragment_kind, 0x02);
  EXPECT_EQ(first.plaintext, pattern(3 * 65000 + 1));

  auto next = sender.build_video(pair.host, video(70000));
  ASSERT_TRUE(next);
  EXPECT_EQ(open_all(pair.viewer, *next).message_id, 1u);
  // The sequence goes on from the keyframe's last fragment, while the message id advances by one
  // per fragmented message.
  EXPECT_EQ(header_of(next->front()).counter, 4);
  EXPECT_EQ(sender.next_message_id(), 2u);
}

TEST(FrameSender, VideoAndAudioShareOneSequenceThatWraps) {
  auto pair = corvane_testkit::make_session_pair();
  FrameSender sender;
  // Without a configuration each audio packet builds one frame and takes one counter, so 65534
  // calls use 0 to 65533.
  const EncodedAudio tiny{Bytes{1}, std::nullopt, 0};
  for (int i = 0; i < 65534; ++i) ASSERT_TRUE(sender.build_audio(pair.host, tiny));
  ASSERT_EQ(sender.next_sequence(), 65534);
  auto v = sender.build_video(pair.host, video(10));
  auto a = sender.build_audio(pair.host, tiny);
  auto v2 = sender.build_video(pair.host, video(10));
  ASSERT_TRUE(v && a && v2);
  EXPECT_EQ(header_of(v->front()).counter, 65534);
  EXPECT_EQ(header_of(a->front()).counter, 65535);
  EXPECT_EQ(header_of(a->front()).type, kAudio);
  // The counter is 16 bits wide, so 65535 is followed by 0.
  EXPECT_EQ(header_of(v2->front()).counter, 0);
}

TEST(FrameSender, AudioFramesAndTheirFailures) {
  auto pair = corvane_testkit::make_session_pair();
  FrameSender sender;
  const Bytes asc = {0x11, 0x90};
  auto with_config = sender.build_audio(pair.host, EncodedAudio{pattern(300), asc, 5});
  ASSERT_TRUE(with_config);
  // As with video, the configuration is a frame of its own ahead of the data: 0x0d, then 0x0c.
  EXPECT_EQ(flags_of(*with_config), (std::vector<std::uint8_t>{0x0d, 0x0c}));
  EXPECT_EQ(open_all(pair.viewer, {(*with_config)[0]}).plaintext, asc);
  EXPECT_EQ(open_all(pair.viewer, {(*with_config)[1]}).plaintext, pattern(300));

  sender.set_media_timestamps(true);
  auto stamped = sender.build_audio(pair.host, EncodedAudio{pattern(300), std::nullopt, 99});
  ASSERT_TRUE(stamped);
  EXPECT_EQ(flags_of(*stamped), std::vector<std::uint8_t>{0x2c});
  EXPECT_EQ(open_all(pair.viewer, *stamped).plaintext, with_timestamp(99, pattern(300)));

  // 64993 bytes behind the 8-byte stamp are one byte too many; audio is never fragmented.
  auto oversized = sender.build_audio(pair.host, EncodedAudio{pattern(64993), std::nullopt, 0});
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message(), "build_audio: oversized audio packet (65001 B) — never fragmented");

  auto empty_audio = sender.build_audio(pair.host, EncodedAudio{});
  ASSERT_FALSE(empty_audio);
  EXPECT_EQ(empty_audio.error().message(), "build_audio: empty packet");
  auto empty_video = sender.build_video(pair.host, EncodedPacket{});
  ASSERT_FALSE(empty_video);
  EXPECT_EQ(empty_video.error().message(), "build_video: empty packet");
}

TEST(FrameSender, SealingFailureIsReturned) {
  // A default-constructed session has been through no handshake, so it has nothing to seal with.
  // Both builders must hand that error back instead of returning a frame.
  corvane_core::crypto::NoiseSession no_transport;
  FrameSender sender;
  auto v = sender.build_video(no_transport, video(10));
  ASSERT_FALSE(v);
  EXPECT_FALSE(v.error().message().empty());
  EXPECT_FALSE(sender.build_audio(no_transport, EncodedAudio{Bytes{1}, std::nullopt, 0}));
}

TEST(FrameSender, ClientInfoSwitches) {
  FrameSender sender;
  EXPECT_EQ(sender.peer_fragmentation(), FrameSender::PeerFragmentation::Unstated);
  sender.set_peer_fragmentation(false);
  EXPECT_EQ(sender.peer_fragmentation(), FrameSender::PeerFragmentation::No);
  sender.set_peer_fragmentation(true);
  EXPECT_EQ(sender.peer_fragmentation(), FrameSender::PeerFragmentation::Yes);
  // Clearing the answer goes back to Unstated; the earlier Yes does not stick.
  sender.set_peer_fragmentation(std::nullopt);
  EXPECT_EQ(sender.peer_fragmentation(), FrameSender::PeerFragmentation::Unstated);
}

}  // namespace
}  // namespace frame_test
