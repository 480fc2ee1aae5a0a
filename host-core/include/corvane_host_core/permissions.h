// The permission report the UI shows: whether hosting may capture the
// screen and inject input. The platform layer reads the grants; this is
// the record and its JSON form.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane_host_core::permissions {

enum class PermissionStatus : std::uint8_t { Granted, Denied, NotRequired };

// "granted", "denied", "not_required".
std::string_view status_text(PermissionStatus status) noexcept;

struct PermissionState {
  PermissionStatus screen_recording = PermissionStatus::Denied;
  PermissionStatus accessibility = PermissionStatus::Denied;
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// {"screen_recording": ..., "accessibility": ...}, in that order.
nlohmann::ordered_json to_json(const PermissionState& state);

}  // namespace corvane_host_core::permissions
