/*
 * Works out whether a dark display should be woken for a session, and by which route.
 * session_established() resets the per-session state, decide() turns the display power and the two
 * virtual-display flags into a plan, and admit_wake() holds that plan to a cap and a minimum
 * spacing. The result only describes what to do; no display is touched here. The methods take no
 * lock, while the console's power byte is atomic and is read through console_display_power().
 */
#include "corvane_host_core/display_wake.h"

#include <algorithm>

namespace corvane_host_core::display_wake {

std::atomic<std::uint8_t> CONSOLE_DISPLAY_POWER{0};

std::string_view label(WakeTrigger trigger) noexcept {
  return trigger == WakeTrigger::Established ? "established" : "recheck";
}

std::string_view label(DisplayPower power) noexcept {
  switch (power) {
    case DisplayPower::Unknown: return "unknown";
    case DisplayPower::Off: return "off";
    case DisplayPower::On: return "on";
    case DisplayPower::Dimmed: return "dimmed";
  }
  return "unknown";
}

std::string_view label(WakeAdmission admission) noexcept {
  switch (admission) {
    case WakeAdmission::Admitted: return "admitted";
    case WakeAdmission::SkippedNoSession: return "skipped: no session";
    case WakeAdmission::SkippedCapReached: return "skipped: per-session wake cap reached";
    case WakeAdmission::SkippedRateLimited: return "skipped: rate-limited";
  }
  return "admitted";
}

std::string_view label(WakePlan plan) noexcept {
  switch (plan) {
    case WakePlan::LeaveAlone: return "leave-alone";
    case WakePlan::WakePhysical: return "wake-physical";
    case WakePlan::UseVirtual: return "use-virtual";
    case WakePlan::WakeVirtual: return "wake-virtual";
    case WakePlan::VirtualUnavailable: return "virtual-unavailable";
  }
  return "leave-alone";
}

// last_wake_at is left as it was, so the spacing between wakes also holds across a quick
// reconnect, while the cap starts again from zero.
void WakeOnConnect::session_established(Instant now) {
  established_at = now;
  rechecked = false;
  virtual_used = false;
  wakes = 0;
}

void WakeOnConnect::session_ended() { established_at.reset(); }

// The cap is tested before the spacing. A refusal changes neither the count nor the time, so
// refused attempts do not push the next allowed wake further away.
WakeAdmission WakeOnConnect::admit_wake(Instant now) {
  if (wakes >= WAKES_PER_SESSION) return WakeAdmission::SkippedCapReached;
  if (last_wake_at && std::chrono::duration_cast<std::chrono::seconds>(now - *last_wake_at) < WAKE_SPACING) {
    return WakeAdmission::SkippedRateLimited;
  }
  if (wakes < 255) ++wakes;
  last_wake_at = now;
  return WakeAdmission::Admitted;
}

bool WakeOnConnect::recheck_due(Instant now) const {
  return established_at && !rechecked &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *established_at) >= RECHECK_AFTER;
}

WakeDecision WakeOnConnect::decide(Instant now, WakeTrigger trigger, DisplayPower power, bool virtual_on,
                                   bool virtual_plugged) {
  WakeDecision d{trigger, power, WakeAdmission::SkippedNoSession, WakePlan::LeaveAlone};
  const bool session = established_at.has_value();
  const bool recheck = trigger == WakeTrigger::Recheck;
  // Runs even when admit_wake() then refuses the wake, after which recheck_due() stays false until
  // the next session_established().
  const auto mark_recheck = [&] {
    if (recheck && session) rechecked = true;
  };
  const auto no_action = [&](WakePlan plan) {
    d.plan = plan;
    d.admission = session ? WakeAdmission::Admitted : WakeAdmission::SkippedNoSession;
    mark_recheck();
    return d;
  };
  const auto physical = [&] {
    d.plan = WakePlan::WakePhysical;
    // Without a session the plan still names the wake, but the admission stays SkippedNoSession
    // and no counter moves.
    if (!session) return d;
    mark_recheck();
    d.admission = admit_wake(now);
    return d;
  };

  switch (power) {
    case DisplayPower::On:
    case DisplayPower::Dimmed:
      return no_action(WakePlan::LeaveAlone);
    case DisplayPower::Unknown:
      // An unknown state is worth a wake attempt on connect, but not on a recheck or while the
      // virtual display is on.
      if (recheck || virtual_on) return no_action(WakePlan::LeaveAlone);
      return physical();
    case DisplayPower::Off:
      if (!virtual_on) return physical();
      if (!virtual_plugged) return no_action(WakePlan::VirtualUnavailable);
      if (!session) {
        d.plan = WakePlan::UseVirtual;
        return d;
      }
      mark_recheck();
      // The first switch to the virtual display skips the cap and spacing tests yet counts towards
      // both; later ones in the session go through admit_wake().
      if (!virtual_used) {
        virtual_used = true;
        if (wakes < 255) ++wakes;
        last_wake_at = now;
        d.plan = WakePlan::UseVirtual;
        d.admission = WakeAdmission::Admitted;
        return d;
      }
      d.plan = WakePlan::WakeVirtual;
      d.admission = admit_wake(now);
      return d;
  }
  return d;
}

DisplayPower console_display_power() noexcept {
  const std::uint8_t v = CONSOLE_DISPLAY_POWER.load();
  // Keeps the cast inside the enumerators: a stored 7 reads as Unknown.
  return v > 3 ? DisplayPower::Unknown : static_cast<DisplayPower>(v);
}

}  // namespace corvane_host_core::display_wake
