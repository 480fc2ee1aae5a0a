// Input injection: the interface the Linux layer implements to replay a
// viewer's keys and pointer on this machine (and testkit's RecordingInjector
// stands in for). Nothing here touches the system.
//
// The session engine calls it for every key and pointer event of a sealed
// input message, and the host runtime at the end of a session or when the
// operator takes input away. Calls come one at a time from the host
// runtime's loop and must not wait for long: an implementation that has to
// reach another thread bounds the wait. No call throws; a refusal is an
// Error carrying a session::InjectError (see session::inject_reject_err),
// which the engine reports with its reason word and goes on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "corvane_host_core/error.h"
#include "corvane_proto/input_event.h"

namespace corvane_host_core::traits {

// What the last release_held_input let go of.
struct InputReleaseEvidence {
  std::uint64_t keys_down = 0;
  std::uint64_t buttons_down = 0;
  std::uint64_t key_releases_posted = 0;
  std::uint64_t button_releases_posted = 0;
  friend bool operator==(const InputReleaseEvidence&, const InputReleaseEvidence&) = default;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // One key press or release, in wire key codes; the injector remembers the
  // keys it holds down.
  virtual std::expected<void, Error> inject_key(const corvane_proto::KeyEvent& key) = 0;
  // One pointer event, in the shared display's coordinates; the injector
  // remembers the buttons it holds down.
  virtual std::expected<void, Error> inject_mouse(const corvane_proto::MouseEvent& pointer) = 0;
  // Releases every key and button the viewer holds; success or the first
  // error, which stops the release (what was not released stays held).
  virtual std::expected<void, Error> release_held_input() = 0;
  // The summary of the last release, when the injector keeps one.
  virtual std::optional<InputReleaseEvidence> input_release_evidence() { return std::nullopt; }
  // Declares user activity so a sleeping display wakes; success or an
  // error.
  virtual std::expected<void, Error> wake_display() = 0;
};

}  // namespace corvane_host_core::traits
