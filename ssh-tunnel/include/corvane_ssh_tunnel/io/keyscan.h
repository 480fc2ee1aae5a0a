// Fetching the jump host's public keys with /usr/bin/ssh-keyscan.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "corvane_ssh_tunnel/keyscan.h"

namespace corvane_ssh_tunnel::keyscan {

// The keys the jump host offers, in the order the tool printed them: the
// record is validated first; a host that offers no usable key is
// Unreachable. Blocking (at most 12 s).
std::expected<std::vector<PublicHostKey>, TunnelError> scan(const SshJump& jump);

// The fingerprint of the key a connection would use: the pin when the host
// still offers it (HostKeyChanged when not), else the preferred key's.
// Checks the client version first. Blocking.
std::expected<std::string, TunnelError> probe(const SshJump& jump);

}  // namespace corvane_ssh_tunnel::keyscan
