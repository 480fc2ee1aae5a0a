// Clearing a sensitive clipboard item again after a delay.
//
// After a side has written an item its source marked as concealed to its own
// clipboard, its clipboard provider schedules a wipe: once the delay has
// passed, the wipe target clears the clipboard, but only when the clipboard
// still holds that very item (its change token is unchanged). Any later
// write changes the token, so an older wipe never clears newer content.
// These are the shared names; the platform layer runs the wipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace corvane_proto::clipboard_sensitive {

// The delay the clipboard providers give a wipe.
inline constexpr std::chrono::milliseconds SENSITIVE_WIPE_DELAY{60000};

// The wipe worker's name: "corvane-clipboard-wipe" shortened to the 15
// characters a Linux thread name can hold.
inline constexpr std::string_view WIPE_THREAD_NAME = "corvane-cb-wipe";

enum class WipeOutcome : std::uint8_t {
  Wiped = 0,        // the clipboard still held the item and was cleared
  Superseded = 1,   // the clipboard changed since; nothing was cleared
  Unavailable = 2,  // the check did not run in time; nothing was cleared
};

std::string_view outcome_name(WipeOutcome outcome) noexcept;  // "Wiped", "Superseded", "Unavailable"

// What a scheduled wipe clears.
class WipeTarget {
 public:
  virtual ~WipeTarget() = default;
  // `token` is the clipboard's change token reported right after the
  // sensitive item was written. Clears the clipboard and answers Wiped when
  // the current token still equals it, Superseded when it differs,
  // Unavailable when the clipboard cannot be looked at in time.
  virtual WipeOutcome wipe_if_token(std::int64_t token) = 0;
};

}  // namespace corvane_proto::clipboard_sensitive
