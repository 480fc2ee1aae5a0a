// The one table of keys both roles (and the RDP client) translate through:
// the wire's key codes (macOS virtual key codes, positional: code 0 is the
// key where US keyboards have A), Linux evdev codes (the X keycode minus 8
// on every X server with an evdev keymap, as Xorg and Xvfb have) and the
// key's X keysym on a US layout (its first level; the keypad's digit
// level).
//
// Lookups are bounds-checked both ways: any 16-bit wire code and any
// evdev or X keycode may be asked, and a code the table does not hold
// gives nothing. The table is positional on both sides; the two keys that
// ISO and ANSI keyboards swap are evdev KEY_GRAVE (41, left of 1) as wire
// code 50 and KEY_102ND (86, beside left Shift) as wire code 10. A wire
// code of either with ISO_KEY_MARK set (what a monitor that marks ISO keys
// sends) looks up as the plain code; every other marked code is unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane_proto::key_table {

// Set on wire codes 10 and 50 by an input monitor that marks the keys of
// an ISO keyboard.
inline constexpr std::uint16_t ISO_KEY_MARK = 0x4000;
// The wire codes ISO and ANSI layouts swap.
inline constexpr std::uint16_t WIRE_ISO_SECTION = 10;
inline constexpr std::uint16_t WIRE_GRAVE = 50;
// X keycode = evdev code + 8; X keycodes run up to 255.
inline constexpr std::uint16_t X_KEYCODE_OFFSET = 8;

// Wire codes of the modifier keys (54 to 62) and of a few keys callers
// name.
inline constexpr std::uint16_t WIRE_C = 8;
inline constexpr std::uint16_t WIRE_F = 3;
inline constexpr std::uint16_t WIRE_RIGHT_COMMAND = 54;
inline constexpr std::uint16_t WIRE_COMMAND = 55;
inline constexpr std::uint16_t WIRE_SHIFT = 56;
inline constexpr std::uint16_t WIRE_CAPS_LOCK = 57;
inline constexpr std::uint16_t WIRE_OPTION = 58;
inline constexpr std::uint16_t WIRE_CONTROL = 59;
inline constexpr std::uint16_t WIRE_RIGHT_SHIFT = 60;
inline constexpr std::uint16_t WIRE_RIGHT_OPTION = 61;
inline constexpr std::uint16_t WIRE_RIGHT_CONTROL = 62;

struct KeyEntry {
  std::uint16_t wire = 0;    // macOS virtual key code
  std::uint16_t evdev = 0;   // Linux input event code, below 248
  std::uint32_t keysym = 0;  // X keysym on a US layout
  std::string_view name;     // for logs and test output
  // The X keycode of the key (evdev + 8).
  constexpr std::uint8_t x_keycode() const noexcept { return static_cast<std::uint8_t>(evdev + X_KEYCODE_OFFSET); }
  friend constexpr bool operator==(const KeyEntry&, const KeyEntry&) = default;
};

// Every key, in wire-code order; each wire code and each evdev code at most
// once.
std::span<const KeyEntry> entries() noexcept;

// The key of a wire code (ISO_KEY_MARK accepted on codes 10 and 50 only).
std::optional<KeyEntry> from_wire(std::uint16_t wire) noexcept;
// The key of an evdev code.
std::optional<KeyEntry> from_evdev(std::uint32_t evdev) noexcept;
// The key of an X keycode (below 8 or above 255: nothing).
std::optional<KeyEntry> from_x_keycode(std::uint32_t keycode) noexcept;

// `wire` with ISO_KEY_MARK set when it is code 10 or 50; other codes as
// they are.
std::uint16_t mark_iso(std::uint16_t wire) noexcept;

}  // namespace corvane_proto::key_table
