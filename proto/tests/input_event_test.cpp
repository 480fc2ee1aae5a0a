/*
 * Pins down the MessagePack form of key and mouse events, both as written and as read. Write tests
 * compare encoded bytes with fixed hex, while the read tables feed hand-written hex to `decode`
 * and expect either an event or one error kind. Reading is looser than writing: an event may also
 * arrive as a map keyed by name or index, and integers may use wider forms.
 */
#include "corvane_proto/input_event.h"

#include <gtest/gtest.h>

#include "corvane_testkit/hex.h"

namespace input_event_test {
namespace {
using namespace corvane_proto;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;
using K = InputErrorKind;

// One row of the read table. A filled `want` means decoding must succeed and `error` is then
// ignored, so the rows for valid events leave it out.
struct KeyCase {
  const char* what;
  const char* hex;
  std::optional<KeyEvent> want;
  K error = K::Malformed;  // when `want` is empty
};

TEST(KeyEvent, WritesAPositionalArray) {
  // 36 fits in a single byte, so the whole event takes four: array header, 0x24, 0xc3 for true,
  // 0x00.
  EXPECT_EQ(to_hex(KeyEvent{36, true, 0}.encode()), "9324c300");
  EXPECT_EQ(to_hex(KeyEvent{0xffff, false, MODIFIER_SHIFT | MODIFIER_COMMAND}.encode()), "93cdffffc209");
  // 200 and 255 are past 127, the largest one-byte integer, so each gets the 8-bit prefix 0xcc.
  EXPECT_EQ(to_hex(KeyEvent{200, true, 255}.encode()), "93ccc8c3ccff");
}

// Array rows show the order of checks. Elements are read before a surplus is noticed, so `94 24 01
// 00 00` fails on the integer in `pressed`, not on its length of four. A header announcing too few
// elements gives InvalidLength, but one announcing three and then running out of bytes gives
// Malformed. Integers are judged by value, not width: 36 in eight bytes is accepted, 65536 is
// InvalidValue.
TEST(KeyEvent, ReadTable) {
  // In maps a key picks a field by exact name, as text or bin, or by unsigned index; `00` works,
  // but the signed spelling `d0 00` is InvalidType. Unknown names and indexes are skipped with
  // their values. Duplicates are counted per field, so the name `pressed` followed by index 1 is a
  // DuplicateField. In a bin each byte counts as an integer, hence `24 01 08` fails at `pressed`,
  // which takes only a boolean.
  const KeyCase cases[] = {
      // Arrays.
      {"36 pressed, no modifiers", "93 24 c3 00", KeyEvent{36, true, 0}},
      {"any integer form that fits", "93 d1 00 24 c2 d0 05", KeyEvent{36, false, 5}},
      {"u64 form of a small value", "93 cf 0000000000000024 c3 00", KeyEvent{36, true, 0}},
      {"pressed as integer 1", "93 24 01 00", std::nullopt, K::InvalidType},
      {"too short", "92 24 c3", std::nullopt, K::InvalidLength},
      {"too long", "94 24 c3 00 00", std::nullopt, K::InvalidLength},
      {"too long but a field fails first", "94 24 01 00 00", std::nullopt, K::InvalidType},
      {"empty array", "90", std::nullopt, K::InvalidLength},
      {"array 16 form", "dc 0003 24 c3 00", KeyEvent{36, true, 0}},
      {"key code 65536", "93 ce 00010000 c3 00", std::nullopt, K::InvalidValue},
      {"negative key code", "93 ff c3 00", std::nullopt, K::InvalidValue},
      {"modifiers 256", "93 24 c3 cd 0100", std::nullopt, K::InvalidValue},
      {"key code as float", "93 cb 4042000000000000 c3 00", std::nullopt, K::InvalidType},
      {"key code as text", "93 a2 3336 c3 00", std::nullopt, K::InvalidType},
      {"array ends early", "93 24 c3", std::nullopt, K::Malformed},
      {"truncated inside an element", "93 24 c3 cd 01", std::nullopt, K::Malformed},
      {"trailing bytes are not looked at", "93 24 c3 00 c1 c1", KeyEvent{36, true, 0}},
      // Maps.
      {"names, released, Shift+Command, extra key skipped",
       "84 a8 6b65795f636f6465 24 a7 70726573736564 c2 a9 6d6f64696669657273 09 a5 6578747261 92 01 02",
       KeyEvent{36, false, 9}},
      {"integer keys 0, 1, 2", "83 00 24 01 c3 02 00", KeyEvent{36, true, 0}},
      {"keys in any order", "83 02 08 00 cd 0100 01 c2", KeyEvent{256, false, 8}},
      {"bin keys with the field names", "83 c4 08 6b65795f636f6465 24 c4 07 70726573736564 c3 02 00",
       KeyEvent{36, true, 0}},
      {"index past the fields is skipped", "84 03 c0 00 24 01 c3 02 00", KeyEvent{36, true, 0}},
      {"key 1 twice", "84 00 24 01 c3 01 c2 02 00", std::nullopt, K::DuplicateField},
      {"name and index for the same field", "84 00 24 a7 70726573736564 c3 01 c3 02 00", std::nullopt,
       K::DuplicateField},
      {"no pressed", "82 00 24 02 00", std::nullopt, K::MissingField},
      {"empty map", "80", std::nullopt, K::MissingField},
      {"signed-form key", "83 d0 00 24 01 c3 02 00", std::nullopt, K::InvalidType},
      {"negative key", "83 ff 24 01 c3 02 00", std::nullopt, K::InvalidType},
      {"float key", "83 ca 00000000 24 01 c3 02 00", std::nullopt, K::InvalidType},
      {"bool key", "83 c3 24 01 c3 02 00", std::nullopt, K::InvalidType},
      {"nil key", "83 c0 24 01 c3 02 00", std::nullopt, K::InvalidType},
      {"array key", "83 90 24 01 c3 02 00", std::nullopt, K::InvalidType},
      {"case matters in names", "83 a8 4b65795f636f6465 24 01 c3 02 00", std::nullopt, K::MissingField},
      {"pressed as integer in a map", "83 00 24 01 01 02 00", std::nullopt, K::InvalidType},
      {"map ends early", "83 00 24 01 c3", std::nullopt, K::Malformed},
      {"map 16 form", "de 0003 00 24 01 c3 02 00", KeyEvent{36, true, 0}},
      // A bin is read as bytes in field order: never a valid event.
      {"bin of three bytes", "c4 03 24 01 08", std::nullopt, K::InvalidType},
      {"bin of one byte", "c4 01 24", std::nullopt, K::InvalidLength},
      {"empty bin", "c4 00", std::nullopt, K::InvalidLength},
      {"truncated bin", "c4 05 24 01", std::nullopt, K::Malformed},
      // Other values.
      {"an integer", "24", std::nullopt, K::InvalidType},
      {"a text", "a3 6b6579", std::nullopt, K::InvalidType},
      {"nil", "c0", std::nullopt, K::InvalidType},
      {"a float", "cb 0000000000000000", std::nullopt, K::InvalidType},
      {"an extension", "d4 01 00", std::nullopt, K::InvalidType},
      {"empty input", "", std::nullopt, K::Malformed},
      {"unused marker", "c1", std::nullopt, K::Malformed},
      {"truncated array header", "dc 00", std::nullopt, K::Malformed},
  };
  // The ASSERT lines stop the test before an absent event or error is read, so rows after such a
  // failure do not run.
  for (const auto& c : cases) {
    const auto got = KeyEvent::decode(from_hex(c.hex));
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind, c.error) << c.what << ": " << got.error().message;
      EXPECT_FALSE(got.error().message.empty()) << c.what;
    }
  }
}

TEST(KeyEvent, ErrorMessagesNameTheField) {
  // The map uses index keys, yet the message gives the field's name.
  EXPECT_EQ(KeyEvent::decode(from_hex("82 00 24 02 00")).error().message, "missing field `pressed`");
  EXPECT_EQ(KeyEvent::decode(from_hex("84 00 24 01 c3 01 c2 02 00")).error().message, "duplicate field `pressed`");
  EXPECT_EQ(KeyEvent::decode(from_hex("92 24 c3")).error().message,
            "invalid length 2, expected struct KeyEvent with 3 elements");
  EXPECT_EQ(KeyEvent::decode(from_hex("24")).error().message, "invalid type: integer `36`, expected struct KeyEvent");
  EXPECT_EQ(KeyEvent::decode(from_hex("93 24 01 00")).error().message,
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(KeyEvent::decode(from_hex("93 24 c3 cd 0100")).error().message,
            "invalid value: integer `256`, expected u8");
}

TEST(KeyEvent, SkippedValuesMayNestDeeply) {
  // {"pad": [[[...]]], 0: 36, 1: true, 2: 0}: the skipped value's innermost
  // array sits at level `depth` + 1 of the record.
  auto body_with_pad = [](std::size_t depth) {
    Bytes b = from_hex("84 a3 706164");
    b.insert(b.end(), depth, 0x91);
    b.push_back(0x00);
    // These three entries complete a valid event, so a failure can come only from the padding.
    const Bytes rest = from_hex("00 24 01 c3 02 00");
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  EXPECT_TRUE(KeyEvent::decode(body_with_pad(1022)));  // the integer at level 1024
  // One more array puts the integer at level 1025, past the limit.
  const auto too_deep = KeyEvent::decode(body_with_pad(1023));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, K::Malformed);
}

TEST(MouseEvent, WritesAPositionalArray) {
  const MouseEvent e{100.5, 20, MouseEventType::LeftDragged, 1, 0, -3.25};
  // The two literals join in the middle of a byte: the closing 0 and the opening 1 form the
  // button, 01.
  EXPECT_EQ(to_hex(e.encode()),
            "96cb4059200000000000cb4034000000000000ab4c656674447261676765640"
            "1cb0000000000000000cbc00a000000000000");
  // This event takes 50 bytes: 1 for the header, 36 for four 64-bit floats, 12 for the event
  // type's name with its prefix, and 1 for the button.
  EXPECT_LT(e.encode().size(), 60u);
  EXPECT_EQ(MouseEvent::decode(e.encode()), e);
  // Values 0 to 6 cover the seven event types; a new one needs this bound raised to be tested.
  for (std::uint8_t i = 0; i <= 6; ++i) {
    const auto t = static_cast<MouseEventType>(i);
    EXPECT_EQ(mouse_event_type_from_name(mouse_event_type_name(t)), t);
    EXPECT_EQ(MouseEvent::decode(MouseEvent{1, 2, t, 0, 0, 0}.encode())->event_type, t);
  }
}

// Positions and scroll deltas accept integers and 32-bit floats, so `64` gives 100.0, while
// booleans and nil are refused. The event type must be a known name in exact case, as text or bin.
// An unknown name is UnknownVariant, but an index or invalid UTF-8 is InvalidType. Map indexes run
// from 0 for x to 5 for scroll_delta_y.
TEST(MouseEvent, ReadTable) {
  struct Case {
    const char* what;
    const char* hex;
    std::optional<MouseEvent> want;
    K error = K::Malformed;
  } cases[] = {
      {"integer x reads as 100.0", "96 64 cb4034000000000000 a4 4d6f7665 00 00 00",
       MouseEvent{100.0, 20.0, MouseEventType::Move, 0, 0, 0}},
      {"f32 and negative integers", "96 ca 3fc00000 ff a6 5363726f6c6c 00 d0 fe ca bf800000",
       MouseEvent{1.5, -1, MouseEventType::Scroll, 0, -2, -1}},
      {"event type in a bin", "96 00 00 c4 08 4c656674446f776e 01 00 00",
       MouseEvent{0, 0, MouseEventType::LeftDown, 1, 0, 0}},
      {"event type in lower case", "96 00 00 a4 6d6f7665 00 00 00", std::nullopt, K::UnknownVariant},
      {"event type as index", "96 00 00 01 00 00 00", std::nullopt, K::InvalidType},
      {"event type as bad UTF-8", "96 00 00 a2 fffe 00 00 00", std::nullopt, K::InvalidType},
      {"button 300", "96 00 00 a4 4d6f7665 cd 012c 00 00", std::nullopt, K::InvalidValue},
      {"x as bool", "96 c3 00 a4 4d6f7665 00 00 00", std::nullopt, K::InvalidType},
      {"x as nil", "96 c0 00 a4 4d6f7665 00 00 00", std::nullopt, K::InvalidType},
      {"five elements", "95 00 00 a4 4d6f7665 00 00", std::nullopt, K::InvalidLength},
      {"seven elements", "97 00 00 a4 4d6f7665 00 00 00 00", std::nullopt, K::InvalidLength},
      {"map by name and index, extra key skipped",
       "87 a1 78 01 01 02 a4 74797065 c0 aa 6576656e745f74797065 a7 52696768745570 03 00 04 00 05 00",
       MouseEvent{1, 2, MouseEventType::RightUp, 0, 0, 0}},
      {"map with every field named",
       "86 a1 78 01 a1 79 02 aa 6576656e745f74797065 a7 52696768745570 a6 627574746f6e 02"
       " ae 7363726f6c6c5f64656c74615f78 00 ae 7363726f6c6c5f64656c74615f79 00",
       MouseEvent{1, 2, MouseEventType::RightUp, 2, 0, 0}},
      {"map without scroll_delta_y", "85 00 00 01 00 02 a4 4d6f7665 03 00 04 00", std::nullopt, K::MissingField},
      {"bin of six bytes", "c4 06 010203040506", std::nullopt, K::InvalidType},
      {"a text", "a4 4d6f7665", std::nullopt, K::InvalidType},
  };
  for (const auto& c : cases) {
    const auto got = MouseEvent::decode(from_hex(c.hex));
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind, c.error) << c.what << ": " << got.error().message;
    }
  }
  // The text lists the accepted names, so it has to change along with the set of event types.
  EXPECT_EQ(MouseEvent::decode(from_hex("96 00 00 a4 6d6f7665 00 00 00")).error().message,
            "unknown variant \"move\", expected one of `Move`, `LeftDown`, `LeftUp`, `LeftDragged`, `RightDown`, "
            "`RightUp`, `Scroll`");
}

}  // namespace
}  // namespace input_event_test
