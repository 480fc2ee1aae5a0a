// The settings the desktop keeps in the state store for this machine.
#pragma once

namespace corvane_desktop::settings_commands {

// True when the remote-login setting ("remote-login-enabled") holds "1".
bool load_remote_login_enabled();

}  // namespace corvane_desktop::settings_commands
