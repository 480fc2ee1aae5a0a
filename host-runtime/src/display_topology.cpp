// Display wake on connect, the display topology the viewer is told
// (DISPLAY_INFO) and this platform's answers to the desktop takeover and
// the virtual-display toggle.
#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/control.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace dw = corvane_host_core::display_wake;

// The error's text with its chain of causes.
std::string error_chain(const corvane_host_core::Error& error) { return error.message(); }

}  // namespace

// Reads the display power, lets the shared WAKE_ON_CONNECT state decide, carries out the admitted
// plan and logs one line for the outcome, whichever path was taken. The caller passes the time in,
// so the decision depends on that instant and not on a clock read here.
void display_wake_on_connect_at(bool recheck, corvane_host_core::traits::InputInjector& injector,
                                std::chrono::steady_clock::time_point now) {
  // This platform has no virtual monitor.
  const auto power = dw::console_display_power();
  constexpr bool kVirtualOn = false;
  constexpr bool kVirtualPlugged = false;
  const auto trigger = recheck ? dw::WakeTrigger::Recheck : dw::WakeTrigger::Established;
  dw::WakeDecision decision;
  {
    // The lock covers the decision alone. The wake and the logging below work on the local copy,
    // so a slow injector call doesn't hold up another caller waiting to decide.
    std::lock_guard lock(WAKE_ON_CONNECT.mu);
    decision = WAKE_ON_CONNECT.value.decide(now, trigger, power, kVirtualOn, kVirtualPlugged);
  }

  // This stays "none" for every outcome that tries no wake method, including a refused admission.
  std::string_view method = "none";
  std::string result;
  // Rechecks log at Debug to keep repeats quiet, but a wake that was sent raises the line to Info,
  // and a failed or skipped one to Warn.
  logging::Level level = recheck ? logging::Level::Debug : logging::Level::Info;
  // The plan counts only once admitted; otherwise the admission's own label becomes the logged
  // result.
  if (decision.admission != dw::WakeAdmission::Admitted) {
    result = dw::label(decision.admission);
  } else {
    switch (decision.plan) {
      case dw::WakePlan::LeaveAlone:
        result = "display already on";
        break;
      case dw::WakePlan::WakePhysical: {
        method = "user-activity";
        auto woke = injector.wake_display();
        if (woke) {
          result = "sent";
          level = logging::Level::Info;
        } else {
          result = "failed: " + error_chain(woke.error());
          level = logging::Level::Warn;
        }
        break;
      }
      case dw::WakePlan::UseVirtual:
        method = "virtual-monitor";
        result = "failed: virtual monitors are a Windows service-host feature";
        level = logging::Level::Warn;
        break;
      case dw::WakePlan::WakeVirtual:
        result = "skipped: the physical screens are not detached, so a wake would light them";
        level = logging::Level::Warn;
        break;
      case dw::WakePlan::VirtualUnavailable:
        result =
            "failed: the virtual monitor setting is on but no virtual monitor is plugged — the physical screen was "
            "left off";
        level = logging::Level::Warn;
        break;
    }
  }
  logging::log(level, LOG_TARGET, fmt::format("[CV-HOST] display wake on connect method={} result={}", method, result),
               {{"trigger", dw::label(decision.trigger)},
                {"power", dw::label(decision.power)},
                {"virtual_on", kVirtualOn},
                {"virtual_plugged", kVirtualPlugged},
                {"plan", dw::label(decision.plan)}});
}

// Sends the single-display form for zero or one listed display, and otherwise the whole list with
// the index of the selected entry.
corvane_proto::Bytes build_topology_message(corvane_host_core::traits::Displays& displays, std::uint32_t width,
                                            std::uint32_t height, std::string_view host_name,
                                            std::uint32_t captured_display_id) {
  // Halving as a double keeps odd sizes exact: a width of 1365 gives 682.5.
  const double logical_w = static_cast<double>(width) * 0.5;
  const double logical_h = static_cast<double>(height) * 0.5;
  const auto listed = displays.enumerate_displays();
  if (listed.size() < 2) {
    return corvane_host_core::control::build_display_info(width, height, host_name, logical_w, logical_h);
  }
  std::vector<corvane_host_core::control::DisplayEntry> entries;
  entries.reserve(listed.size());
  for (const auto& d : listed) entries.push_back({d.name, d.is_main});
  // This is a position in the list, not a display id, so entries must keep the order of listed.
  std::optional<std::size_t> selected;
  // An id of 0 matches no display and goes straight to the main one.
  if (captured_display_id != 0) {
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].id == captured_display_id) {
        selected = i;
        break;
      }
    }
  }
  // Also reached when the captured id is no longer listed. With ids 5, 7, 9 and 7 as main,
  // capturing 9 selects index 2, while capturing 4 selects index 1.
  if (!selected) {
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].is_main) {
        selected = i;
        break;
      }
    }
  }
  // With no match and no main display the first entry is selected, which exists because the list
  // holds at least two here.
  return corvane_host_core::control::build_display_info_multi(width, height, entries, selected.value_or(0), logical_w,
                                                              logical_h);
}

// A fixed refusal stamped with the current Unix time in seconds; no display is touched.
DesktopTakeover topology_request_takeover() {
  return {false, "Blanking the local screen is only available on Windows hosts.", corvane_core::clock::unix_now_secs()};
}

// A constant answer: nothing is toggled or remembered, so repeated calls return the same status.
VirtualDisplayStatus vdd_toggle() {
  return {false, false, std::nullopt, "Virtual displays are a Windows service-host feature."};
}

}  // namespace corvane_host_runtime::host_runtime
