/*
 * Turns sleep, power-on and capability events into a Step that tells the caller which actions to
 * take; nothing is promoted or re-registered here directly. will_sleep opens a cycle by recording
 * the time and setting the flags that the later wake events use up. Both wake paths share
 * maybe_promote, so a cycle yields at most one promotion whichever event arrives first.
 */
#include "corvane_host_core/power.h"

#include <fmt/format.h>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_host_core::power {

namespace power_edges {
namespace {

namespace logging = corvane_core::logging;
constexpr std::string_view TARGET = "corvane_host_core::power";

std::string hex_caps(std::uint32_t caps) { return fmt::format("{:#x}", caps); }

}  // namespace
}  // namespace power_edges

bool is_deliberate_network_wake(std::string_view reason) {
  // Lowercasing first makes the match independent of case, and the word may stand anywhere in the
  // reason.
  return corvane_core::text::lower_ascii(reason).find("magicpacket") != std::string::npos;
}

// Promotion is off unless the value is one of four words, after trimming and lowercasing: " ON "
// enables it, while an unset, empty or other value does not.
bool dark_wake_promotion_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = corvane_core::text::lower_ascii(corvane_core::text::trim_unicode_whitespace(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string reason_log_text(const WakeReason& reason) {
  switch (reason.kind) {
    case WakeReason::Kind::Text:
      return reason.text;
    case WakeReason::Kind::Unavailable:
      return "<wake-reason-unavailable>";
    case WakeReason::Kind::NoWakeSinceBoot:
      return "<no-wake-since-boot>";
  }
  return {};
}

// The kind is tested as well as the text, so a reason that could not be read never counts as
// deliberate.
bool is_deliberate(const WakeReason& reason) {
  return reason.kind == WakeReason::Kind::Text && is_deliberate_network_wake(reason.text);
}

Step PowerEdges::will_sleep(corvane_core::clock::Instant now) {
  using namespace power_edges;
  logging::info(TARGET, fmt::format("[CV-HOST-POWER] sleep imminent — announcing MSG_AGENT_SLEEP (holding ack {}ms)",
                                    SLEEP_HOLD.count()));
  // A new sleep allows one more promotion and one more re-registration.
  promoted_this_cycle_ = false;
  sleep_announced_at_ = now;
  wake_reregister_ = true;
  Step step;
  step.call_on_sleep = true;
  return step;
}

Step PowerEdges::powered_on(const WakeReason& reason, std::optional<std::string_view> promotion_env) {
  using namespace power_edges;
  const bool deliberate = is_deliberate(reason);
  logging::info(TARGET, "[CV-HOST-POWER] system powered on",
                {{"reason", reason_log_text(reason)}, {"deliberate", deliberate}});
  Step step;
  // maybe_promote marks the cycle as used, so it must run only once the wake is known to be
  // deliberate.
  if (deliberate && maybe_promote("powered-on-hook", promotion_env)) step.promote = "powered-on-hook";
  return step;
}

Step PowerEdges::capabilities_changed(corvane_core::clock::Instant now, std::uint32_t capabilities,
                                      const WakeReason& reason, std::optional<std::string_view> promotion_env) {
  using namespace power_edges;
  const std::uint32_t prev = prev_caps_;
  // Saved before any branch, so the next event is compared with this one whatever is decided
  // below.
  prev_caps_ = capabilities;
  Step step;

  bool awake = false;
  const bool prev_cpu = (prev & CAP_CPU) != 0;
  const bool cpu = (capabilities & CAP_CPU) != 0;
  const bool video = (capabilities & CAP_VIDEO) != 0;
  // With the processor already on this is no new wake, only a change such as the display coming
  // on. Video without the processor leaves awake false.
  if (prev_cpu) {
    awake = cpu;
  } else if (cpu && video) {
    awake = true;
  } else if (cpu) {
    // A dark wake: processor on, display off.
    std::optional<std::chrono::nanoseconds> dwell;
    // Without an announced sleep there is no dwell, so real_sleep is false and this path cannot
    // promote.
    if (sleep_announced_at_) dwell = now - *sleep_announced_at_;
    // The cast drops fractions, so a sleep just short of REAL_SLEEP_MIN does not round up to it.
    const bool real_sleep =
        dwell && std::chrono::duration_cast<std::chrono::seconds>(*dwell) >= REAL_SLEEP_MIN;
    const bool deliberate = is_deliberate(reason);
    const auto dwell_ms =
        dwell ? std::chrono::duration_cast<std::chrono::milliseconds>(*dwell).count() : std::int64_t{0};
    logging::info(TARGET, "[CV-HOST-POWER] DARK wake",
                  {{"capabilities", hex_caps(capabilities)},
                   {"prev", hex_caps(prev)},
                   {"reason", reason_log_text(reason)},
                   {"deliberate", deliberate},
                   {"dwell_ms", dwell_ms},
                   {"real_sleep", real_sleep}});
    if (deliberate && real_sleep && maybe_promote("capability-edge", promotion_env)) step.promote = "capability-edge";
    awake = true;
  }

  // Needs the display to go from off to on, and clears the flag so that one announced sleep gives
  // one re-registration. After a dark wake, the later event that adds video gets here through the
  // prev_cpu branch.
  if ((prev & CAP_VIDEO) == 0 && video && awake && wake_reregister_) {
    wake_reregister_ = false;
    logging::info(TARGET, "[CV-HOST-POWER] FULL wake after an announced sleep — re-registering with the relay",
                  {{"capabilities", hex_caps(capabilities)}, {"prev", hex_caps(prev)}});
    step.call_on_full_wake = true;
  }
  return step;
}

bool PowerEdges::maybe_promote(std::string_view path, std::optional<std::string_view> promotion_env) {
  using namespace power_edges;
  // Checked before the cycle flag is touched, so a disabled attempt does not use up the promotion.
  if (!dark_wake_promotion_enabled(promotion_env)) {
    logging::info(TARGET,
                  "[CV-HOST-POWER] dark-wake promotion is DISABLED (set CORVANE_DARK_WAKE_PROMOTION=1 to arm it) — "
                  "not promoting",
                  {{"path", path}});
    return false;
  }
  if (promoted_this_cycle_) {
    logging::info(TARGET, "[CV-HOST-POWER] already promoted this sleep cycle — not promoting", {{"path", path}});
    return false;
  }
  promoted_this_cycle_ = true;
  return true;
}

}  // namespace corvane_host_core::power
