// The FFmpeg decoder's configuration and failure texts, and what peer bytes
// that are not video do to it.
#include "corvane_viewer_linux/decoder.h"

#include <gtest/gtest.h>

#include <random>

namespace decoder_test {
namespace {

using namespace corvane_viewer_linux::decoder;
using Bytes = std::vector<std::uint8_t>;

// A real 64x64 H.264 parameter set pair (baseline, from libx264).
const Bytes kH264Config = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x0A, 0xDA, 0x10, 0x9B, 0x01, 0x10, 0x00, 0x00,
                           0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x22, 0x6A, 0x00, 0x00, 0x00, 0x01,
                           0x68, 0xCE, 0x0F, 0xC8};

TEST(Decoder, FailureTexts) {
  auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
  FfmpegVideoDecoder dec(tx);
  struct Case {
    const char* what;
    Bytes config;
    std::string text;
  };
  const Case cases[] = {
      {"no start code", {1, 2, 3, 4}, "configure: no NAL units in config"},
      {"empty", {}, "configure: no NAL units in config"},
      {"slices only", {0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x01, 7}, "configure: could not detect HEVC/H264 from NAL types"},
  };
  for (const auto& c : cases) {
    auto r = dec.configure(c.config);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
  auto before = dec.decode(Bytes{0, 0, 0, 1, 0x65, 0x88}, true, 5);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "decode called before configure (no session)");

  ASSERT_TRUE(dec.configure(kH264Config));
  EXPECT_TRUE(dec.configured());
  auto empty = dec.decode(Bytes{9, 9, 9}, false, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "wrap_au: empty access unit after Annex-B conversion");
  // A failed detection keeps the configuration in force.
  EXPECT_FALSE(dec.configure(Bytes{0, 0, 1, 0x65}));
  EXPECT_TRUE(dec.configured());
}

TEST(Decoder, GarbageNeverCrashesOrDeliversPictures) {
  auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
  FfmpegVideoDecoder dec(tx);
  std::mt19937 rng(1234);
  ASSERT_TRUE(dec.configure(kH264Config));
  for (int i = 0; i < 200; ++i) {
    Bytes au{0, 0, 0, 1, static_cast<std::uint8_t>(i % 2 ? 0x65 : 0x41)};
    const std::size_t n = rng() % 2000;
    for (std::size_t k = 0; k < n; ++k) au.push_back(static_cast<std::uint8_t>(rng()));
    (void)dec.decode(au, i % 2, static_cast<std::uint64_t>(i));
  }
  // A configuration that claims a picture above the pixel limit is refused
  // or yields nothing; either way the decoder stays usable.
  (void)dec.configure(Bytes{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x33, 0xAC, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x68, 0xEE});
  EXPECT_TRUE(dec.configure(kH264Config));
  while (auto sample = rx.try_recv()) {
    // Random slices may decode into something; whatever came is a picture.
    ASSERT_NE(sample->get<DecodedImage>(), nullptr);
  }
}

}  // namespace
}  // namespace decoder_test
