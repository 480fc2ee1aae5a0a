// Streams made by an independent encoder (the ffmpeg program) through our
// decoder: every picture arrives, and its luma equals ffmpeg's own decode.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

extern "C" {
#include <libavutil/frame.h>
}

#include "corvane_proto/annex_b.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_viewer_linux/decoder.h"

namespace decoder_stream_test {
namespace {

using namespace corvane_viewer_linux::decoder;
namespace annex_b = corvane_proto::annex_b;
using corvane_testkit::run_child;

// Encodes a synthetic test pattern with ffmpeg, then decodes the file twice: ffmpeg writes raw
// reference pictures, and FfmpegVideoDecoder gets the same stream cut into access units. Parameter
// sets are collected first because the decoder is configured once, before any picture. Decoded
// images come back through a channel that is drained after each decode call, and their size,
// timestamp and luma rows are checked. The one test body runs once per codec.
constexpr int kW = 320, kH = 240, kFrames = 30;

// A file that cannot be opened gives an empty vector, which the later count and size assertions
// turn into a failure.
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct StreamCase {
  const char* name;
  annex_b::Codec codec;
  // Inserted after the input and before the output path, so ffmpeg applies them to the output.
  std::vector<std::string> encoder;  // ffmpeg arguments
  const char* suffix;
};

bool is_vcl(annex_b::Codec codec, const annex_b::Bytes& u) {
  if (codec == annex_b::Codec::H264) {
    const int t = u[0] & 0x1F;
    return t >= 1 && t <= 5;
  }
  return ((u[0] >> 1) & 0x3F) < 32;
}

class DecoderStream : public testing::TestWithParam<StreamCase> {};

TEST_P(DecoderStream, MatchesFfmpegsOwnDecode) {
  const StreamCase& c = GetParam();
  corvane_testkit::TempDir dir;
  const auto file = dir.path() / (std::string("peer.") + c.suffix);
  std::vector<std::string> args{"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=" + std::to_string(kW) + "x" + std::to_string(kH) + ":rate=30",
                                "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p"};
  args.insert(args.end(), c.encoder.begin(), c.encoder.end());
  args.push_back(file.string());
  auto made = run_child(args);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto reference = dir.path() / "reference.yuv";
  auto ref = run_child({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "yuv420p",
                        reference.string()});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  const auto want = read_all(reference);

  // Parameter sets configure; each picture's units (one slice per picture
  // with one thread) make an access unit.
  const auto units = annex_b::split_annex_b(read_all(file));
  std::vector<annex_b::Bytes> config, pending;
  std::vector<annex_b::Bytes> access_units;
  for (const auto& u : units) {
    if (annex_b::is_parameter_set(c.codec, u)) {
      config.push_back(u);
      continue;
    }
    // Units such as SEI wait here and are joined in front of the next slice.
    pending.push_back(u);
    if (is_vcl(c.codec, u)) {
      access_units.push_back(annex_b::join_annex_b(pending));
      pending.clear();
    }
  }
  // A picture split into several slices would raise this count. It also keeps the index in the
  // decode loop in range.
  ASSERT_EQ(access_units.size(), static_cast<std::size_t>(kFrames));

  auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
  FfmpegVideoDecoder dec(tx);
  ASSERT_TRUE(dec.configure(annex_b::join_annex_b(config)));
  std::vector<DecodedImage> pictures;
  for (int n = 0; n < kFrames; ++n) {
    auto r = dec.decode(access_units[n], n == 0, static_cast<std::uint64_t>(n) * 33'333);
    ASSERT_TRUE(r) << r.error();
    while (auto sample = rx.try_recv()) pictures.push_back(std::move(*sample->get<DecodedImage>()));
  }
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames)) << "low delay: every picture leaves at once";
  // 4:2:0 stores a full luma plane and two quarter-size chroma planes: 320 * 240 * 3 / 2 = 115200
  // bytes.
  const std::size_t frame_bytes = std::size_t{kW} * kH * 3 / 2;
  ASSERT_EQ(want.size(), frame_bytes * kFrames);
  for (int n = 0; n < kFrames; ++n) {
    const AVFrame* f = pictures[n].frame.get();
    ASSERT_EQ(f->width, kW);
    ASSERT_EQ(f->height, kH);
    EXPECT_EQ(pictures[n].pts_us, static_cast<std::uint64_t>(n) * 33'333);
    bool same = true;
    for (int y = 0; y < kH && same; ++y) {
      // Compared row by row because linesize may include padding while the reference is packed:
      // row 10 of picture 2 starts at 2 * 115200 + 10 * 320 = 233600.
      same = std::equal(f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + kW,
                        want.begin() + static_cast<std::ptrdiff_t>(n * frame_bytes + std::size_t(y) * kW));
    }
    EXPECT_TRUE(same) << "luma of picture " << n;
  }

  // Pictures still on their way after the pump dropped its end are released.
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(dec.decode(access_units[0], true, std::nullopt));
}

// B-frames are off so that pictures leave in the order they were coded.
INSTANTIATE_TEST_SUITE_P(
    Codecs, DecoderStream,
    testing::Values(StreamCase{"H264", annex_b::Codec::H264,
                               {"-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-threads", "1", "-f", "h264"},
                               "h264"},
                    StreamCase{"HEVC", annex_b::Codec::Hevc,
                               {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                "bframes=0:log-level=error:frame-threads=1:pools=none", "-f", "hevc"},
                               "hevc"}),
    [](const testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace decoder_stream_test
