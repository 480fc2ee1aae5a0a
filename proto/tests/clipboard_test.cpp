/*
 * Pins the clipboard text body that encode_marked writes and decode_marked reads: a MessagePack
 * array of two strings, plus a third element, "sensitive", when the flag is set. Bodies the
 * encoder would not produce are built with write_body or raw bytes, so the decoder's own checks
 * are exercised separately. A bad string or a missing text refuses the body, while an odd mark
 * only leaves the flag false.
 */
#include "corvane_proto/clipboard.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane_testkit/hex.h"

namespace clipboard_test {
namespace {
using namespace corvane_proto::clipboard;
using corvane_proto::Bytes;
using corvane_proto::write_body;
using corvane_proto::msgpack::Value;
using corvane_testkit::to_hex;

TEST(ClipboardText, ByteExactBodies) {
  // 93 opens an array of three, a1 73 is "s", a2 68 69 is "hi", and a9 starts the nine bytes of
  // "sensitive". Without the flag the header is 92 and no mark follows.
  EXPECT_EQ(to_hex(*encode_marked("s", "hi", true)), "93a173a26869a973656e736974697665");
  EXPECT_EQ(to_hex(*encode_marked("s", "hi", false)), "92a173a26869");
  EXPECT_EQ(decode_marked(corvane_testkit::from_hex("93a173a26869a973656e736974697665")),
            (MarkedText{"s", "hi", true}));
  EXPECT_EQ(decode_marked(corvane_testkit::from_hex("92a173a26869")), (MarkedText{"s", "hi", false}));
}

TEST(ClipboardText, TextLimitOnBothSides) {
  const std::string at_limit(MAX_CLIPBOARD_TEXT_BYTES, 'x');
  const std::string over(MAX_CLIPBOARD_TEXT_BYTES + 1, 'x');
  const auto body = encode_marked("s", at_limit, false);
  ASSERT_TRUE(body);
  EXPECT_EQ(decode_marked(*body)->text, at_limit);
  EXPECT_FALSE(encode_marked("s", over, true));
  // Built by hand because encode_marked refuses this length, which would leave the decoder's limit
  // untested.
  EXPECT_FALSE(decode_marked(write_body({Value::str("s"), Value::str(over)})));
  EXPECT_EQ(decode_marked(*encode_marked("s", "", true)), (MarkedText{"s", "", true}));
}

TEST(ClipboardText, MarksTable) {
  const std::uint8_t raw[] = {'s'};
  struct Case {
    const char* what;
    Value marks;
    bool sensitive;
  } cases[] = {
      {"exact", Value::str("sensitive"), true},
      {"among others", Value::str("plain, sensitive"), true},
      {"first of two", Value::str("sensitive,transient"), true},
      {"spaces around", Value::str("  sensitive  "), true},
      {"unicode white space", Value::str("\xe2\x80\x83sensitive\xc2\xa0"), true},
      {"empty pieces", Value::str(",,sensitive,"), true},
      {"capital S", Value::str("Sensitive"), false},
      {"more letters", Value::str("sensitively"), false},
      {"inner space", Value::str("sensi tive"), false},
      {"empty", Value::str(""), false},
      {"integer", Value::uint(1), false},
      {"bin", Value::bin(raw), false},
      {"true", Value::boolean(true), false},
      {"not UTF-8", Value::str("sensitive\xff"), false},
  };
  for (const auto& c : cases) {
    // The mark is split at commas, trimmed of Unicode white space and compared with exact case.
    // The fourth element is always "sensitive", so the false rows also prove that only the third
    // element counts.
    const auto got = decode_marked(write_body({Value::str("s"), Value::str("t"), c.marks, Value::str("sensitive")}));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->sensitive, c.sensitive) << c.what;
  }
}

TEST(ClipboardText, RefusedBodies) {
  const std::uint8_t raw[] = {'s'};
  EXPECT_FALSE(decode_marked(write_body({Value::bin(raw), Value::str("hi")})));
  EXPECT_FALSE(decode_marked(write_body({Value::str("s"), Value::bin(raw)})));
  EXPECT_FALSE(decode_marked(write_body({Value::str("s")})));
  EXPECT_FALSE(decode_marked(write_body({Value::str("s"), Value::str("\xed\xa0\x80")})));  // a surrogate
  EXPECT_FALSE(decode_marked(Bytes{0xa2, 0x68, 0x69}));  // a bare string
  EXPECT_FALSE(decode_marked(Bytes{}));
  Bytes trailing = *encode_marked("s", "hi", false);
  // 0xc1 is a byte MessagePack never uses, so success here shows that decoding stops at the end of
  // the array.
  trailing.push_back(0xc1);
  EXPECT_EQ(decode_marked(trailing), (MarkedText{"s", "hi", false}));
}

}  // namespace
}  // namespace clipboard_test
