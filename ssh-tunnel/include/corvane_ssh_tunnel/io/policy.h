// The version of the system's OpenSSH client.
#pragma once

#include <expected>
#include <string>

#include "corvane_ssh_tunnel/policy.h"

namespace corvane_ssh_tunnel::policy {

// Runs `/usr/bin/ssh -V` and checks what it printed (check_version): the
// trimmed version text, ToolsUnavailable, Cancelled, Unreachable or
// ClientTooOld.
std::expected<std::string, TunnelError> client_version();

}  // namespace corvane_ssh_tunnel::policy
