// What the input injector remembers of the viewer's input: the keys and
// mouse buttons the viewer holds down, the modifier flags each held key was
// pressed with, and the release of all of them at the end of a session.
//
// Key codes are wire codes (corvane_proto/key_table.h). Flags are the
// wire's modifier bits in their event-flag places: Shift 0x20000, Control
// 0x40000, Option 0x80000, Command 0x100000 (the KeyEvent nibble shifted
// left by 17).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_host_core/error.h"
#include "corvane_host_core/platform/input_injector.h"
#include "corvane_proto/input_event.h"

namespace corvane_host_linux::keymap {

inline constexpr std::uint64_t FLAG_SHIFT = 0x20000;
inline constexpr std::uint64_t FLAG_CONTROL = 0x40000;
inline constexpr std::uint64_t FLAG_OPTION = 0x80000;
inline constexpr std::uint64_t FLAG_COMMAND = 0x100000;
inline constexpr unsigned NIBBLE_SHIFT = 17;

// The flags of a KeyEvent's modifier nibble.
constexpr std::uint64_t flags_of_nibble(std::uint8_t nibble) noexcept {
  return static_cast<std::uint64_t>(nibble & 0xF) << NIBBLE_SHIFT;
}

// The flag bit a modifier key (wire codes 54 to 62) stands for; 0 for Caps
// Lock and for every other key.
std::uint64_t modifier_flag(std::uint16_t code) noexcept;

// A held mouse button: the MouseEventType of its press (LeftDown 1,
// RightDown 4).
using MouseKind = std::uint8_t;
inline constexpr MouseKind LEFT_DOWN = static_cast<MouseKind>(corvane_proto::MouseEventType::LeftDown);
inline constexpr MouseKind RIGHT_DOWN = static_cast<MouseKind>(corvane_proto::MouseEventType::RightDown);

// One release that InputLedger::release asks to be posted.
struct KeyRelease {
  std::uint16_t code = 0;
  friend bool operator==(const KeyRelease&, const KeyRelease&) = default;
};
struct ButtonRelease {
  MouseKind kind = LEFT_DOWN;
  friend bool operator==(const ButtonRelease&, const ButtonRelease&) = default;
};
using HeldRelease = std::variant<KeyRelease, ButtonRelease>;
using PostRelease = std::function<std::expected<void, corvane_host_core::Error>(const HeldRelease&)>;

class InputLedger {
 public:
  // A key event that was posted: keys down (track_key_edge), then the
  // key's entry in the flags list replaced (on press) or removed (on
  // release; releasing a modifier key also clears its bit from the flags
  // of every other held key).
  void key_edge(std::uint16_t code, bool pressed, std::uint64_t flags);
  // A pointer event that was posted: LeftDown and RightDown are held until
  // LeftUp and RightUp; other kinds change nothing.
  void button_edge(corvane_proto::MouseEventType type);
  // The flags a pointer event carries: every held key's flags and the
  // modifier bit of its own code.
  std::uint64_t pointer_flags() const noexcept;

  // Posts the release of every held key (in press order), then of every
  // held button (in press order), through `post`, removing each from the
  // ledger as it is posted. The first failed post ends the release: what
  // was not released stays held. The summary counts what was held and
  // what was posted.
  std::pair<corvane_host_core::traits::InputReleaseEvidence, std::optional<corvane_host_core::Error>> release(
      const PostRelease& post);

  bool empty() const noexcept { return keys_down.empty() && held_keys_with_flags.empty() && buttons_down.empty(); }

  // Wire codes, each once, in press order.
  std::vector<std::uint16_t> keys_down;
  // (code, flags posted with its press), one per code.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> held_keys_with_flags;
  // LEFT_DOWN and RIGHT_DOWN, each once, in press order.
  std::vector<MouseKind> buttons_down;

 private:
  void forget_key(std::uint16_t code, bool pressed, std::uint64_t flags);
};

// Keeps keys down: a press appends the code unless present, a release
// removes it.
void track_key_edge(InputLedger& ledger, std::uint16_t code, bool pressed);

}  // namespace corvane_host_linux::keymap
