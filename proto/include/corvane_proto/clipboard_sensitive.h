// Clearing a sensitive clipboard item again after a delay.
//
// After a side has written an item its source marked as concealed to its own
// clipboard, it schedules a wipe: a short-lived thread sleeps for the delay
// and then asks the wipe target to clear the clipboard, but only when the
// clipboard still holds that very item (its change token is unchanged). Any
// later write changes the token, so an older wipe never clears newer content.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

namespace corvane_proto::clipboard_sensitive {

// The delay the clipboard providers give a wipe.
inline constexpr std::chrono::milliseconds SENSITIVE_WIPE_DELAY{60000};

// The wipe thread's name: "corvane-clipboard-wipe" shortened to the 15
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

// The started wipe thread. Dropping the handle leaves the thread running on
// its own; nothing needs to join it.
class WipeHandle {
 public:
  WipeHandle() = default;
  WipeHandle(std::thread thread, std::future<WipeOutcome> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}
  WipeHandle(WipeHandle&&) noexcept = default;
  WipeHandle& operator=(WipeHandle&& other) noexcept;
  ~WipeHandle();

  // False when the thread could not be started.
  bool started() const noexcept { return outcome_.valid(); }
  // Waits for the thread and gives its outcome; Unavailable when it never
  // started or was already joined.
  WipeOutcome join();

 private:
  std::thread thread_;
  std::future<WipeOutcome> outcome_;
};

// Starts the wipe thread, which owns the target: it sleeps for `delay`, calls
// `target->wipe_if_token(token)` and ends with its outcome. Returns at once.
// When the operating system refuses the thread, the failure is logged as
// "spawn clipboard wipe thread", nothing is wiped, and the handle reports
// that it did not start.
WipeHandle schedule_wipe(std::unique_ptr<WipeTarget> target, std::int64_t token, std::chrono::milliseconds delay);

}  // namespace corvane_proto::clipboard_sensitive
