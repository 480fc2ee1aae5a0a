// Our encoder's streams read by an independent decoder: ffprobe counts the
// frames and keyframes, ffmpeg decodes them and the luma is compared with
// the source's.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "corvane_host_linux/encoder.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace encoder_stream_test {
namespace {

using namespace corvane_host_linux::encoder;
using corvane_host_core::traits::CapturedFrame;
using corvane_testkit::run_child;

constexpr std::uint32_t kW = 320, kH = 240, kFrames = 30, kForced = 15;

// Colour bars sliding right, a bright square moving down: frame `n`.
CapturedFrame picture(std::uint32_t n) {
  // The entries are in blue, green, red order to match the BGRA pixels, so {0, 255, 255} is
  // yellow. Eight bars of 40 pixels fill the 320-pixel width exactly.
  static const std::uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                          {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  CapturedFrame f;
  f.width = kW;
  f.height = kH;
  f.timestamp_us = n * 33'333;
  f.pixels.resize(std::size_t{kW} * 4 * kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &f.pixels[(std::size_t{y} * kW + x) * 4];
      // The pattern shifts by three pixels a frame: the edge between bars 0 and 1 is at x = 40 in
      // frame 0 and x = 37 in frame 1. The modulo wraps the bars, so x = 319 in frame 29 gives 406
      // / 40 = 10, which is bar 2.
      const auto& bar = bars[((x + n * 3) / 40) % 8];
      const bool square = x >= 100 && x < 160 && y >= n * 4 && y < n * 4 + 60;
      p[0] = square ? 200 : bar[0];
      p[1] = square ? 60 : bar[1];
      p[2] = square ? 30 : bar[2];
      p[3] = 255;
    }
  }
  return f;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which the size checks in the test then
  // catch.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  // The stream is flushed and closed when the function returns, so the child processes started
  // later find the whole file.
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

double luma_psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Identical planes would divide by zero, so they get a fixed high score. For scale, 35 dB is a
  // mean squared error of about 20.6, or roughly 4.5 levels out of 255.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

struct StreamCase {
  const char* name;
  bool hevc;
  const char* suffix;
  const char* codec_name;
};

class EncoderStreamDecodes : public testing::TestWithParam<StreamCase> {};

TEST_P(EncoderStreamDecodes, InFfprobeAndFfmpegWithLumaPsnrAbove35) {
  const StreamCase& c = GetParam();
  corvane_testkit::TempDir dir;
  // A group of 300 frames is longer than the 30 encoded, so no periodic keyframe falls inside the
  // clip and the expected ones are frame 0 and the forced frame 15.
  FfmpegVideoEncoder enc(Backend::Software, {.bit_rate = 4'000'000, .expected_fps = 30, .gop_frames = 300});
  enc.set_codec(c.hevc);
  std::vector<std::uint8_t> stream, source;
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    const auto frame = picture(n);
    source.insert(source.end(), frame.pixels.begin(), frame.pixels.end());
    auto packet = enc.encode(frame, n == kForced);
    ASSERT_TRUE(packet) << packet.error();
    // The bare stream has no container to carry the codec configuration, so it has to stand in
    // front of the payload that needs it.
    if (packet->codec_config) stream.insert(stream.end(), packet->codec_config->begin(), packet->codec_config->end());
    stream.insert(stream.end(), packet->payload.begin(), packet->payload.end());
  }
  const auto file = dir.path() / (std::string("ours.") + c.suffix);
  write_all(file, stream);
  write_all(dir.path() / "source.bgra", source);

  auto probe = run_child({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames:frame=key_frame", "-of", "json",
                          file.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const auto info = nlohmann::json::parse(probe.out);
  const auto& s = info["streams"][0];
  EXPECT_EQ(s["codec_name"], c.codec_name);
  EXPECT_EQ(s["width"], kW);
  EXPECT_EQ(s["height"], kH);
  // ffprobe fills this field because -count_frames makes it decode the stream, and it writes the
  // number as a JSON string. Each encode() call gave one packet and nothing was flushed
  // afterwards, so all 30 frames must already be there.
  EXPECT_EQ(s["nb_read_frames"], std::to_string(kFrames));
  std::vector<std::uint32_t> keys;
  for (std::uint32_t i = 0; i < info["frames"].size(); ++i) {
    if (info["frames"][i]["key_frame"] == 1) keys.push_back(i);
  }
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{0, kForced}));

  const auto decoded = dir.path() / "decoded.yuv";
  const auto reference = dir.path() / "reference.yuv";
  auto dec = run_child({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "yuv420p",
                        decoded.string()});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  // The source goes through the same conversion to yuv420p, so both sides are compared in one
  // format. Raw pixels have no header, hence the explicit pixel format and size.
  auto ref = run_child({"/usr/bin/ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                        std::to_string(kW) + "x" + std::to_string(kH), "-i", (dir.path() / "source.bgra").string(),
                        "-f", "rawvideo", "-pix_fmt", "yuv420p", reference.string()});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  const auto got = read_all(decoded);
  const auto want = read_all(reference);
  // A yuv420p frame is 320 * 240 = 76,800 luma bytes followed by two chroma planes of 19,200 each,
  // 115,200 in all. The exact size checks keep the indexing below in range.
  const std::size_t frame_bytes = std::size_t{kW} * kH * 3 / 2;
  ASSERT_EQ(got.size(), frame_bytes * kFrames);
  ASSERT_EQ(want.size(), frame_bytes * kFrames);
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    // Passing just width times height bytes stops the comparison at the end of the luma plane.
    // Each frame is judged alone, so one bad frame cannot hide in an average.
    const double psnr = luma_psnr(&got[n * frame_bytes], &want[n * frame_bytes], std::size_t{kW} * kH);
    EXPECT_GE(psnr, 35.0) << "frame " << n;
  }
}

// The last argument names each instance after its codec instead of a number; gtest needs these
// names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Codecs, EncoderStreamDecodes,
                         testing::Values(StreamCase{"H264", false, "h264", "h264"},
                                         StreamCase{"HEVC", true, "hevc", "hevc"}),
                         [](const testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace encoder_stream_test
