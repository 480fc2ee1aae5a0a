/*
 * Checks the key table that ties each key's wire code to its evdev code, X keycode and keysym. The
 * first test walks the table and looks every entry up again through each code, the next compares
 * chosen keys with fixed numbers, and the rest probe codes that must be refused and the marked
 * forms of two ISO keys.
 */
#include "corvane_proto/key_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace key_table_test {
namespace {

namespace kt = corvane_proto::key_table;

TEST(KeyTable, EveryKeyRoundTripsThroughEachColumn) {
  // Keeps the loop below from passing on an empty table.
  ASSERT_GT(kt::entries().size(), 100u);
  std::set<std::uint32_t> keysyms;
  std::uint16_t previous = 0;
  bool first = true;
  for (const auto& key : kt::entries()) {
    SCOPED_TRACE(std::string(key.name));
    // Wire code 0 is a real key (A), so the first entry cannot be compared with the initial 0.
    EXPECT_TRUE(first || key.wire > previous) << "wire-code order";
    previous = key.wire;
    first = false;
    // An X keycode is the evdev code plus 8, so 247 gives 255, the highest one.
    EXPECT_LT(key.evdev, 248u) << "beyond the X keycode range";
    EXPECT_EQ(kt::from_wire(key.wire), key);
    EXPECT_EQ(kt::from_evdev(key.evdev), key);
    EXPECT_EQ(kt::from_x_keycode(key.x_keycode()), key);
    EXPECT_EQ(key.x_keycode(), key.evdev + 8);
    EXPECT_TRUE(keysyms.insert(key.keysym).second) << "keysym listed twice";
  }
}

TEST(KeyTable, KnownKeysSitWhereTheLayoutsPutThem) {
  struct Case {
    std::uint16_t wire;
    std::uint16_t evdev;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {0, 30, 'a'},            // A
      {8, 46, 'c'},            // C (the control hot key)
      {3, 33, 'f'},            // F (the full-screen hot key)
      {50, 41, '`'},           // left of 1
      {10, 86, '<'},           // beside left Shift on ISO keyboards
      {36, 28, 0xff0d},        // Return
      {51, 14, 0xff08},        // Backspace
      {117, 111, 0xffff},      // forward delete
      {56, 42, 0xffe1},        // Shift
      {59, 29, 0xffe3},        // Control
      {58, 56, 0xffe9},        // Option: left Alt
      {55, 125, 0xffeb},       // Command: left Super
      {126, 103, 0xff52},      // Up
      {122, 59, 0xffbe},       // F1
  };
  for (const auto& c : cases) {
    auto key = kt::from_wire(c.wire);
    ASSERT_TRUE(key) << c.wire;
    EXPECT_EQ(key->evdev, c.evdev) << c.wire;
    EXPECT_EQ(key->keysym, c.keysym) << c.wire;
  }
}

TEST(KeyTable, AnyCodeIsLookedUpWithinBounds) {
  std::size_t wire_known = 0;
  // The counter is wider than the code: a 16-bit one would wrap from 0xFFFF to 0 and never end the
  // loop.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    const auto key = kt::from_wire(static_cast<std::uint16_t>(code));
    if (!key) continue;
    ++wire_known;
    // Clears the mark, so 0x400A becomes 10; the entry found must carry that unmarked code.
    const std::uint16_t plain = code & ~kt::ISO_KEY_MARK;
    EXPECT_TRUE(code < 0x80 || plain == kt::WIRE_ISO_SECTION || plain == kt::WIRE_GRAVE) << code;
    EXPECT_EQ(key->wire, plain);
  }
  EXPECT_EQ(wire_known, kt::entries().size() + 2) << "every key, and the two marked ISO keys";

  EXPECT_EQ(kt::from_wire(0x400A)->evdev, 86);
  EXPECT_EQ(kt::from_wire(0x4032)->evdev, 41);
  EXPECT_FALSE(kt::from_wire(0x4000)) << "a marked A is not a key";
  EXPECT_FALSE(kt::from_wire(0x34));
  EXPECT_FALSE(kt::from_wire(0xFFFF));
  EXPECT_FALSE(kt::from_wire(0x800A));

  for (std::uint32_t code : {0u, 84u, 248u, 255u, 256u, 0x10000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(kt::from_evdev(code)) << code;
  }
  // Keycodes below 8 have no evdev code, and 8 itself would be evdev 0, refused above.
  for (std::uint32_t keycode : {0u, 7u, 8u, 256u, 263u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(kt::from_x_keycode(keycode)) << keycode;
  }
}

TEST(KeyTable, OnlyTheTwoSwappedKeysAreMarked) {
  EXPECT_EQ(kt::mark_iso(10), 0x400A);
  EXPECT_EQ(kt::mark_iso(50), 0x4032);
  EXPECT_EQ(kt::mark_iso(0), 0);
  EXPECT_EQ(kt::mark_iso(8), 8);
  // Marking a marked code again leaves it as it is.
  EXPECT_EQ(kt::mark_iso(0x400A), 0x400A);
}

}  // namespace
}  // namespace key_table_test
