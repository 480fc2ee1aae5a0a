// Keyboard and pointer input from viewer to host: the sealed bodies of
// KEY_INPUT (one KeyEvent) and MOUSE_INPUT (one MouseEvent).
//
// Writers emit a positional array. Readers accept what a generic record
// reader accepts, and nothing more:
//  - an array of exactly the field count, fields in order;
//  - a map keyed by field name (str, or bin with the same bytes) or by field
//    index (an unsigned integer form); keys that name no field are skipped
//    with their values; a key in a signed integer form, a float, a bool, nil,
//    an array, a map or an extension is an error; a field given twice or
//    missing is an error;
//  - a bin, read as a sequence of byte values in field order (which never
//    makes a valid event, since `pressed` is a bool and `event_type` a text);
//  - anything else is an error.
// Fields are checked in the order they are met; the first failure is the
// answer. Nesting is limited to 1024 levels. Bytes after the value are not
// looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_proto/codec.h"

namespace corvane_proto {

// Modifier bits of KeyEvent::modifiers.
inline constexpr std::uint8_t MODIFIER_SHIFT = 0x01;
inline constexpr std::uint8_t MODIFIER_CONTROL = 0x02;
inline constexpr std::uint8_t MODIFIER_OPTION = 0x04;
inline constexpr std::uint8_t MODIFIER_COMMAND = 0x08;

enum class InputErrorKind : std::uint8_t {
  Malformed,       // not readable MessagePack (truncated, unused marker, too deep)
  InvalidType,     // a value of the wrong kind
  InvalidValue,    // an integer outside the field's range
  InvalidLength,   // an array or bin with more or fewer elements than fields
  UnknownVariant,  // an event type name that is not one of the seven
  MissingField,
  DuplicateField,
};

struct InputError {
  InputErrorKind kind = InputErrorKind::Malformed;
  std::string message;  // e.g. "missing field `pressed`"
};

struct KeyEvent {
  std::uint16_t key_code = 0;  // macOS virtual key code
  bool pressed = false;        // true for key down
  std::uint8_t modifiers = 0;  // MODIFIER_* bits

  // [key_code, pressed, modifiers].
  Bytes encode() const;
  static std::expected<KeyEvent, InputError> decode(ByteView body);

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseEventType : std::uint8_t {
  Move = 0,
  LeftDown = 1,
  LeftUp = 2,
  LeftDragged = 3,
  RightDown = 4,
  RightUp = 5,
  Scroll = 6,
};

// The name written on the wire ("Move", "LeftDown", ...).
std::string_view mouse_event_type_name(MouseEventType type) noexcept;
// The type of a wire name, matched exactly (case-sensitive).
std::optional<MouseEventType> mouse_event_type_from_name(std::string_view name) noexcept;

struct MouseEvent {
  double x = 0;  // in the pixel space of the video frames the viewer receives
  double y = 0;
  MouseEventType event_type = MouseEventType::Move;
  std::uint8_t button = 0;  // carried as the viewer reports it
  double scroll_delta_x = 0;
  double scroll_delta_y = 0;

  // [x, y, event type name, button, scroll_delta_x, scroll_delta_y].
  Bytes encode() const;
  static std::expected<MouseEvent, InputError> decode(ByteView body);

  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

}  // namespace corvane_proto
