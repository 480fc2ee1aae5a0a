// Whether to wake the console display when a viewer connects.
//
// The host runtime keeps one WakeOnConnect behind its own mutex (the value
// has no lock), asks it for a decision when a session is established and
// once more when recheck_due() turns true, logs the decision and, for an
// admitted physical wake, asks the input injector to wake the display.
// Everything takes `now`; nothing reads a clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane_core/instant.h"

namespace corvane_host_core::display_wake {

using corvane_core::clock::Instant;

enum class WakeTrigger : std::uint8_t { Established, Recheck };
enum class DisplayPower : std::uint8_t { Unknown = 0, Off = 1, On = 2, Dimmed = 3 };
enum class WakeAdmission : std::uint8_t { Admitted, SkippedNoSession, SkippedCapReached, SkippedRateLimited };
enum class WakePlan : std::uint8_t { LeaveAlone, WakePhysical, UseVirtual, WakeVirtual, VirtualUnavailable };

// "established", "recheck".
std::string_view label(WakeTrigger trigger) noexcept;
// "unknown", "off", "on", "dimmed".
std::string_view label(DisplayPower power) noexcept;
// "admitted", "skipped: no session", "skipped: per-session wake cap
// reached", "skipped: rate-limited".
std::string_view label(WakeAdmission admission) noexcept;
// "leave-alone", "wake-physical", "use-virtual", "wake-virtual",
// "virtual-unavailable".
std::string_view label(WakePlan plan) noexcept;

struct WakeDecision {
  WakeTrigger trigger = WakeTrigger::Established;
  DisplayPower power = DisplayPower::Unknown;
  WakeAdmission admission = WakeAdmission::SkippedNoSession;
  WakePlan plan = WakePlan::LeaveAlone;
  friend bool operator==(const WakeDecision&, const WakeDecision&) = default;
};

// At most this many wakes per session, at least this far apart.
inline constexpr std::uint8_t WAKES_PER_SESSION = 2;
inline constexpr std::chrono::seconds WAKE_SPACING{2};
// The one re-check of a session is due this long after establishment.
inline constexpr std::chrono::seconds RECHECK_AFTER{3};

struct WakeOnConnect {
  std::optional<Instant> established_at;  // set by the owner for the session's life
  std::optional<Instant> last_wake_at;    // kept across sessions
  bool rechecked = false;
  bool virtual_used = false;
  std::uint8_t wakes = 0;

  // The owner's two session edges: establishment resets the session's
  // bookkeeping, the end clears established_at; last_wake_at stays.
  void session_established(Instant now);
  void session_ended();

  WakeDecision decide(Instant now, WakeTrigger trigger, DisplayPower power, bool virtual_on, bool virtual_plugged);
  // The admission rules: the per-session cap, then the 2 s spacing; an
  // admitted wake is counted and stamped.
  WakeAdmission admit_wake(Instant now);
  // A session is established, its re-check has not run, and 3 whole seconds
  // have passed.
  bool recheck_due(Instant now) const;
};

// The last known console display power; nothing on this platform reports
// it, so it stays Unknown unless a caller stores one.
extern std::atomic<std::uint8_t> CONSOLE_DISPLAY_POWER;
// CONSOLE_DISPLAY_POWER as a DisplayPower; a stored value above 3 reads as
// Unknown.
DisplayPower console_display_power() noexcept;

}  // namespace corvane_host_core::display_wake
