// The decisions of the host's power notifier: which power transitions are a
// sleep about to happen, a dark wake (processor on, display off) or the full
// wake after an announced sleep, and when a dark wake woken by a magic
// packet may be promoted to a full wake.
//
// PowerEdges holds the bookkeeping of one machine's sleep cycles and is fed
// the platform's notices with the instant they arrived; it logs what it
// sees and answers what the notifier must do. It reads no clock and no
// environment: the notifier passes the promotion switch's value at every
// call. Not thread-safe: the notifier thread alone drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/instant.h"

namespace corvane_host_core::power {

// Capability bits of a power-capability notice.
inline constexpr std::uint32_t CAP_CPU = 0x1;
inline constexpr std::uint32_t CAP_VIDEO = 0x2;
inline constexpr std::uint32_t CAP_NETWORK = 0x8;
// What the notifier observes: processor, display and network.
inline constexpr std::uint32_t OBSERVED_CAPS = CAP_CPU | CAP_VIDEO | CAP_NETWORK;
// The previous capabilities before any notice: all bits set, so the first
// notice is never taken for a wake.
inline constexpr std::uint32_t CAPS_UNKNOWN = 0xFFFFFFFF;

// How long the notifier holds a sleep back after announcing it.
inline constexpr std::chrono::milliseconds SLEEP_HOLD{1500};
// A dark wake counts as the end of a real sleep this long after the
// announcement (whole seconds).
inline constexpr std::chrono::seconds REAL_SLEEP_MIN{5};

// The environment variable that arms dark-wake promotion.
inline constexpr std::string_view DARK_WAKE_PROMOTION_ENV = "CORVANE_DARK_WAKE_PROMOTION";

// True when the wake reason, lower-cased (ASCII), contains "magicpacket".
bool is_deliberate_network_wake(std::string_view reason);

// Absent: false. Otherwise the value, trimmed of white space and
// lower-cased (ASCII), must be exactly "1", "on", "yes" or "true".
bool dark_wake_promotion_enabled(std::optional<std::string_view> value);

// The wake reason as the platform could read it.
struct WakeReason {
  enum class Kind : std::uint8_t {
    Text,             // the platform named a reason
    Unavailable,      // the platform has no source for it
    NoWakeSinceBoot,  // the source exists but records no wake yet
  };
  Kind kind = Kind::Unavailable;
  std::string text;  // Kind::Text only

  static WakeReason named(std::string text) { return {Kind::Text, std::move(text)}; }
  static WakeReason unavailable() { return {Kind::Unavailable, {}}; }
  static WakeReason no_wake_since_boot() { return {Kind::NoWakeSinceBoot, {}}; }
};

// The reason as the logs write it: the text, "<wake-reason-unavailable>" or
// "<no-wake-since-boot>".
std::string reason_log_text(const WakeReason& reason);
// The reason is a text and a deliberate network wake.
bool is_deliberate(const WakeReason& reason);

// What the notifier does after one notice.
struct Step {
  bool call_on_sleep = false;       // run the host's sleep callback (then hold the sleep back)
  bool call_on_full_wake = false;   // run the host's full-wake callback
  // Declare user activity to promote a dark wake; names the path that
  // asked ("powered-on-hook" or "capability-edge").
  std::optional<std::string_view> promote;
};

class PowerEdges {
 public:
  // The system is about to sleep: logs the announcement, clears this
  // cycle's promotion, stamps the sleep time and arms the full-wake
  // callback.
  Step will_sleep(corvane_core::clock::Instant now);

  // The system powered on: logs the reason; a deliberate network wake may
  // promote (without the real-sleep condition).
  Step powered_on(const WakeReason& reason, std::optional<std::string_view> promotion_env);

  // A capability notice. `reason` is read only for a dark wake.
  Step capabilities_changed(corvane_core::clock::Instant now, std::uint32_t capabilities, const WakeReason& reason,
                            std::optional<std::string_view> promotion_env);

  // The promotion gate: logs and answers false when the switch is off or
  // this sleep cycle was already promoted; marks the cycle promoted and
  // answers true otherwise.
  bool maybe_promote(std::string_view path, std::optional<std::string_view> promotion_env);

  bool wake_reregister_armed() const { return wake_reregister_; }
  std::uint32_t previous_capabilities() const { return prev_caps_; }

 private:
  std::optional<corvane_core::clock::Instant> sleep_announced_at_;
  bool wake_reregister_ = false;
  bool promoted_this_cycle_ = false;
  std::uint32_t prev_caps_ = CAPS_UNKNOWN;
};

}  // namespace corvane_host_core::power
