/*
 * Decides from periodic load samples whether other work on the machine is starving the video
 * pipeline. Each step adds its time window to running counters, and these, not single samples,
 * move the detector between idle and busy. Entering needs 3 s of load and stress without a break,
 * leaving needs 5 s without a break below a lower load mark, so the state does not flicker. While
 * busy, a refresh is raised about every 5 s. The counters live in the detector, so steps must come
 * in time order.
 */
#include "corvane_host_runtime/host_busy.h"

#include <algorithm>
#include <cmath>

#include "corvane_media_policy/policy.h"

namespace corvane_host_runtime::host_busy {

namespace {

constexpr double ENTER_S = 3.0;
constexpr double LEAVE_S = 5.0;
constexpr double REFRESH_S = 5.0;

// Both figures known, the machine at least `threshold` tenths of a percent
// busy and this process at most 30 % of that.
bool loaded_at(const BusyInput& in, std::uint32_t threshold) {
  if (!in.cpu_sys_pct10 || !in.cpu_proc_pct10) return false;
  const auto sys = static_cast<std::uint64_t>(*in.cpu_sys_pct10);
  const auto proc = static_cast<std::uint64_t>(*in.cpu_proc_pct10);
  // With sys at 900 (90 %), proc may be at most 270: 27000 <= 27000 holds, 271 fails. The 64-bit
  // values keep the products from overflowing.
  return sys >= threshold && proc * 100 <= sys * 30;
}

}  // namespace

BusyOutput HostBusyDetector::step(const BusyInput& in) {
  // The cap of 1.5 s means one late sample cannot reach ENTER_S alone; a non-finite window adds
  // nothing.
  const double window = std::isfinite(in.window_s) ? std::clamp(in.window_s, 0.0, 1.5) : 0.0;
  state_s += window;
  const double target = static_cast<double>(in.target_fps);
  // At a target of 60, fewer than 36 actual frames count here, and fewer than 15 give severity 2
  // below.
  const bool stressed = in.producer_q_ms > 500.0 ||
                        (in.target_fps != 0 && target * 60.0 > in.actual_fps * 100.0 && in.producer_q_ms > 100.0);
  const std::uint8_t window_severity =
      (in.producer_q_ms > 1500.0 || (in.target_fps != 0 && target * 25.0 > in.actual_fps * 100.0)) ? 2 : 1;

  BusyOutput out;
  out.stressed = stressed;
  bool transitioned = false;
  if (!is_busy) {
    const bool condition = loaded_at(in, 900) && stressed;
    if (condition) {
      enter_s += window;
      if (enter_s >= ENTER_S) {
        is_busy = true;
        enter_s = 0;
        state_s = 0;
        refresh_s = 0;
        severity = window_severity;
        out.transition = Transition::Entered;
        transitioned = true;
      }
    } else {
      enter_s = 0;
    }
    out.pressured = condition;
  } else {
    if (loaded_at(in, 800)) {
      enter_s = 0;
      if (stressed) severity = std::max(severity, window_severity);
      refresh_s += window;
    } else {
      // While busy, enter_s counts the calm time towards leaving.
      enter_s += window;
      refresh_s += window;
      if (enter_s >= LEAVE_S) {
        is_busy = false;
        enter_s = 0;
        state_s = 0;
        severity = 0;
        out.transition = Transition::Left;
        transitioned = true;
      }
    }
  }
  // Copied before the refresh resets the severity, so the output still reports the peak of the
  // period that ends.
  const std::uint8_t carried = severity;
  if (is_busy && !transitioned && refresh_s >= REFRESH_S) {
    out.refresh = true;
    refresh_s = 0;
    severity = 1;
  }
  out.state_ms = transitioned ? 0 : corvane_media_policy::round_rate(state_s * 1000.0);
  out.is_busy = is_busy;
  out.severity = is_busy ? std::max<std::uint8_t>(carried, 1) : 0;
  if (is_busy) out.pressured = true;
  return out;
}

}  // namespace corvane_host_runtime::host_busy
