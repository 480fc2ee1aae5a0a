// The engine's input vocabulary and its translation into the protocol
// library's keyboard and pointer operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace corvane_rdp::input {

struct MouseMove {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};
struct MouseButton {
  std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
  bool pressed = false;
};
struct Wheel {
  std::int16_t units = 0;  // signed notches, positive away from the user
};
struct Key {
  std::uint8_t modifiers = 0;  // MOD_* bits
  bool pressed = false;
  std::uint16_t key_code = 0;  // see scancode_for_key_code
};
struct Scancode {
  std::uint8_t code = 0;
  bool extended = false;
  bool pressed = false;
};
using InputAction = std::variant<MouseMove, MouseButton, Wheel, Key, Scancode>;

inline constexpr std::uint8_t MOD_SHIFT = 0x1;
inline constexpr std::uint8_t MOD_CONTROL = 0x2;
inline constexpr std::uint8_t MOD_OPTION = 0x4;
inline constexpr std::uint8_t MOD_COMMAND = 0x8;

// The protocol library's flags, with the values of FreeRDP's KBD_FLAGS_* and
// PTR_FLAGS_* (the I/O library checks them against its headers).
inline constexpr std::uint16_t KEY_EXTENDED = 0x0100;
inline constexpr std::uint16_t KEY_DOWN = 0x4000;
inline constexpr std::uint16_t KEY_RELEASE = 0x8000;
inline constexpr std::uint16_t POINTER_WHEEL_NEGATIVE = 0x0100;
inline constexpr std::uint16_t POINTER_WHEEL = 0x0200;
inline constexpr std::uint16_t POINTER_MOVE = 0x0800;
inline constexpr std::uint16_t POINTER_DOWN = 0x8000;
inline constexpr std::uint16_t POINTER_BUTTON1 = 0x1000;  // left
inline constexpr std::uint16_t POINTER_BUTTON2 = 0x2000;  // right
inline constexpr std::uint16_t POINTER_BUTTON3 = 0x4000;  // middle
// One wheel notch in the rotation's units (1/120 notch).
inline constexpr std::uint16_t WHEEL_NOTCH = 120;

// A keyboard event: freerdp_input_send_keyboard_event(flags, code).
struct KeyboardOp {
  std::uint16_t flags = 0;
  std::uint8_t code = 0;
  friend bool operator==(const KeyboardOp&, const KeyboardOp&) = default;
};
// A pointer event: freerdp_input_send_mouse_event(flags, x, y). A wheel
// event carries no position of its own (0, 0); the sender gives it the
// pointer's last position.
struct PointerOp {
  std::uint16_t flags = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const PointerOp&, const PointerOp&) = default;
};
using InputOperation = std::variant<KeyboardOp, PointerOp>;

struct ScancodeKey {
  std::uint8_t code = 0;
  bool extended = false;
  friend bool operator==(const ScancodeKey&, const ScancodeKey&) = default;
};

// The operations of one action. A key press holds the modifiers first (shift,
// control, alt) and the release lets them go after the key, in reverse. A
// wheel turn of n notches is |n| events of one notch each (rotation 120,
// negative towards the user); 0 notches give nothing.
std::vector<InputOperation> operations_for(const InputAction& action);
// The operations of several actions, in order.
std::vector<InputOperation> operations_for(std::span<const InputAction> actions);

// Left shift 0x2A (shift), left control 0x1D (control or command, once),
// left alt 0x38 (option), in that order.
std::vector<std::uint8_t> modifier_scancodes(std::uint8_t modifiers);

// The scancode of a key code: a macOS virtual key code 0..126 through the
// key table; 0x400A and 0x4032 (the two ISO-exchanged keys) as 0x29 and
// 0x56; with bit 15 set a raw scancode (bits 0-7 1..127, bit 8 extended,
// bits 9-14 clear). Nothing otherwise.
std::optional<ScancodeKey> scancode_for_key_code(std::uint16_t key_code);

}  // namespace corvane_rdp::input
