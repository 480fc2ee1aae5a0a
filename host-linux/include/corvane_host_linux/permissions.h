// What hosting is allowed to do on X11: any client of the display may read
// the screen, and any may inject input when the server has XTEST, so
// neither needs a grant. Without the display both read as denied, and
// without XTEST input injection does.
#pragma once

#include <optional>
#include <string>

#include "corvane_host_core/permissions.h"

namespace corvane_host_linux::permissions {

namespace hp = corvane_host_core::permissions;

// screen_recording: not_required when the display opens, else denied;
// accessibility: not_required when it also has XTEST, else denied.
hp::PermissionState check_permissions(const std::optional<std::string>& display = std::nullopt);

// There is nothing to ask for on X11: both answer whether the permission
// is available now.
bool request_accessibility();
bool request_screen_recording();

}  // namespace corvane_host_linux::permissions
