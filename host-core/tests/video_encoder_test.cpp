/*
 * Checks the codec choice and the encoder backend names reached through the platform video encoder
 * header. The tests call plain functions with fixed inputs and share no state.
 */
#include "corvane_host_core/platform/video_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace video_encoder_test {
namespace {

using namespace corvane_host_core::traits;

TEST(NegotiateCodec, HostPreferenceWinsOverTheViewersOrder) {
  // The result is the first host codec that the viewer also names. With HEVC before H.264 on the
  // host, a viewer offering only "AVC" gets H.264, since the HEVC entry finds no match; an empty
  // list on either side gives CODEC_NONE.
  const struct {
    const char* what;
    std::vector<std::uint8_t> host;
    std::vector<std::string> viewer;
    std::uint8_t want;
  } cases[] = {
      {"AVC in capitals", {CODEC_HEVC, CODEC_H264}, {"AVC"}, CODEC_H264},
      {"host order decides", {CODEC_HEVC, CODEC_H264}, {"h264", "H265"}, CODEC_HEVC},
      {"host prefers H.264", {CODEC_H264, CODEC_HEVC}, {"hevc", "avc"}, CODEC_H264},
      {"no host codecs", {}, {"h264"}, CODEC_NONE},
      {"no common codec", {CODEC_H264}, {"hevc", "vp9"}, CODEC_NONE},
      {"names are exact after lower-casing", {CODEC_H264}, {"h.264", " h264"}, CODEC_NONE},
      {"no viewer names", {CODEC_H264}, {}, CODEC_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate_codec(c.host, c.viewer), c.want) << c.what;
}

TEST(EncoderBackendKind, ValuesAndNames) {
  // The numbers are pinned as well as the names, so inserting an enumerator before VideoToolbox
  // (3) or HardwareVaapi (4) without fixed values fails here.
  EXPECT_EQ(static_cast<int>(EncoderBackendKind::Unreported), 0);
  EXPECT_EQ(static_cast<int>(EncoderBackendKind::VideoToolbox), 3);
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::Unreported), "Unreported");
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::HardwareD3d11), "HardwareD3d11");
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::SoftwareSync), "SoftwareSync");
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::VideoToolbox), "VideoToolbox");
  EXPECT_EQ(static_cast<int>(EncoderBackendKind::HardwareVaapi), 4);
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::HardwareVaapi), "HardwareVaapi");
}

}  // namespace
}  // namespace video_encoder_test
