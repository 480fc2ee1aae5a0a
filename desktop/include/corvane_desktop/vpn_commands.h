// The VPN and remote-login commands of this build: both features are off
// here, so their commands answer fixed values or fixed sentences. The one
// live piece removes a privileged VPN helper an earlier installation left.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_vpn_broker/wire.h"

namespace corvane_desktop::vpn_commands {

inline constexpr std::string_view VPN_DISABLED = "DRAFT: VPN is not enabled in this build.";
inline constexpr std::string_view REMOTE_LOGIN_WINDOWS_ONLY = "Remote login at the secure desktop is a Windows-only feature.";
inline constexpr std::string_view UNSUPPORTED = "unsupported";

// Where the helper is looked for (the build's defaults unless a test set
// another).
corvane_vpn_broker::HelperLocation helper_location();
void set_helper_location(std::optional<corvane_vpn_broker::HelperLocation> location);

// Whether a helper installation is present at helper_location().
bool helper_installed();

// Asks an installed helper to stop ("disable", answered "stopped"). Succeeds
// at once when none is installed; otherwise fails with VPN_DISABLED.
std::expected<void, std::string> remove_helper();

// The admin-access switch turned off: removes an installed helper through
// best_effort_vpn_cleanup; never fails.
void disable_from_settings();

// Wipes the profile text and fails with VPN_DISABLED.
std::expected<void, std::string> vpn_import_profile(std::string id, std::string name, std::string& ovpn);

}  // namespace corvane_desktop::vpn_commands
