// The host's media framing against the viewer's receive path: packets built
// by the host's FrameSender, sealed with the host end of a real session,
// opened by the viewer's dispatch and reassembler with the viewer end.
// Neither side's own tests can show that the two agree on flags, timestamp
// placement, fragment headers and nonce order; this does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_host_core/frame.h"
#include "corvane_proto/frame.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/session_pair.h"
#include "corvane_viewer_core/reassembler.h"
#include "corvane_viewer_core/receive.h"

namespace media_agreement_test {
namespace {

namespace receive = corvane_viewer_core::receive;
using corvane_host_core::audio::EncodedAudio;
using corvane_host_core::frame::FrameSender;
using corvane_host_core::frame::Frames;
using corvane_host_core::traits::EncodedPacket;
using corvane_proto::Bytes;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The viewer's end: every wire frame through dispatch, fragments gathered.
struct Viewer {
  explicit Viewer(corvane_core::crypto::NoiseSession& s) : session(s) {}

  receive::ReceiveOutput take(const Bytes& frame) {
    const auto parsed = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::AsPresent);
    EXPECT_TRUE(parsed) << "the host built a frame the viewer cannot parse";
    if (!parsed) return receive::Ignore{};
    return receive::dispatch(parsed->header, parsed->body, session, reassembler, stats);
  }

  // Every frame of one packet: what the non-Ignore outputs were.
  std::vector<receive::ReceiveOutput> take_all(const Frames& frames) {
    std::vector<receive::ReceiveOutput> out;
    for (const auto& f : frames) {
      auto o = take(f);
      if (!std::holds_alternative<receive::Ignore>(o)) out.push_back(std::move(o));
    }
    return out;
  }

  corvane_core::crypto::NoiseSession& session;
  corvane_viewer_core::reassembler::FragmentReassembler reassembler{0x5eed};
  receive::ReceiveStats stats;
};

std::string kind_of(const receive::ReceiveOutput& o) {
  if (std::holds_alternative<receive::Video>(o)) return "video";
  if (std::holds_alternative<receive::VideoConfig>(o)) return "video config";
  if (std::holds_alternative<receive::Audio>(o)) return "audio";
  if (std::holds_alternative<receive::AudioConfig>(o)) return "audio config";
  if (std::holds_alternative<receive::VideoGap>(o)) return "gap";
  return "other #" + std::to_string(o.index());
}

TEST(MediaAgreement, EveryPacketArrivesAsTheHostBuiltIt) {
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "with timestamps" : "without timestamps");
    auto pair = corvane_testkit::make_session_pair();
    FrameSender sender;
    sender.set_peer_fragmentation(true);
    sender.set_media_timestamps(timestamps);
    Viewer viewer(pair.viewer);
    const std::size_t prefix = timestamps ? 8 : 0;
    const Bytes sps_pps{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
    const Bytes opus_head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};

    struct Video {
      std::size_t size;
      bool keyframe;
      bool config;
      std::size_t wire_frames;  // the configuration frame included
    };
    // Sizes around the single-frame limit: 65000 plaintext bytes (payload and
    // timestamp prefix) travel whole, one more byte is fragmented.
    const std::vector<Video> packets = {
        {2000, true, true, 2},      {1500, false, false, 1},   {150'000, true, true, 4},
        {70'000, false, false, 2},  {65'000 - prefix, false, false, 1},
        {65'001 - prefix, false, false, 2},                    {10, false, false, 1},
    };
    std::uint64_t ts = 1'000'000;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("video packet " + std::to_string(i));
      const auto& p = packets[i];
      EncodedPacket packet{pattern(p.size, static_cast<std::uint8_t>(i)), std::nullopt, ts, p.keyframe};
      if (p.config) packet.codec_config = sps_pps;
      auto frames = sender.build_video(pair.host, packet);
      ASSERT_TRUE(frames) << frames.error().message();
      EXPECT_EQ(frames->size(), p.wire_frames);
      const auto out = viewer.take_all(*frames);
      ASSERT_EQ(out.size(), p.config ? 2U : 1U);
      if (p.config) {
        ASSERT_EQ(kind_of(out[0]), "video config");
        EXPECT_EQ(std::get<receive::VideoConfig>(out[0]).data, sps_pps);
      }
      ASSERT_EQ(kind_of(out.back()), "video");
      const auto& v = std::get<receive::Video>(out.back());
      EXPECT_EQ(v.data, packet.payload);
      EXPECT_EQ(v.keyframe, p.keyframe);
      EXPECT_EQ(v.has_timestamp, timestamps);
      EXPECT_EQ(v.timestamp, timestamps ? ts : 0);

      // Audio between video packets shares the session's nonces and the
      // frame sequence.
      EncodedAudio audio{pattern(160, static_cast<std::uint8_t>(100 + i)), std::nullopt, ts + 5};
      if (i == 0) audio.config = opus_head;
      auto aframes = sender.build_audio(pair.host, audio);
      ASSERT_TRUE(aframes) << aframes.error().message();
      const auto aout = viewer.take_all(*aframes);
      ASSERT_EQ(aout.size(), i == 0 ? 2U : 1U);
      if (i == 0) {
        ASSERT_EQ(kind_of(aout[0]), "audio config");
        EXPECT_EQ(std::get<receive::AudioConfig>(aout[0]).data, opus_head);
      }
      ASSERT_EQ(kind_of(aout.back()), "audio");
      EXPECT_EQ(std::get<receive::Audio>(aout.back()).data, audio.payload);
      ts += 33'333;
    }
  }
}

TEST(MediaAgreement, AViewerThatRefusesFragmentsLosesOnlyTheOversizedPacket) {
  auto pair = corvane_testkit::make_session_pair();
  FrameSender sender;
  sender.set_peer_fragmentation(false);
  Viewer viewer(pair.viewer);

  EncodedPacket big{pattern(65'001, 1), Bytes{0, 0, 0, 1, 0x67}, 1, true};
  auto frames = sender.build_video(pair.host, big);
  ASSERT_TRUE(frames);
  // Only the configuration frame is left; the payload was never sealed, so
  // the viewer's receiving nonce still lines up with the next frame.
  const auto out = viewer.take_all(*frames);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(kind_of(out[0]), "video config");

  EncodedPacket next{pattern(65'000, 2), std::nullopt, 2, true};
  frames = sender.build_video(pair.host, next);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1U);
  const auto after = viewer.take_all(*frames);
  ASSERT_EQ(after.size(), 1U);
  ASSERT_EQ(kind_of(after[0]), "video");
  EXPECT_EQ(std::get<receive::Video>(after[0]).data, next.payload);
}

TEST(MediaAgreement, AFrameLostOnTheWayIsAGapAndTheStreamGoesOn) {
  auto pair = corvane_testkit::make_session_pair();
  FrameSender sender;
  sender.set_peer_fragmentation(true);
  sender.set_media_timestamps(true);
  Viewer viewer(pair.viewer);

  std::vector<Frames> sent;
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto frames = sender.build_video(pair.host, EncodedPacket{pattern(1000, i), std::nullopt, 10U + i, i == 0});
    ASSERT_TRUE(frames);
    sent.push_back(std::move(*frames));
  }
  EXPECT_EQ(kind_of(viewer.take_all(sent[0]).at(0)), "video");
  // sent[1] never arrives.
  const auto gap = viewer.take_all(sent[2]);
  ASSERT_EQ(gap.size(), 1U);
  EXPECT_EQ(kind_of(gap[0]), "gap");
  const auto on = viewer.take_all(sent[3]);
  ASSERT_EQ(on.size(), 1U);
  ASSERT_EQ(kind_of(on[0]), "video");
  EXPECT_EQ(std::get<receive::Video>(on[0]).data, pattern(1000, 3));
  EXPECT_EQ(std::get<receive::Video>(on[0]).timestamp, 13U);

  // A keyframe after a loss is shown: it is what recovers the stream. The
  // skipped nonce still counts.
  auto lost = sender.build_video(pair.host, EncodedPacket{pattern(1000, 4), std::nullopt, 14, false});
  auto key = sender.build_video(pair.host, EncodedPacket{pattern(1000, 5), Bytes{0, 0, 0, 1, 0x67}, 15, true});
  ASSERT_TRUE(lost && key);
  const auto recovered = viewer.take_all(*key);
  ASSERT_EQ(recovered.size(), 2U);
  EXPECT_EQ(kind_of(recovered[0]), "video config");
  ASSERT_EQ(kind_of(recovered[1]), "video");
  EXPECT_TRUE(std::get<receive::Video>(recovered[1]).keyframe);
  EXPECT_EQ(std::get<receive::Video>(recovered[1]).data, pattern(1000, 5));
  EXPECT_EQ(viewer.stats.nonce_skips(), 2U);
}

TEST(MediaAgreement, SixtyFourFragmentsArriveAndSixtyFiveAreRefusedOnBothSides) {
  constexpr std::size_t kChunk = corvane_core::crypto::FRAGMENT_CHUNK_LEN;
  static_assert(corvane_viewer_core::reassembler::MAX_FRAGMENTS == corvane_host_core::frame::MAX_VIDEO_FRAGMENTS);
  static_assert(corvane_host_core::frame::MAX_VIDEO_FRAGMENTS == 64);
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "with timestamps" : "without timestamps");
    corvane_testkit::LogCapture logs;
    auto pair = corvane_testkit::make_session_pair();
    FrameSender sender;
    sender.set_peer_fragmentation(true);
    sender.set_media_timestamps(timestamps);
    Viewer viewer(pair.viewer);
    const std::size_t prefix = timestamps ? 8 : 0;

    // 64 fragments: the largest payload the viewer reassembles.
    const Bytes largest = pattern(64 * kChunk - prefix, 1);
    auto frames = sender.build_video(pair.host, EncodedPacket{largest, std::nullopt, 1, true});
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 64U);
    auto out = viewer.take_all(*frames);
    ASSERT_EQ(out.size(), 1U);
    ASSERT_EQ(kind_of(out[0]), "video");
    EXPECT_EQ(std::get<receive::Video>(out[0]).data, largest);
    EXPECT_FALSE(sender.take_keyframe_request());

    // One byte more would take 65 fragments: the host never seals it, warns
    // and asks for a keyframe; the configuration frame still goes.
    const Bytes over = pattern(64 * kChunk - prefix + 1, 2);
    frames = sender.build_video(pair.host, EncodedPacket{over, Bytes{0, 0, 0, 1, 0x67}, 2, true});
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1U);
    out = viewer.take_all(*frames);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(kind_of(out[0]), "video config");
    EXPECT_TRUE(sender.take_keyframe_request());
    EXPECT_FALSE(sender.take_keyframe_request()) << "taken once";
    const auto warned = logs.find("oversized video payload refused — more than 64 fragments; keyframe requested");
    ASSERT_TRUE(warned) << logs.dump();
    EXPECT_EQ(*warned->field("len"), std::to_string(64 * kChunk + 1));
    EXPECT_EQ(*warned->field("fragments"), "65");
    // Nothing was sealed, so the next packet is no gap.
    frames = sender.build_video(pair.host, EncodedPacket{pattern(100, 3), std::nullopt, 3, true});
    ASSERT_TRUE(frames);
    out = viewer.take_all(*frames);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(kind_of(out[0]), "video");
    EXPECT_EQ(viewer.stats.nonce_skips(), 0U);

    // A sender that does fragment into 65 pieces meets a viewer that refuses
    // the message and says so once; the stream goes on behind it.
    auto pieces = pair.host.encrypt_v2_fragment(pattern(64 * kChunk + 1, 4), 900, 0x02);
    ASSERT_TRUE(pieces);
    ASSERT_EQ(pieces->size(), 65U);
    for (const auto& piece : *pieces) {
      const Bytes frame = corvane_proto::build_raw_message(33, 0x1e, 0, piece);
      EXPECT_TRUE(std::holds_alternative<receive::Ignore>(viewer.take(frame)));
    }
    EXPECT_EQ(viewer.reassembler.partial_messages(), 0U);
    const auto refused = logs.with_message("video message refused — more than 64 fragments");
    ASSERT_EQ(refused.size(), 1U) << logs.dump();
    EXPECT_EQ(*refused[0].field("count"), "65");
    frames = sender.build_video(pair.host, EncodedPacket{pattern(100, 5), std::nullopt, 4, false});
    ASSERT_TRUE(frames);
    out = viewer.take_all(*frames);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(kind_of(out[0]), "video");
  }
}

}  // namespace
}  // namespace media_agreement_test
