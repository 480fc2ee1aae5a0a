// The FFmpeg encoder on its software backend (libx264, libx265): what its
// packets carry, when sessions are opened again, and its failure texts.
#include "corvane_host_linux/encoder.h"

#include <gtest/gtest.h>

#include "corvane_proto/annex_b.h"
#include "corvane_testkit/log_capture.h"

namespace encoder_test {
namespace {

using namespace corvane_host_linux::encoder;
namespace annex_b = corvane_proto::annex_b;
using corvane_host_core::traits::CapturedFrame;

// Moving diagonal bands: frame `n` of `w` x `h`.
CapturedFrame pattern(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  // Of the four bytes of a pixel, n changes byte 0 alone, whose ramp moves by 4 pixels per frame.
  // Byte 2 gives the bands, 8 pixels wide along a row: x + y = 7 gives 0, 8 gives 200 and 16 gives
  // 0 again.
  CapturedFrame f;
  f.width = w;
  f.height = h;
  // Stamps are about 1/60 s apart: frame 3 gets 1'050'001.
  f.timestamp_us = 1'000'000 + n * 16'667;
  f.pixels.resize(std::size_t{w} * 4 * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x + n * 4) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 2) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) / 8 % 2) * 200);
      p[3] = 255;
    }
  }
  return f;
}

std::vector<std::uint8_t> unit_types(annex_b::Codec codec, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> types;
  for (const auto& u : annex_b::split_annex_b(bytes)) {
    // The type sits in the low five bits of an H.264 unit's first byte (0x67 gives 7) and in the
    // six bits above the lowest one for HEVC (0x40 gives 32). Each unit must have at least one
    // byte.
    types.push_back(codec == annex_b::Codec::H264 ? (u[0] & 0x1F) : ((u[0] >> 1) & 0x3F));
  }
  return types;
}

TEST(Encoder, DataRateLimitIsTwiceTheAverageBytes) {
  EXPECT_EQ(data_rate_limit_bytes(1'000'001), 250'000u);
  EXPECT_EQ(data_rate_limit_bytes(8'000'000), 2'000'000u);
  // 7 bits are no whole byte, so the result is 0; doubling before the division would give 14 / 8 =
  // 1.
  EXPECT_EQ(data_rate_limit_bytes(7), 0u);
  EXPECT_EQ(av_failure("avcodec_open2", -22), "avcodec_open2 failed: AVERROR -22");
}

TEST(Encoder, FrameChecksLeaveTheSessionAlive) {
  FfmpegVideoEncoder enc(Backend::Software, {});
  enc.set_codec(false);
  ASSERT_TRUE(enc.encode(pattern(64, 48, 0), false));
  EXPECT_EQ(enc.frame_index(), 1u);

  CapturedFrame empty;
  empty.width = 0;
  empty.height = 48;
  auto zero = enc.encode(empty, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "zero frame dimensions (0x48)");

  CapturedFrame short_frame = pattern(64, 48, 1);
  // The frame still says 64x48, which needs 64 * 4 * 48 = 12288 bytes, so the buffer has to be
  // checked against the size the frame claims.
  short_frame.pixels.resize(100);
  auto small = enc.encode(short_frame, false);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "BGRA buffer too small: have 100 bytes, need 12288 for 64x48");
  EXPECT_TRUE(enc.has_session());

  // This frame passes the zero check and its 4 bytes are enough, but without its odd last column
  // and row nothing would be left to encode.
  CapturedFrame tiny = pattern(1, 1, 0);
  auto one = enc.encode(tiny, false);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "unsupported frame dimensions (1x1)");

  auto next = enc.encode(pattern(64, 48, 2), false);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(next->codec_config.has_value()) << "the same session goes on";
  // The three refused frames in between did not count.
  EXPECT_EQ(enc.frame_index(), 2u);
}

struct CodecCase {
  const char* name;
  bool hevc;
  annex_b::Codec codec;
  std::vector<std::uint8_t> parameter_sets;
  const char* encoder;
};

class EncoderStream : public testing::TestWithParam<CodecCase> {};

TEST_P(EncoderStream, ParameterSetsKeyframesAndSessions) {
  const CodecCase& c = GetParam();
  corvane_testkit::LogCapture logs;
  // The GOP of 300 frames is longer than the run of 30, so the keyframes expected are the first
  // frame and the one forced at n == 10.
  FfmpegVideoEncoder enc(Backend::Software, {.bit_rate = 2'000'000, .expected_fps = 30, .gop_frames = 300});
  enc.set_codec(c.hevc);
  EXPECT_EQ(enc.encoder_name(), c.encoder);
  EXPECT_EQ(enc.backend_kind(), corvane_host_core::traits::EncoderBackendKind::SoftwareSync);

  for (std::uint32_t n = 0; n < 30; ++n) {
    const auto frame = pattern(320, 240, n);
    auto packet = enc.encode(frame, n == 10);
    ASSERT_TRUE(packet) << n << ": " << packet.error();
    // The packet for a frame must come out of the same call: an encoder that held frames back
    // would fail here or at the payload check.
    EXPECT_EQ(packet->timestamp_us, frame.timestamp_us);
    ASSERT_FALSE(packet->payload.empty());
    EXPECT_EQ(annex_b::with_four_byte_start_codes(packet->payload), packet->payload) << "4-byte start codes only";
    if (n == 0) {
      EXPECT_TRUE(packet->keyframe);
      ASSERT_TRUE(packet->codec_config.has_value());
      EXPECT_EQ(unit_types(c.codec, *packet->codec_config), c.parameter_sets);
    } else {
      // This holds for the forced keyframe at n == 10 too: a keyframe within a session does not
      // repeat the parameter sets unless clear_params_sent was called.
      EXPECT_FALSE(packet->codec_config.has_value()) << n;
      EXPECT_EQ(packet->keyframe, n == 10) << n;
    }
  }
  EXPECT_EQ(enc.frame_index(), 30u);
  auto configured = logs.find("[CV-HOST-ENC] FFmpeg session configured");
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(*configured->field("encoder"), c.encoder);
  EXPECT_EQ(*configured->field("w"), "320");

  // The same codec keeps the session.
  enc.set_codec(c.hevc);
  auto same = enc.encode(pattern(320, 240, 30), false);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->codec_config.has_value());
  EXPECT_EQ(enc.frame_index(), 31u);

  // A new size: a new session, its parameter sets on its first keyframe.
  auto resized = enc.encode(pattern(160, 120, 0), false);
  ASSERT_TRUE(resized) << resized.error();
  // Nobody asked for this keyframe; a new session starts with one, and frame_index starts over
  // with it.
  EXPECT_TRUE(resized->keyframe);
  EXPECT_TRUE(resized->codec_config.has_value());
  EXPECT_EQ(enc.frame_index(), 1u);

  // Asked again, the next keyframe repeats them.
  enc.clear_params_sent();
  // The keyframe is forced here, since with a GOP of 300 the next regular one would be far off.
  auto again = enc.encode(pattern(160, 120, 1), true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->keyframe);
  EXPECT_TRUE(again->codec_config.has_value());

  // A new bit rate: libx264 takes it in place; libx265 starts a new session.
  enc.set_bitrate(1'000'001);
  EXPECT_EQ(enc.bitrate(), 1'000'001u);
  auto after = enc.encode(pattern(160, 120, 2), false);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->codec_config.has_value(), c.hevc);
  // For H.264 this is the third frame at 160x120, after resized and again; for HEVC the new
  // session has just counted its first.
  EXPECT_EQ(enc.frame_index(), c.hevc ? 1u : 3u);

  // The other codec: a new session of it.
  enc.set_codec(!c.hevc);
  auto other = enc.encode(pattern(160, 120, 3), false);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->codec_config.has_value());
  EXPECT_EQ(annex_b::detect_codec(annex_b::split_annex_b(*other->codec_config)),
            c.hevc ? annex_b::Codec::H264 : annex_b::Codec::Hevc);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderStream,
                         testing::Values(CodecCase{"H264", false, annex_b::Codec::H264, {7, 8}, "libx264"},
                                         CodecCase{"HEVC", true, annex_b::Codec::Hevc, {32, 33, 34}, "libx265"}),
                         [](const testing::TestParamInfo<CodecCase>& p) { return std::string(p.param.name); });

TEST(Encoder, OddSizesLeaveOutTheLastColumnAndRow) {
  FfmpegVideoEncoder enc(Backend::Software, {});
  enc.set_codec(false);
  auto packet = enc.encode(pattern(65, 49, 0), false);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_TRUE(packet->keyframe);
}

// An encoder whose codecs fail as scripted, the way a VAAPI device that
// opens without an encode entry point for a codec does.
class RefusingEncoder final : public corvane_host_core::traits::VideoEncoder {
 public:
  // h264_fails is looked at before h264_empty, so the empty packet comes back only while
  // h264_fails is false.
  bool hevc_fails = false, h264_fails = false, h264_empty = false;
  std::expected<corvane_host_core::traits::EncodedPacket, std::string> encode(const CapturedFrame& frame,
                                                                              bool force_keyframe) override {
    // These checks run inside the probe's own calls: it must force a keyframe and pass a frame
    // whose buffer is exactly width * 4 * height bytes.
    EXPECT_TRUE(force_keyframe);
    EXPECT_EQ(frame.pixels.size(), std::size_t{frame.width} * 4 * frame.height);
    if (hevc_ ? hevc_fails : h264_fails) return std::unexpected(std::string("avcodec_send_frame failed: AVERROR -5"));
    corvane_host_core::traits::EncodedPacket p;
    // The empty packet is returned as a success, so the probe has to look at the payload and not
    // just at the error.
    if (!hevc_ && h264_empty) return p;
    // The same bytes stand for both codecs, though 0x65 is an H.264 IDR slice header; the probe
    // accepts them for HEVC as well.
    p.payload = {0, 0, 0, 1, 0x65};
    p.keyframe = true;
    return p;
  }
  void set_bitrate(std::uint32_t) override {}
  void set_codec(bool hevc) override { hevc_ = hevc; }

 private:
  bool hevc_ = true;
};

TEST(Encoder, TheProbeKeepsTheCodecsThatEncodeInOrder) {
  using corvane_host_core::traits::CODEC_H264;
  using corvane_host_core::traits::CODEC_HEVC;
  const std::vector<std::uint8_t> both{CODEC_HEVC, CODEC_H264};
  RefusingEncoder fine;
  // probe_codecs returns an expected, and one that holds an error does not equal a vector, so this
  // line checks success and order together.
  EXPECT_EQ(probe_codecs(fine, both), both);
  RefusingEncoder no_hevc;
  no_hevc.hevc_fails = true;
  EXPECT_EQ(probe_codecs(no_hevc, both), std::vector<std::uint8_t>{CODEC_H264});
  RefusingEncoder none;
  none.hevc_fails = true;
  none.h264_empty = true;
  auto refused = probe_codecs(none, both);
  ASSERT_FALSE(refused);
  // The text gives each codec's own reason, in the order they were tried. One working codec is
  // enough to avoid it, as no_hevc shows above.
  EXPECT_EQ(refused.error(),
            "no codec encoded a test frame (hevc: avcodec_send_frame failed: AVERROR -5; h264: an empty packet)");

  // The software backend offers H.264 first, and after its probe the same,
  // with no session left behind.
  FfmpegVideoEncoder software(Backend::Software, {});
  EXPECT_EQ(software.offered_codecs(), (std::vector<std::uint8_t>{CODEC_H264, CODEC_HEVC}));
  ASSERT_TRUE(software.probe());
  EXPECT_EQ(software.offered_codecs(), (std::vector<std::uint8_t>{CODEC_H264, CODEC_HEVC}));
  EXPECT_FALSE(software.has_session());
  EXPECT_EQ(software.frame_index(), 0u);
  // This test does not call set_codec on the encoder, so libx265 is what it starts with, and the
  // probe has to put it back after its trials.
  EXPECT_EQ(software.encoder_name(), "libx265") << "the codec it had before the probe";
}

TEST(Encoder, VaapiNeedsARenderNode) {
  auto device = open_vaapi_device("/nonexistent-dri");
  ASSERT_FALSE(device);
  // The flag lets a caller tell a missing device from other failures without reading the text.
  EXPECT_TRUE(device.error().no_device);
  EXPECT_EQ(device.error().detail, "no render node under /nonexistent-dri");
}

}  // namespace
}  // namespace encoder_test
