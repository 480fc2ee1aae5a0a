/*
 * Records which remote keys and buttons are down, and with which modifier flags each key was
 * pressed. key_edge and button_edge apply single events, pointer_flags derives the modifiers for a
 * click or scroll, and release empties the record through a callback that posts the actual
 * releases. Keys and buttons are listed once each, in the order they went down.
 */
#include "corvane_host_linux/keymap.h"

#include <algorithm>

#include "corvane_proto/key_table.h"

namespace corvane_host_linux::keymap {

namespace kt = corvane_proto::key_table;
using corvane_proto::MouseEventType;

// Left and right keys share one flag. 0 means that the code is not a modifier.
std::uint64_t modifier_flag(std::uint16_t code) noexcept {
  switch (code) {
    case kt::WIRE_RIGHT_COMMAND:
    case kt::WIRE_COMMAND: return FLAG_COMMAND;
    case kt::WIRE_SHIFT:
    case kt::WIRE_RIGHT_SHIFT: return FLAG_SHIFT;
    case kt::WIRE_OPTION:
    case kt::WIRE_RIGHT_OPTION: return FLAG_OPTION;
    case kt::WIRE_CONTROL:
    case kt::WIRE_RIGHT_CONTROL: return FLAG_CONTROL;
    default: return 0;
  }
}

void track_key_edge(InputLedger& ledger, std::uint16_t code, bool pressed) {
  auto& keys = ledger.keys_down;
  if (pressed) {
    // A repeated press adds no second entry, so one release is enough to clear the key.
    if (std::find(keys.begin(), keys.end(), code) == keys.end()) keys.push_back(code);
  } else {
    std::erase(keys, code);
  }
}

void InputLedger::forget_key(std::uint16_t code, bool pressed, std::uint64_t flags) {
  // The old entry goes on a press too, so a repeat replaces the flags instead of adding a second
  // pair.
  std::erase_if(held_keys_with_flags, [code](const auto& entry) { return entry.first == code; });
  if (pressed) {
    held_keys_with_flags.emplace_back(code, flags);
    return;
  }
  if (const std::uint64_t bit = modifier_flag(code); bit != 0) {
    // Without this, keys still held would go on reporting a lifted modifier. With Shift down and A
    // pressed under it, releasing Shift takes FLAG_SHIFT off A's entry, and pointer_flags() no
    // longer includes it.
    for (auto& entry : held_keys_with_flags) entry.second &= ~bit;
  }
}

void InputLedger::key_edge(std::uint16_t code, bool pressed, std::uint64_t flags) {
  track_key_edge(*this, code, pressed);
  forget_key(code, pressed, flags);
}

void InputLedger::button_edge(MouseEventType type) {
  const auto hold = [this](MouseKind kind) {
    if (std::find(buttons_down.begin(), buttons_down.end(), kind) == buttons_down.end()) buttons_down.push_back(kind);
  };
  switch (type) {
    case MouseEventType::LeftDown: hold(LEFT_DOWN); break;
    case MouseEventType::RightDown: hold(RIGHT_DOWN); break;
    case MouseEventType::LeftUp: std::erase(buttons_down, LEFT_DOWN); break;
    case MouseEventType::RightUp: std::erase(buttons_down, RIGHT_DOWN); break;
    default: break;
  }
}

std::uint64_t InputLedger::pointer_flags() const noexcept {
  std::uint64_t flags = 0;
  for (const auto& [code, key_flags] : held_keys_with_flags) flags |= key_flags | modifier_flag(code);
  return flags;
}

// Posts releases for keys, then buttons, oldest first. An entry leaves the record only after its
// post succeeds, and the first error stops the work, so a later call resumes at the entry that
// failed. With three keys held and the second post failing, the summary says 3 down and 1 posted,
// and two keys remain.
std::pair<corvane_host_core::traits::InputReleaseEvidence, std::optional<corvane_host_core::Error>> InputLedger::release(
    const PostRelease& post) {
  corvane_host_core::traits::InputReleaseEvidence summary;
  summary.keys_down = keys_down.size();
  summary.buttons_down = buttons_down.size();
  while (!keys_down.empty()) {
    const std::uint16_t code = keys_down.front();
    if (auto r = post(KeyRelease{code}); !r) return {summary, std::move(r.error())};
    // This removes the front entry and so moves the loop on; the flags argument is not used for a
    // release.
    key_edge(code, false, 0);
    ++summary.key_releases_posted;
  }
  while (!buttons_down.empty()) {
    const MouseKind kind = buttons_down.front();
    if (auto r = post(ButtonRelease{kind}); !r) return {summary, std::move(r.error())};
    buttons_down.erase(buttons_down.begin());
    ++summary.button_releases_posted;
  }
  return {summary, std::nullopt};
}

}  // namespace corvane_host_linux::keymap
