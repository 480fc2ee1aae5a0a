// Waking the console display on X11: a user-activity declaration resets the
// screen saver's idle time (ForceScreenSaver Reset) and, when the server has
// DPMS, forces the monitors on. The input injector's wake_display() and the
// power notifier's dark-wake promotion call it.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>

namespace corvane_host_linux::display_wake {

class UserActivity {
 public:
  // Declares user activity on `display` (DISPLAY when absent). Errors: the
  // connection's failure, or "ForceScreenSaver failed: X error N". A server
  // without DPMS is logged once per object ("DPMS unavailable").
  std::expected<void, std::string> declare(const std::optional<std::string>& display = std::nullopt);

 private:
  std::atomic<bool> dpms_absence_logged_{false};
};

// declare() of the process's one UserActivity.
std::expected<void, std::string> declare_user_activity();

}  // namespace corvane_host_linux::display_wake
