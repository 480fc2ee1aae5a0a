// Clipboard payload rules, the queue, and the PNG and DIB conversions checked
// pixel for pixel against ImageMagick as an independent decoder.
#include <gtest/gtest.h>

#include "corvane_rdp/clipboard_payload.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using namespace corvane_rdp::clipboard_payload;

// The pixel comparisons need ImageMagick's convert at this exact path; without it the helper below
// fails.
const std::string CONVERT = "/usr/bin/convert";

// ---------------------------------------------------------------- names and payloads

TEST(RdpClipboardPayload, SafeNameRules) {
  // Length is counted in UTF-16 units, with 259 as the largest accepted. Device names are matched
  // without regard to case and up to the first dot, so nul.tar.gz is refused, while COM10 and LPT0
  // are ordinary names. Control characters are refused up to U+0085, but the no-break space U+00A0
  // passes. A name that is not valid UTF-8 is refused as well.
  const std::pair<std::string, bool> cases[] = {
      {"report.txt", true},    {"console.txt", true},   {"COM10", true},        {"LPT0", true},
      {"\u00e4.txt", true},    {".hidden", true},       {"", false},            {".", false},
      {"..", false},           {"a:b", false},          {"CON", false},         {"con.txt", false},
      {"COM1.log", false},     {"Lpt1", false},         {"nul.tar.gz", false},  {"aux", false},
      {"name.", false},        {"name ", false},        {"a\tb", false},        {"a\x7f", false},
      {"a\u0085b", false},     {"a\u00a0b", true},      {"a/b", false},         {"a\\b", false},
      {"a*b", false},          {"a?b", false},          {"a\"b", false},        {"a<b", false},
      {"a>b", false},          {"a|b", false},          {"\xff\xfe", false},    {"prn.", false},
      {std::string(259, 'a'), true},
      {std::string(260, 'a'), false},
      {std::string(258 * 3 / 3, 'b') + "\u20ac", true},     // 259 units of the BMP
      {std::string(258, 'c') + "\U0001F600", false},        // 260 units: the emoji counts two
      {std::string(257, 'd') + "\U0001F600", true},         // 259 units with a non-BMP character
  };
  // Only the first 40 bytes go into the message, which keeps the 260-character cases readable.
  for (const auto& [name, ok] : cases) EXPECT_EQ(safe_name(name), ok) << name.substr(0, 40);
}

// Every byte is 0x5a, so two payloads built from the same names and sizes compare equal. The queue
// test relies on this to tell which payload came out.
ClipboardPayload files_of(std::vector<std::pair<std::string, std::size_t>> named_sizes) {
  Files files;
  for (auto& [name, size] : named_sizes) files.files.push_back({name, Bytes(size, 0x5a)});
  return {std::move(files)};
}

TEST(RdpClipboardPayload, ValidityOfFileListsAndImages) {
  const std::size_t MiB = 1u << 20;
  // Sixteen files of 4 MiB reach the count limit and the 64 MiB total at once and must still pass.
  // The seventeen files hold one byte each, so only their number can be the reason for refusal.
  std::vector<std::pair<std::string, std::size_t>> sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen.push_back({"f" + std::to_string(i), 4 * MiB});
  for (int i = 0; i < 17; ++i) seventeen.push_back({"f" + std::to_string(i), 1});
  // Names that differ only in ASCII case clash, while the pair with U+00C4 and U+00E4 is accepted,
  // so case is not folded beyond ASCII. A file list without files is invalid, although the Empty
  // payload is valid. One bad name spoils the whole list.
  const std::pair<ClipboardPayload, bool> cases[] = {
      {ClipboardPayload{Empty{}}, true},
      {files_of(sixteen), true},
      {files_of(seventeen), false},
      {files_of({}), false},
      {files_of({{"a", 64 * MiB}}), true},
      {files_of({{"a", 64 * MiB + 1}}), false},
      {files_of({{"a", 32 * MiB}, {"b", 32 * MiB + 1}}), false},
      {files_of({{"Report.TXT", 1}, {"report.txt", 1}}), false},
      {files_of({{"\u00c4.txt", 1}, {"\u00e4.txt", 1}}), true},
      {files_of({{"ok.txt", 1}, {"con.txt", 1}}), false},
      {ClipboardPayload{Image{{1, 2, 3}}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first.valid(), cases[i].second) << i;
}

TEST(RdpClipboardPayload, QueueKeepsTheLatestOfferAndTheNewestReceived) {
  ClipboardQueue queue;
  EXPECT_FALSE(queue.take_offer());
  EXPECT_TRUE(queue.offer(files_of({{"a.txt", 3}})));
  // The second offer replaces the first before anyone takes it, and taking it leaves the queue
  // without an offer.
  EXPECT_TRUE(queue.offer(files_of({{"b.txt", 3}})));
  auto offer = queue.take_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, files_of({{"b.txt", 3}}));
  EXPECT_FALSE(queue.take_offer());

  // An invalid offer withdraws the earlier one.
  EXPECT_TRUE(queue.offer(files_of({{"a.txt", 3}})));
  // The refused offer still changes the queue: the consumer finds Empty instead of a.txt, and so
  // learns that the earlier content is gone.
  EXPECT_FALSE(queue.offer(files_of({{"CON", 3}})));
  offer = queue.take_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, ClipboardPayload{Empty{}});

  queue.received(files_of({{"one", 1}}));
  queue.received(files_of({{"two", 1}}));
  auto received = queue.take_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], files_of({{"two", 1}}));
  EXPECT_TRUE(queue.take_received().empty());

  queue.received(files_of({{"three", 1}}));
  queue.clear_received();
  EXPECT_TRUE(queue.take_received().empty());
  queue.offer(files_of({{"x", 1}}));
  queue.received(files_of({{"y", 1}}));
  // Unlike clear_received, this is checked against both directions: the waiting offer and the
  // received payload are dropped.
  queue.clear();
  EXPECT_FALSE(queue.take_offer());
  EXPECT_TRUE(queue.take_received().empty());
}

// ---------------------------------------------------------------- images

std::vector<std::uint8_t> image_file_bytes(const std::filesystem::path& path) {
  const auto text = corvane_testkit::read_file(path);
  return {text.begin(), text.end()};
}
void write_image_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  corvane_testkit::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves this helper only,
// and the calling test runs on to its next line.
void convert(const std::vector<std::string>& args) {
  std::vector<std::string> argv{CONVERT};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = corvane_testkit::run_child(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// The image's pixels as ImageMagick decodes them: 8-bit R, G, B, rows top
// to bottom.
std::vector<std::uint8_t> pixels_by_imagemagick(const std::filesystem::path& image, const std::filesystem::path& dir) {
  // The rgb: format has no header and no alpha, so the file is exactly width * height * 3 bytes.
  // The name is fixed, so each call overwrites the last result; callers keep the returned bytes.
  const auto raw = dir / "decoded.rgb";
  convert({image.string(), "-depth", "8", "rgb:" + raw.string()});
  return image_file_bytes(raw);
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    // A linear congruential step that wraps modulo 2^32. The top byte is used because the low bits
    // of such a generator repeat after short periods. The same seed gives the same bytes, so a
    // failure can be repeated.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// A DIB: header, then rows of width * bits/8 bytes from `pixel_bytes`,
// padded to 4 bytes. `height` negative for top-down rows.
Bytes make_dib(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t seed,
               std::size_t extra_bytes = 0, std::uint32_t compression = 0) {
  const std::size_t rows = static_cast<std::size_t>(height < 0 ? -height : height);
  // Rounds a row up to whole 32-bit words. Five pixels of 24 bits are 120 bits, (120 + 31) / 32 is
  // 4 words, so the stride is 16 bytes: 15 of pixels and 1 of padding.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  Bytes dib(40 + stride * rows + extra_bytes, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 40);
  put(4, static_cast<std::uint32_t>(width));
  // A negative height is stored in two's complement, which is how a DIB marks top-down rows: -3
  // becomes 0xfffffffd.
  put(8, static_cast<std::uint32_t>(height));
  dib[12] = 1;
  dib[14] = static_cast<std::uint8_t>(bits);
  put(16, compression);
  // The noise covers the padding too, so one index serves both buffers; the loop then leaves the
  // padding bytes out.
  auto pixels = noise(stride * rows, seed);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < stride; ++x) {
      // Padding stays zero; the fourth byte of a 32-bit pixel is noise.
      if (x < static_cast<std::size_t>(width) * bits / 8) dib[40 + y * stride + x] = pixels[y * stride + x];
    }
  }
  return dib;
}

// Puts the 14-byte BMP file header in front so that convert can read the DIB. The pixel offset 54
// is 14 + 40, which holds only for a 40-byte header with the pixels directly behind it.
Bytes as_bmp(const Bytes& dib) {
  Bytes bmp(14, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  const std::uint32_t size = static_cast<std::uint32_t>(dib.size() + 14);
  for (int i = 0; i < 4; ++i) bmp[2 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  bmp[10] = 54;
  bmp.insert(bmp.end(), dib.begin(), dib.end());
  return bmp;
}

TEST(RdpClipboardPayload, DibToPngAgreesWithImageMagick) {
  corvane_testkit::TempDir dir;
  struct Case {
    std::int32_t width, height;
    std::uint16_t bits;
  };
  // Both signs of the height cover both row orders. Width 5 at 24 bits needs a padding byte, and
  // 4096 is the largest accepted side, tried once as width and once as height.
  const Case cases[] = {{5, 3, 24}, {5, -3, 32}, {1, 7, 24}, {1, -2, 32}, {4096, 2, 24}, {4096, -2, 32}, {3, 4096, 24}};
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.bits);
    const Bytes dib = make_dib(c.width, c.height, c.bits, seed++);
    write_image_file(dir.path() / "in.bmp", as_bmp(dib));
    const auto want = pixels_by_imagemagick(dir.path() / "in.bmp", dir.path());
    auto png = dib_to_png(dib);
    ASSERT_TRUE(png);
    EXPECT_LE(png->size(), MAX_PNG_BYTES);
    write_image_file(dir.path() / "ours.png", *png);
    // This overwrites decoded.rgb; the expected pixels were already read into want.
    const auto got = pixels_by_imagemagick(dir.path() / "ours.png", dir.path());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(RdpClipboardPayload, DibToPngRefusesWhatItsHeaderDoesNotDescribe) {
  Bytes short_header(19, 0);
  // Starts as a well-formed 4 x 1 DIB and has one header field changed, as do the next two, so the
  // pixel data stays intact and the header alone is at odds.
  Bytes zero_height = make_dib(4, 1, 24, 1);
  zero_height[8] = 0;
  Bytes three_planes = make_dib(4, 1, 24, 1);
  three_planes[12] = 3;
  Bytes huge = make_dib(4, 1, 24, 1);
  // A header claiming 0x7fffffff rows: its size does not fit, never read past.
  huge[8] = 0xff;
  huge[9] = 0xff;
  huge[10] = 0xff;
  huge[11] = 0x7f;
  // 4096 * 400 * 3 is 4,915,200 bytes, and noise hardly compresses, so the PNG passes the
  // 4,194,304-byte limit although both sides are within range.
  Bytes noisy_wide = make_dib(4096, 400, 24, 9);  // noise: its PNG is larger than 4 MiB
  // The extra bytes model real layouts: 1024 is a table of 256 four-byte colours, and 12 is three
  // four-byte masks with compression 3. Even one trailing byte is refused, so the length must
  // match the header exactly.
  const std::pair<Bytes, const char*> cases[] = {
      {short_header, "shorter than 20 bytes"},
      {make_dib(4, 2, 24, 1, 1024), "colour table"},
      {make_dib(4, 2, 32, 1, 1), "a trailing byte"},
      {make_dib(4, 2, 32, 1, 12, 3), "bit-field masks"},
      {make_dib(4, 2, 16, 1), "16 bits"},
      {make_dib(4097, 1, 24, 1), "4097 wide"},
      {make_dib(1, 4097, 24, 1), "4097 high"},
      {make_dib(1, -4097, 24, 1), "4097 high, top-down"},
      {zero_height, "zero height"},
      {three_planes, "three planes"},
      {huge, "a height past the data"},
      {noisy_wide, "a PNG over 4 MiB"},
  };
  for (const auto& [dib, what] : cases) EXPECT_FALSE(dib_to_png(dib)) << what;
}

TEST(RdpClipboardPayload, PngToDibGivesThePixelsImageMagickDecodes) {
  corvane_testkit::TempDir dir;
  const auto rgba = dir.path() / "in.rgba";
  // 7 x 5 pixels of noise, a quarter of them fully transparent.
  auto pixels = noise(7 * 5 * 4, 42);
  // Clears the alpha of pixels 0, 4, ... 32, nine of the 35. Their colour bytes stay noise, so a
  // decoder that blends or blanks transparent pixels would show up.
  for (std::size_t i = 0; i < 7 * 5; i += 4) pixels[4 * i + 3] = 0;
  write_image_file(rgba, pixels);
  struct Case {
    std::vector<std::string> make;
    const char* what;
    int bit_depth, colour_type, interlace = 0;  // of the PNG convert made (IHDR)
  };
  const std::string in = rgba.string();
  const Case cases[] = {
      {{"-size", "7x5", "-depth", "8", "rgba:" + in, "PNG24:"}, "RGB", 8, 2},
      {{"-size", "7x5", "-depth", "8", "rgba:" + in, "PNG32:"}, "RGBA with transparent pixels", 8, 6},
      {{"-size", "7x5", "-depth", "8", "rgba:" + in, "-alpha", "off", "-colors", "16", "PNG8:"}, "palette", 8, 3},
      // One palette entry transparent (a tRNS chunk): its colour is taken.
      {{"-size", "7x5", "-depth", "8", "rgba:" + in, "-colors", "16", "PNG8:"}, "palette with transparency", 8, 3},
      // 16-bit samples that are exact widenings of 8-bit ones (v * 257): the
      // rounding of other values to 8 bits differs between decoders
      // (ImageMagick truncates v / 257, libpng rounds it).
      {{"-size", "7x5", "-depth", "8", "rgba:" + in, "-alpha", "off", "-depth", "16", "PNG48:"}, "16-bit", 16, 2},
      {{"-size", "7x5", "-depth", "8", "rgba:" + in, "-alpha", "off", "-colorspace", "Gray", "-type", "Grayscale",
        "PNG:"},
       "grey", 8, 0},
      {{"-size", "4096x1", "xc:#123456", "PNG24:"}, "4096 wide", 8, 2},
      // Adam7: the rows are filled over seven passes.
      {{"-size", "7x5", "-depth", "8", "rgba:" + in, "-alpha", "off", "-interlace", "PNG", "PNG24:"}, "interlaced", 8, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.make;
    const auto png_path = dir.path() / "made.png";
    // The last argument is only a prefix such as "PNG24:", which selects the PNG kind; the path is
    // joined to it here.
    args.back() += png_path.string();
    convert(args);
    const auto png = image_file_bytes(png_path);
    ASSERT_GT(png.size(), 26u);
    // Confirms that convert really wrote the kind this case is about. The signature takes 8 bytes,
    // the chunk length and type 8, and width and height 8, so the bit depth is at 24, the colour
    // type at 25 and the interlace method at 28.
    EXPECT_EQ(png[24], c.bit_depth);
    EXPECT_EQ(png[25], c.colour_type);
    EXPECT_EQ(png[28], c.interlace);
    const auto want = pixels_by_imagemagick(png_path, dir.path());
    auto dib = png_to_dib(png);
    ASSERT_TRUE(dib);
    EXPECT_TRUE((ClipboardPayload{Image{png}}.valid()));
    // Read the DIB back: bottom-up B, G, R rows padded to 4 bytes.
    const auto u32 = [&](std::size_t at) {
      // Each byte is widened to unsigned 32 bits before the shift; a plain byte would be promoted
      // to int, where a shift by 24 can reach the sign bit.
      return std::uint32_t{(*dib)[at]} | std::uint32_t{(*dib)[at + 1]} << 8 | std::uint32_t{(*dib)[at + 2]} << 16 |
             std::uint32_t{(*dib)[at + 3]} << 24;
    };
    const std::uint32_t width = u32(4), height = u32(8);
    EXPECT_EQ(u32(0), 40u);
    EXPECT_EQ((*dib)[12], 1);
    EXPECT_EQ((*dib)[14], 24);
    // Everything after the bit count stays zero: compression, image size, resolution and colour
    // counts.
    for (std::size_t at = 16; at < 40; ++at) EXPECT_EQ((*dib)[at], 0) << at;
    const std::size_t stride = (width * 3 + 3) & ~3u;
    // Must hold before the loop below, which reads rows at offsets computed from the width and
    // height.
    ASSERT_EQ(dib->size(), 40 + stride * height);
    ASSERT_EQ(want.size(), std::size_t{width} * height * 3);
    std::vector<std::uint8_t> got;
    for (std::uint32_t y = 0; y < height; ++y) {
      // The bottom row is stored first, so with height 5 the top row, y = 0, is found at stride
      // index 4.
      const std::uint8_t* row = dib->data() + 40 + std::size_t{height - 1 - y} * stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        got.push_back(row[3 * x + 2]);
        got.push_back(row[3 * x + 1]);
        got.push_back(row[3 * x]);
      }
      for (std::size_t pad = width * 3; pad < stride; ++pad) EXPECT_EQ(row[pad], 0);
    }
    EXPECT_TRUE(got == want);
    // And back: the DIB's PNG holds the same pixels.
    auto again = dib_to_png(*dib);
    ASSERT_TRUE(again);
    write_image_file(dir.path() / "again.png", *again);
    EXPECT_TRUE(pixels_by_imagemagick(dir.path() / "again.png", dir.path()) == want);
  }
}

TEST(RdpClipboardPayload, PngToDibRefusesLargeOrBrokenImages) {
  corvane_testkit::TempDir dir;
  const auto wide = dir.path() / "wide.png";
  convert({"-size", "4097x1", "xc:red", "PNG24:" + wide.string()});
  const auto tall = dir.path() / "tall.png";
  convert({"-size", "1x4097", "xc:red", "PNG24:" + tall.string()});
  auto good = image_file_bytes(dir.path() / "wide.png");
  convert({"-size", "3x3", "xc:red", "PNG24:" + (dir.path() / "small.png").string()});
  auto small = image_file_bytes(dir.path() / "small.png");
  auto truncated = small;
  // Cut and changed copies come from the same small image, which is itself converted successfully
  // at the end. Their refusal is therefore due to the damage.
  truncated.resize(truncated.size() / 2);
  auto corrupt = small;
  corrupt[corrupt.size() / 2] ^= 0xff;
  // The largest image at one bit a pixel, compressed near deflate's limit
  // (2 MiB of rows in about 2 KiB), and the same cut short.
  convert({"-size", "4096x4096", "xc:black", "-depth", "1", "-colorspace", "Gray",
           "PNG:" + (dir.path() / "large.png").string()});
  const auto large = image_file_bytes(dir.path() / "large.png");
  auto cut_large = large;
  // The first 1024 bytes still carry the header that claims 4096 x 4096, but not all of the
  // compressed rows.
  cut_large.resize(1024);
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {good, "4097 x 1"},
      {image_file_bytes(tall), "1 x 4097"},
      {truncated, "truncated"},
      {cut_large, "4096 x 4096 cut to 1 KiB"},
      {corrupt, "a changed byte"},
      {{}, "empty"},
      {std::vector<std::uint8_t>(MAX_PNG_BYTES + 1, 0), "over 4 MiB"},
  };
  for (const auto& [png, what] : cases) EXPECT_FALSE(png_to_dib(png)) << what;
  EXPECT_TRUE(png_to_dib(small));
  // Checks that convert kept one bit a pixel, since the row size of 2 MiB depends on it: 4096 *
  // 4096 / 8.
  ASSERT_EQ(large[24], 1);  // bit depth
  EXPECT_TRUE(png_to_dib(large));
}

}  // namespace
