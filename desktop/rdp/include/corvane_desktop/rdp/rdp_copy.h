// The user's sentences for the ways an RDP session ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane_desktop::rdp::rdp_copy {

// The sentence for an end label ("dns", "tcp", ..., "local-disconnect");
// "The connection ended." for any other label. Labels compare exactly.
std::string end_reason_copy(std::string_view label);

// For the labels "dns" and "tcp" towards a private address (10/8,
// 100.64/10, 169.254/16, 172.16/12, 192.168/16, fc00::/7, fe80::/10) or a
// local name (no dot, or ending in .local, .lan, .internal or .corp): the
// sentence that asks the user to join that network first, quoting the host
// trimmed of white space. Nothing otherwise.
std::optional<std::string> unreachable_private_copy(std::string_view label, std::string_view host);

}  // namespace corvane_desktop::rdp::rdp_copy
