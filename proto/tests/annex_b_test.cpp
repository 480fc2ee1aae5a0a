// Annex B splitting and joining, the length-prefix rewrite and codec detection.
#include <gtest/gtest.h>

#include "corvane_proto/annex_b.h"

namespace annex_b_test {
namespace {

using namespace corvane_proto::annex_b;

// Units are what lies between start codes, with the codes removed. In the trailing-zeros case four
// zeros stand before the 1: three belong to the 4-byte code and one stays with the first unit,
// giving 67 05 00.
TEST(AnnexB, SplitCases) {
  struct Case {
    const char* what;
    Bytes in;
    std::vector<Bytes> units;
  };
  const Case cases[] = {
      {"4-byte start code takes the leading zero", {0, 0, 0, 1, 0x67, 1, 2}, {{0x67, 1, 2}}},
      {"3-byte start code at offset 0", {0, 0, 1, 0x68, 9}, {{0x68, 9}}},
      {"bytes before the first start code are dropped", {7, 7, 0, 0, 1, 0x65, 1}, {{0x65, 1}}},
      {"no start code, no unit", {1, 2, 3, 4, 5}, {}},
      {"shorter than 3 bytes", {0, 0}, {}},
      {"back-to-back start codes make no empty unit", {0, 0, 1, 0, 0, 1, 0x41, 2}, {{0x41, 2}}},
      {"trailing zeros stay, but one zero goes to a 4-byte code",
       {0, 0, 1, 0x67, 5, 0, 0, 0, 0, 1, 0x68, 0, 0},
       {{0x67, 5, 0}, {0x68, 0, 0}}},
      {"start code at the very end", {0, 0, 1, 0x67, 0, 0, 1}, {{0x67}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_annex_b(c.in), c.units) << c.what;
}

TEST(AnnexB, JoinUsesFourByteStartCodes) {
  EXPECT_EQ(join_annex_b({{0x67, 1}, {0x68}}), (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68}));
  // Both 3-byte codes grow by one zero, so 9 bytes become 11.
  EXPECT_EQ(with_four_byte_start_codes(Bytes{0, 0, 1, 0x67, 1, 0, 0, 1, 0x68}),
            (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68}));
  EXPECT_TRUE(join_annex_b({}).empty());
  EXPECT_TRUE(starts_with_start_code(Bytes{0, 0, 1}));
  EXPECT_TRUE(starts_with_start_code(Bytes{0, 0, 0, 1}));
  // The code must begin at offset 0 with two or three zeros; a fourth zero in front is not
  // skipped.
  EXPECT_FALSE(starts_with_start_code(Bytes{0, 0, 0, 0, 1}));
  EXPECT_FALSE(starts_with_start_code(Bytes{0, 0, 0x14}));
}

// The input is a 4-byte big-endian length of 20 with its unit, then a length of 5 with its unit.
// Prefix and start code are both 4 bytes long, so the output has the same size and offsets as the
// input.
TEST(AnnexB, LengthPrefixedToStartCodes) {
  Bytes twenty(20, 0xAA), five(5, 0xBB);
  Bytes in{0, 0, 0, 20};
  in.insert(in.end(), twenty.begin(), twenty.end());
  in.insert(in.end(), {0, 0, 0, 5});
  in.insert(in.end(), five.begin(), five.end());

  Bytes want{0, 0, 0, 1};
  want.insert(want.end(), twenty.begin(), twenty.end());
  want.insert(want.end(), {0, 0, 0, 1});
  want.insert(want.end(), five.begin(), five.end());
  EXPECT_EQ(to_annex_b(in), want);

  // A length past the end drops that unit and what follows it.
  Bytes overrun = in;
  // The second length occupies bytes 24 to 27. Raising its low byte to 6 asks for one byte more
  // than the 5 that remain, so only the first 24 output bytes are left.
  overrun[24 + 3] = 6;
  Bytes first(want.begin(), want.begin() + 24);
  EXPECT_EQ(to_annex_b(overrun), first);
  overrun[3] = 0xFF;
  overrun[0] = 0xFF;  // 4 GiB claimed
  EXPECT_TRUE(to_annex_b(overrun).empty());

  // Fewer than 4 trailing bytes end the walk.
  Bytes tail = in;
  tail.insert(tail.end(), {0, 0, 1});
  EXPECT_EQ(to_annex_b(tail), want);
  EXPECT_TRUE(to_annex_b(Bytes{}).empty());
  EXPECT_EQ(to_annex_b(Bytes{0, 0, 0, 0}), (Bytes{0, 0, 0, 1}));  // an empty unit keeps its start code
}

// H.264 keeps the unit type in the low 5 bits of the first byte: 0x67 gives 7 (SPS), and 0x68 and
// 0x28 both give 8 (PPS). HEVC keeps it in the 6 bits above the lowest: 0x40 and 0x41 both give 32
// (VPS), 0x42 gives 33 and 0x44 gives 34. The order of the units matters little for a VPS, which
// overrides H.264 sets seen before it.
TEST(AnnexB, DetectCodec) {
  struct Case {
    const char* what;
    std::vector<Bytes> units;
    std::optional<Codec> codec;
  };
  const Case cases[] = {
      {"H.264 SPS and PPS", {{0x67}, {0x68}}, Codec::H264},
      {"H.264 PPS alone", {{0x28}}, Codec::H264},
      {"HEVC VPS, SPS, PPS", {{0x40, 1}, {0x42, 1}, {0x44, 1}}, Codec::Hevc},
      {"HEVC SPS and PPS without VPS", {{0x42, 1}, {0x44, 1}}, Codec::Hevc},
      {"a VPS after H.264 sets wins", {{0x67}, {0x40, 1}}, Codec::Hevc},
      {"0x41 counts as a VPS", {{0x67}, {0x41, 1}}, Codec::Hevc},
      {"slices only", {{0x65}, {0x41 & 0x1F}}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"empty units are passed over", {{}, {0x67}}, Codec::H264},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_codec(c.units), c.codec) << c.what;

  EXPECT_TRUE(is_parameter_set(Codec::H264, Bytes{0x67}));
  EXPECT_TRUE(is_parameter_set(Codec::H264, Bytes{0x68}));
  EXPECT_FALSE(is_parameter_set(Codec::H264, Bytes{0x06}));  // SEI
  EXPECT_TRUE(is_parameter_set(Codec::Hevc, Bytes{0x40, 1}));
  EXPECT_TRUE(is_parameter_set(Codec::Hevc, Bytes{0x44, 1}));
  EXPECT_FALSE(is_parameter_set(Codec::Hevc, Bytes{0x4E, 1}));  // prefix SEI
  // An empty unit has no first byte to read a type from, so it must be turned down before any
  // lookup.
  EXPECT_FALSE(is_parameter_set(Codec::Hevc, Bytes{}));
}

}  // namespace
}  // namespace annex_b_test
