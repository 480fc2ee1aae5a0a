/*
 * Builds frames and takes them apart again, from the fixed eight-byte header to the plaintext of a
 * media frame. A frame passes through the functions in layers: the header gives type, flags and
 * length, the length rule decides whether the body is accepted, the flags tell whether it has to
 * be sealed, and for media they also tell how the opened body is split. The tests are independent
 * and pin exact bytes or flag values, so a changed layout shows up here first.
 */
#include "corvane_proto/frame.h"

#include <gtest/gtest.h>

#include "corvane_proto/message_type.h"
#include "corvane_testkit/hex.h"

namespace frame_test {
namespace {
using namespace corvane_proto;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;

TEST(Frame, HeaderLayoutIsBigEndian) {
  const std::uint8_t body[] = {0xaa, 0xbb, 0xcc};
  // The bytes are type 21, flags 1e, the 16-bit field 1234, the 32-bit body length 00000003 and
  // then the body.
  const Bytes f = build_raw_message(0x21, 0x1e, 0x1234, body);
  EXPECT_EQ(to_hex(f), "211e123400000003aabbcc");
  const auto h = parse_frame_header(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (FrameHeader{0x21, 0x1e, 0x1234, 3}));

  // A length of 0x0304 has two different non-zero bytes, so a swapped byte order cannot pass as it
  // could with a symmetric value. 0xffff is the largest value of the 16-bit field.
  const Bytes big = build_raw_message(0x21, 0x0c, 0xffff, Bytes(0x0304, 0));
  EXPECT_EQ(to_hex(Bytes(big.begin(), big.begin() + 8)), "210cffff00000304");
}

// Exact demands that the stated length equals the bytes after the header. AsPresent ignores the
// stated length and takes what is there, but still needs the full eight header bytes.
TEST(Frame, LengthRulesOfTheTwoEnds) {
  struct Case {
    const char* frame;
    bool exact_ok;
    bool as_present_ok;
    std::size_t as_present_body;
  } cases[] = {
      {"07000000000000", false, false, 0},    // 7 bytes: dropped by both ends
      {"0700000000000000", true, true, 0},    // 8 bytes, body_len 0: a well-formed empty body
      {"0600000000000005 01020304", false, true, 4},  // says 5, carries 4
      {"0600000000000003 01020304", false, true, 4},  // says 3, carries 4
      {"0600000000000004 01020304", true, true, 4},
  };
  for (const auto& c : cases) {
    const Bytes f = from_hex(c.frame);
    EXPECT_EQ(parse_frame(f, BodyLength::Exact).has_value(), c.exact_ok) << c.frame;
    const auto lenient = parse_frame(f, BodyLength::AsPresent);
    // Stopping here keeps a wrong verdict from being followed by a look at a body that does not
    // exist.
    ASSERT_EQ(lenient.has_value(), c.as_present_ok) << c.frame;
    if (lenient) {
      EXPECT_EQ(lenient->body.size(), c.as_present_body) << c.frame;
    }
  }
}

TEST(Frame, BuildMessageFramesOneValuePlain) {
  // The one shape the system sends this way: UNPAIR_ACK with [device id].
  const auto f = build_message(msg_type::UNPAIR_ACK, Value::array({Value::str("dev")}));
  ASSERT_TRUE(f);
  // After the header with length 5 come 91, an array of one, and a3 646576, the three-letter text
  // "dev".
  EXPECT_EQ(to_hex(*f), "160000000000000591a3646576");
  const auto parsed = parse_frame(*f, BodyLength::Exact);
  ASSERT_TRUE(parsed);
  const auto body = read_body(parsed->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(v_string(body->at(0)), "dev");
}

// Two bits decide: 0x04 says encrypted and 0x08 gives the seal version. For a type that must be
// sealed, 0x08 alone still counts as not encrypted, and 0x04 alone as an unknown version.
// MSG_CONGESTION is accepted both ways.
TEST(Frame, SealingChecks) {
  struct Case {
    std::uint8_t type;
    std::uint8_t flags;
    SealCheck want;
  } cases[] = {
      {msg_type::CLIPBOARD, 0x00, SealCheck::MissingEncryptedFlag},
      {msg_type::CLIPBOARD, 0x04, SealCheck::UnsupportedSealVersion},
      {msg_type::CLIPBOARD, 0x0c, SealCheck::Sealed},
      {msg_type::CLIPBOARD, 0x08, SealCheck::MissingEncryptedFlag},
      {msg_type::VIDEO_FRAME, 0x1e, SealCheck::Sealed},
      {msg_type::VIDEO_FRAME, 0x02, SealCheck::MissingEncryptedFlag},
      {msg_type::MSG_CONGESTION, 0x00, SealCheck::Plain},   // the relay's signal
      {msg_type::MSG_CONGESTION, 0x0c, SealCheck::Sealed},  // the viewer's signal
      {msg_type::HEARTBEAT, 0x00, SealCheck::Plain},
      {msg_type::AUTH_REQUEST, 0xc0, SealCheck::Plain},     // untested bits ignored
      {0xee, 0x00, SealCheck::Plain},                       // unknown types are the receiver's business
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_sealing(c.type, c.flags), c.want) << int(c.type) << "/" << int(c.flags);
  }
}

// The flag bits steer the split: 0x20 announces an eight-byte timestamp in front, 0x02 marks a
// keyframe and 0x01 a codec configuration. So 0x2e is a sealed keyframe with a timestamp, and 0x2c
// the same without the keyframe bit.
TEST(Frame, MediaPlaintextSplit) {
  const Bytes ts_only = from_hex("0000000000000102");
  const Bytes ts_and_data = from_hex("0000000000000102 aabb");
  const Bytes short_data = from_hex("aabbcc");

  auto keyframe = split_media_plaintext(0x2e, ts_only);
  EXPECT_TRUE(keyframe.keyframe);
  EXPECT_EQ(keyframe.capture_timestamp_us, 0x102u);
  EXPECT_TRUE(keyframe.payload.empty()) << "exactly 8 bytes: a timestamp and an empty payload";

  auto delta = split_media_plaintext(0x2c, ts_and_data);
  EXPECT_FALSE(delta.keyframe);
  EXPECT_EQ(delta.capture_timestamp_us, 0x102u);
  EXPECT_EQ(to_hex(Bytes(delta.payload.begin(), delta.payload.end())), "aabb");

  // The flag promises a timestamp, but three bytes cannot hold one. The split does not fail: it
  // reports no timestamp and leaves the three bytes in the payload.
  auto too_short = split_media_plaintext(0x2c, short_data);
  EXPECT_FALSE(too_short.capture_timestamp_us);
  EXPECT_EQ(too_short.payload.size(), 3u);

  // 0x0d lacks 0x20, so the eight leading bytes stay part of the configuration data.
  auto config = split_media_plaintext(0x0d, ts_and_data);
  EXPECT_TRUE(config.codec_config);
  EXPECT_FALSE(config.capture_timestamp_us);
  EXPECT_EQ(config.payload.size(), ts_and_data.size());

  auto plain = split_media_plaintext(0x0c, ts_and_data);
  EXPECT_FALSE(plain.capture_timestamp_us) << "no timestamp without 0x20";
  EXPECT_EQ(plain.payload.size(), ts_and_data.size());
}

}  // namespace
}  // namespace frame_test
