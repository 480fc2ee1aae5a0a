/*
 * Translates key codes between the wire protocol, Linux evdev and X11 by way of one constant
 * table. Two arrays built at compile time map a wire or evdev code to a row of that table, so a
 * lookup is a range check and two array reads. X keycodes are shifted into evdev codes first and
 * then take the evdev path. Wire codes may also carry an ISO mark, which mark_iso adds and
 * from_wire strips. Codes that name no key come back as nullopt.
 */
#include "corvane_proto/key_table.h"

#include <array>
#include <cstddef>

namespace corvane_proto::key_table {

namespace key_table_impl {
namespace {

// Wire code, evdev code, keysym, name; in wire-code order.
constexpr KeyEntry kKeys[] = {
    {0x00, 30, 0x61, "A"},
    {0x01, 31, 0x73, "S"},
    {0x02, 32, 0x64, "D"},
    {0x03, 33, 0x66, "F"},
    {0x04, 35, 0x68, "H"},
    {0x05, 34, 0x67, "G"},
    {0x06, 44, 0x7a, "Z"},
    {0x07, 45, 0x78, "X"},
    {0x08, 46, 0x63, "C"},
    {0x09, 47, 0x76, "V"},
    {0x0A, 86, 0x3c, "ISO section"},
    {0x0B, 48, 0x62, "B"},
    {0x0C, 16, 0x71, "Q"},
    {0x0D, 17, 0x77, "W"},
    {0x0E, 18, 0x65, "E"},
    {0x0F, 19, 0x72, "R"},
    {0x10, 21, 0x79, "Y"},
    {0x11, 20, 0x74, "T"},
    {0x12, 2, 0x31, "1"},
    {0x13, 3, 0x32, "2"},
    {0x14, 4, 0x33, "3"},
    {0x15, 5, 0x34, "4"},
    {0x16, 7, 0x36, "6"},
    {0x17, 6, 0x35, "5"},
    {0x18, 13, 0x3d, "Equal"},
    {0x19, 10, 0x39, "9"},
    {0x1A, 8, 0x37, "7"},
    {0x1B, 12, 0x2d, "Minus"},
    {0x1C, 9, 0x38, "8"},
    {0x1D, 11, 0x30, "0"},
    {0x1E, 27, 0x5d, "Right bracket"},
    {0x1F, 24, 0x6f, "O"},
    {0x20, 22, 0x75, "U"},
    {0x21, 26, 0x5b, "Left bracket"},
    {0x22, 23, 0x69, "I"},
    {0x23, 25, 0x70, "P"},
    {0x24, 28, 0xff0d, "Return"},
    {0x25, 38, 0x6c, "L"},
    {0x26, 36, 0x6a, "J"},
    {0x27, 40, 0x27, "Quote"},
    {0x28, 37, 0x6b, "K"},
    {0x29, 39, 0x3b, "Semicolon"},
    {0x2A, 43, 0x5c, "Backslash"},
    {0x2B, 51, 0x2c, "Comma"},
    {0x2C, 53, 0x2f, "Slash"},
    {0x2D, 49, 0x6e, "N"},
    {0x2E, 50, 0x6d, "M"},
    {0x2F, 52, 0x2e, "Period"},
    {0x30, 15, 0xff09, "Tab"},
    {0x31, 57, 0x20, "Space"},
    {0x32, 41, 0x60, "Grave"},
    {0x33, 14, 0xff08, "Backspace"},
    {0x35, 1, 0xff1b, "Escape"},
    {0x36, 126, 0xffec, "Right Command"},
    {0x37, 125, 0xffeb, "Command"},
    {0x38, 42, 0xffe1, "Shift"},
    {0x39, 58, 0xffe5, "Caps Lock"},
    {0x3A, 56, 0xffe9, "Option"},
    {0x3B, 29, 0xffe3, "Control"},
    {0x3C, 54, 0xffe2, "Right Shift"},
    {0x3D, 100, 0xffea, "Right Option"},
    {0x3E, 97, 0xffe4, "Right Control"},
    {0x40, 187, 0xffce, "F17"},
    {0x41, 83, 0xffae, "Keypad decimal"},
    {0x43, 55, 0xffaa, "Keypad multiply"},
    {0x45, 78, 0xffab, "Keypad plus"},
    {0x47, 69, 0xff7f, "Keypad clear"},
    {0x48, 115, 0x1008ff13, "Volume up"},
    {0x49, 114, 0x1008ff11, "Volume down"},
    {0x4A, 113, 0x1008ff12, "Mute"},
    {0x4B, 98, 0xffaf, "Keypad divide"},
    {0x4C, 96, 0xff8d, "Keypad enter"},
    {0x4E, 74, 0xffad, "Keypad minus"},
    {0x4F, 188, 0xffcf, "F18"},
    {0x50, 189, 0xffd0, "F19"},
    {0x51, 117, 0xffbd, "Keypad equals"},
    {0x52, 82, 0xffb0, "Keypad 0"},
    {0x53, 79, 0xffb1, "Keypad 1"},
    {0x54, 80, 0xffb2, "Keypad 2"},
    {0x55, 81, 0xffb3, "Keypad 3"},
    {0x56, 75, 0xffb4, "Keypad 4"},
    {0x57, 76, 0xffb5, "Keypad 5"},
    {0x58, 77, 0xffb6, "Keypad 6"},
    {0x59, 71, 0xffb7, "Keypad 7"},
    {0x5A, 190, 0xffd1, "F20"},
    {0x5B, 72, 0xffb8, "Keypad 8"},
    {0x5C, 73, 0xffb9, "Keypad 9"},
    {0x5D, 124, 0xa5, "JIS yen"},
    {0x5E, 89, 0x5f, "JIS underscore"},
    {0x5F, 95, 0xffac, "JIS keypad comma"},
    {0x60, 63, 0xffc2, "F5"},
    {0x61, 64, 0xffc3, "F6"},
    {0x62, 65, 0xffc4, "F7"},
    {0x63, 61, 0xffc0, "F3"},
    {0x64, 66, 0xffc5, "F8"},
    {0x65, 67, 0xffc6, "F9"},
    {0x66, 123, 0xff34, "JIS eisu"},
    {0x67, 87, 0xffc8, "F11"},
    {0x68, 122, 0xff31, "JIS kana"},
    {0x69, 183, 0xffca, "F13"},
    {0x6A, 186, 0xffcd, "F16"},
    {0x6B, 184, 0xffcb, "F14"},
    {0x6D, 68, 0xffc7, "F10"},
    {0x6E, 127, 0xff67, "Menu"},
    {0x6F, 88, 0xffc9, "F12"},
    {0x71, 185, 0xffcc, "F15"},
    {0x72, 110, 0xff63, "Help"},
    {0x73, 102, 0xff50, "Home"},
    {0x74, 104, 0xff55, "Page up"},
    {0x75, 111, 0xffff, "Forward delete"},
    {0x76, 62, 0xffc1, "F4"},
    {0x77, 107, 0xff57, "End"},
    {0x78, 60, 0xffbf, "F2"},
    {0x79, 109, 0xff56, "Page down"},
    {0x7A, 59, 0xffbe, "F1"},
    {0x7B, 105, 0xff51, "Left arrow"},
    {0x7C, 106, 0xff53, "Right arrow"},
    {0x7D, 108, 0xff54, "Down arrow"},
    {0x7E, 103, 0xff52, "Up arrow"},
};

// Unmarked wire codes run from 0x00 to 0x7F; a row with a higher one would index past the array
// and fail to compile.
constexpr std::size_t kWireSlots = 0x80;
// Sized so that the last slot belongs to X keycode 255, the highest that from_x_keycode accepts.
constexpr std::size_t kEvdevSlots = 256 - X_KEYCODE_OFFSET;

// Index into kKeys by code, -1 where the code names no key.
template <std::size_t N, class Code>
constexpr std::array<std::int16_t, N> index_by(Code code_of) {
  // The array starts zeroed, and 0 is a real index (the "A" row), so unused slots have to be
  // overwritten with -1 before filling.
  std::array<std::int16_t, N> index{};
  for (auto& slot : index) slot = -1;
  // A repeated code overwrites the earlier row's slot, which leaves fewer filled slots than rows;
  // each_code_once relies on this to notice it.
  for (std::size_t i = 0; i < std::size(kKeys); ++i) index[code_of(kKeys[i])] = static_cast<std::int16_t>(i);
  return index;
}

constexpr auto kByWire = index_by<kWireSlots>([](const KeyEntry& k) { return std::size_t{k.wire}; });
constexpr auto kByEvdev = index_by<kEvdevSlots>([](const KeyEntry& k) { return std::size_t{k.evdev}; });

// Both indexes hold every entry once: no code is listed twice.
constexpr bool each_code_once() {
  // Counts filled slots rather than comparing rows in pairs. If two rows shared an evdev code, the
  // evdev count would end one below the table size.
  std::size_t wire = 0, evdev = 0;
  for (auto i : kByWire) wire += i >= 0 ? 1 : 0;
  for (auto i : kByEvdev) evdev += i >= 0 ? 1 : 0;
  return wire == std::size(kKeys) && evdev == std::size(kKeys);
}
static_assert(each_code_once(), "a wire or evdev code is listed twice");

// Takes only values read from kByWire or kByEvdev, so there is no upper bound check. Wire 0x35
// (Escape) holds index 52, because 0x34 is not in the table; 0x34 itself holds -1 and gives
// nullopt.
std::optional<KeyEntry> at(std::int16_t index) {
  if (index < 0) return std::nullopt;
  return kKeys[static_cast<std::size_t>(index)];
}

}  // namespace
}  // namespace key_table_impl

std::span<const KeyEntry> entries() noexcept { return key_table_impl::kKeys; }

// The returned entry holds the plain wire code, so a caller that needs to know about the ISO mark
// must test its own input.
std::optional<KeyEntry> from_wire(std::uint16_t wire) noexcept {
  using namespace key_table_impl;
  if ((wire & ISO_KEY_MARK) != 0) {
    const std::uint16_t plain = wire & static_cast<std::uint16_t>(~ISO_KEY_MARK);
    // The mark has meaning on these two keys only; on any other code it makes the whole value
    // invalid instead of being ignored.
    if (plain != WIRE_ISO_SECTION && plain != WIRE_GRAVE) return std::nullopt;
    wire = plain;
  }
  // Still needed after the mark is removed, as it keeps the array read below in bounds.
  if (wire >= kWireSlots) return std::nullopt;
  return at(kByWire[wire]);
}

std::optional<KeyEntry> from_evdev(std::uint32_t evdev) noexcept {
  using namespace key_table_impl;
  if (evdev >= kEvdevSlots) return std::nullopt;
  return at(kByEvdev[evdev]);
}

std::optional<KeyEntry> from_x_keycode(std::uint32_t keycode) noexcept {
  // The lower bound stops the unsigned subtraction from wrapping. X_KEYCODE_OFFSET + 30, for
  // example, becomes evdev 30, the "A" row.
  if (keycode < X_KEYCODE_OFFSET || keycode > 255) return std::nullopt;
  return from_evdev(keycode - X_KEYCODE_OFFSET);
}

// Other codes, including ones already marked, pass through unchanged, so applying this twice is
// harmless.
std::uint16_t mark_iso(std::uint16_t wire) noexcept {
  if (wire == WIRE_ISO_SECTION || wire == WIRE_GRAVE) return static_cast<std::uint16_t>(wire | ISO_KEY_MARK);
  return wire;
}

}  // namespace corvane_proto::key_table
