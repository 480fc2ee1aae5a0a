/*
 * Turns pointer, wheel and keyboard actions into the flag-and-value operations of RDP input.
 * append_for() adds zero or more operations per action to one list, so a batch keeps the order of
 * its actions. A key code is normally looked up in a table built at compile time and wrapped in
 * its modifiers, while one with bit 15 set carries the scancode itself. Input without a mapping
 * adds nothing and reports no error.
 */
#include "corvane_rdp/input.h"

#include <array>
#include <cstdlib>

namespace corvane_rdp::input {

namespace {

// macOS virtual key code -> set-1 scancode; code 0 means no key.
struct TableEntry {
  std::uint8_t code = 0;
  bool extended = false;
};

// Evaluated at compile time, so an index past 126 in a set() call fails the build. Slots that are
// not set keep code 0.
constexpr std::array<TableEntry, 127> make_table() {
  std::array<TableEntry, 127> t{};
  auto set = [&t](std::uint8_t mac, std::uint8_t code, bool extended = false) { t[mac] = {code, extended}; };
  // letters
  set(0x00, 0x1E); set(0x01, 0x1F); set(0x02, 0x20); set(0x03, 0x21); set(0x04, 0x23); set(0x05, 0x22);
  set(0x06, 0x2C); set(0x07, 0x2D); set(0x08, 0x2E); set(0x09, 0x2F); set(0x0B, 0x30); set(0x0C, 0x10);
  set(0x0D, 0x11); set(0x0E, 0x12); set(0x0F, 0x13); set(0x10, 0x15); set(0x11, 0x14); set(0x1F, 0x18);
  set(0x20, 0x16); set(0x22, 0x17); set(0x23, 0x19); set(0x25, 0x26); set(0x26, 0x24); set(0x28, 0x25);
  set(0x2D, 0x31); set(0x2E, 0x32);
  // digits
  set(0x12, 0x02); set(0x13, 0x03); set(0x14, 0x04); set(0x15, 0x05); set(0x17, 0x06); set(0x16, 0x07);
  set(0x1A, 0x08); set(0x1C, 0x09); set(0x19, 0x0A); set(0x1D, 0x0B);
  // punctuation
  set(0x18, 0x0D); set(0x1B, 0x0C); set(0x1E, 0x1B); set(0x21, 0x1A); set(0x27, 0x28); set(0x29, 0x27);
  set(0x2A, 0x2B); set(0x2B, 0x33); set(0x2C, 0x35); set(0x2F, 0x34); set(0x32, 0x29); set(0x0A, 0x56);
  // editing
  set(0x24, 0x1C); set(0x30, 0x0F); set(0x31, 0x39); set(0x33, 0x0E); set(0x35, 0x01);
  set(0x75, 0x53, true); set(0x73, 0x47, true); set(0x77, 0x4F, true); set(0x74, 0x49, true);
  set(0x79, 0x51, true); set(0x7B, 0x4B, true); set(0x7C, 0x4D, true); set(0x7D, 0x50, true);
  set(0x7E, 0x48, true);
  // The Linux input layer sends Insert as the help key's code (0x72); its
  // PC scancode is the extended 0x52.
  set(0x72, 0x52, true);
  // function keys
  set(0x7A, 0x3B); set(0x78, 0x3C); set(0x63, 0x3D); set(0x76, 0x3E); set(0x60, 0x3F); set(0x61, 0x40);
  set(0x62, 0x41); set(0x64, 0x42); set(0x65, 0x43); set(0x6D, 0x44); set(0x67, 0x57); set(0x6F, 0x58);
  // keypad
  set(0x41, 0x53); set(0x43, 0x37); set(0x45, 0x4E); set(0x4B, 0x35, true); set(0x4C, 0x1C, true);
  set(0x4E, 0x4A); set(0x52, 0x52); set(0x53, 0x4F); set(0x54, 0x50); set(0x55, 0x51); set(0x56, 0x4B);
  set(0x57, 0x4C); set(0x58, 0x4D); set(0x59, 0x47); set(0x5B, 0x48); set(0x5C, 0x49);
  return t;
}

constexpr auto KEY_TABLE = make_table();

KeyboardOp key_op(std::uint8_t code, bool extended, bool pressed) {
  std::uint16_t flags = pressed ? KEY_DOWN : KEY_RELEASE;
  if (extended) flags |= KEY_EXTENDED;
  return {flags, code};
}

void append_for(const InputAction& action, std::vector<InputOperation>& out) {
  if (const auto* move = std::get_if<MouseMove>(&action)) {
    out.emplace_back(PointerOp{POINTER_MOVE, move->x, move->y});
  } else if (const auto* button = std::get_if<MouseButton>(&action)) {
    // Buttons other than 0, 1 and 2 have no flag and are dropped. Without POINTER_DOWN the
    // operation is a release.
    std::uint16_t flags = button->button == 0 ? POINTER_BUTTON1 : button->button == 1 ? POINTER_BUTTON2
                          : button->button == 2 ? POINTER_BUTTON3 : 0;
    if (flags == 0) return;
    if (button->pressed) flags |= POINTER_DOWN;
    out.emplace_back(PointerOp{flags, 0, 0});
  } else if (const auto* wheel = std::get_if<Wheel>(&action)) {
    // FreeRDP's rotation counts 1/120 notch in 9 bits, sign in
    // POINTER_WHEEL_NEGATIVE: one event per notch.
    const bool negative = wheel->units < 0;
    // Widened to int first, so the most negative value also has a positive counterpart. Zero units
    // give no event.
    const int notches = std::abs(int{wheel->units});
    // A backward notch is -120 in 9-bit two's complement: 0x200 - 0x78 = 0x188. The low byte 0x88
    // goes here, and the ninth bit is the sign flag added below.
    const std::uint16_t rotation = negative ? static_cast<std::uint16_t>((0x200 - WHEEL_NOTCH) & 0xFF) : WHEEL_NOTCH;
    const std::uint16_t flags =
        static_cast<std::uint16_t>(POINTER_WHEEL | (negative ? POINTER_WHEEL_NEGATIVE : 0) | rotation);
    for (int i = 0; i < notches; ++i) out.emplace_back(PointerOp{flags, 0, 0});
  } else if (const auto* scancode = std::get_if<Scancode>(&action)) {
    out.emplace_back(key_op(scancode->code, scancode->extended, scancode->pressed));
  } else if (const auto* key = std::get_if<Key>(&action)) {
    const auto target = scancode_for_key_code(key->key_code);
    if (!target) return;
    // A raw code sends just its own key; the action's modifiers are ignored for it.
    const bool raw = (key->key_code & 0x8000) != 0;
    const auto modifiers = raw ? std::vector<std::uint8_t>{} : modifier_scancodes(key->modifiers);
    if (key->pressed) {
      // Modifiers go down before the key and come up after it in reverse. Shift, Control and the
      // key with code 0x00 press as 0x2A, 0x1D, 0x1E and release as 0x1E, 0x1D, 0x2A.
      for (auto m : modifiers) out.emplace_back(key_op(m, false, true));
      out.emplace_back(key_op(target->code, target->extended, true));
    } else {
      out.emplace_back(key_op(target->code, target->extended, false));
      for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.emplace_back(key_op(*it, false, false));
    }
  }
}

}  // namespace

std::vector<InputOperation> operations_for(const InputAction& action) {
  std::vector<InputOperation> out;
  append_for(action, out);
  return out;
}

std::vector<InputOperation> operations_for(std::span<const InputAction> actions) {
  std::vector<InputOperation> out;
  for (const auto& action : actions) append_for(action, out);
  return out;
}

// Control and Command share one scancode, sent once even if both are held. None of the three codes
// is extended, which is why append_for() passes false for them.
std::vector<std::uint8_t> modifier_scancodes(std::uint8_t modifiers) {
  std::vector<std::uint8_t> out;
  if (modifiers & MOD_SHIFT) out.push_back(0x2A);
  if (modifiers & (MOD_CONTROL | MOD_COMMAND)) out.push_back(0x1D);
  if (modifiers & MOD_OPTION) out.push_back(0x38);
  return out;
}

std::optional<ScancodeKey> scancode_for_key_code(std::uint16_t key_code) {
  if (key_code & 0x8000) {
    const std::uint8_t code = key_code & 0xFF;
    // The low byte must be 1 to 127 and bits 9 to 14 must be clear; bit 8 means extended. So
    // 0x811C is the extended 0x1C, while 0x821C is refused.
    if (code < 1 || code > 127 || (key_code & 0x7E00) != 0) return std::nullopt;
    return ScancodeKey{code, (key_code & 0x0100) != 0};
  }
  if (key_code & 0x4000) {
    // These two give the reverse of the table, where 0x0A maps to 0x56 and 0x32 to 0x29. Other
    // codes with bit 14 set have no key.
    if (key_code == 0x400A) return ScancodeKey{0x29, false};
    if (key_code == 0x4032) return ScancodeKey{0x56, false};
    return std::nullopt;
  }
  // 126 is the last index of the 127-entry table, so this check must come before the lookup.
  if (key_code > 126) return std::nullopt;
  const TableEntry entry = KEY_TABLE[key_code];
  if (entry.code == 0) return std::nullopt;
  return ScancodeKey{entry.code, entry.extended};
}

}  // namespace corvane_rdp::input
