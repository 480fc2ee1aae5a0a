/*
 * Turns permission states into fixed words and a small JSON object; the ordered JSON type keeps
 * screen_recording ahead of accessibility.
 */
#include "corvane_host_core/permissions.h"

namespace corvane_host_core::permissions {

std::string_view status_text(PermissionStatus status) noexcept {
  switch (status) {
    case PermissionStatus::Granted: return "granted";
    case PermissionStatus::Denied: return "denied";
    case PermissionStatus::NotRequired: return "not_required";
  }
  // A value outside the enumerators is reported as denied, never as granted.
  return "denied";
}

nlohmann::ordered_json to_json(const PermissionState& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["screen_recording"] = status_text(state.screen_recording);
  j["accessibility"] = status_text(state.accessibility);
  return j;
}

}  // namespace corvane_host_core::permissions
