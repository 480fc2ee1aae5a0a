// What makes the system's OpenSSH client usable and how it is told to
// connect: the minimum version, the key exchange and ciphers, the stdio
// forward and the host-name rule. Pure functions over texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_ssh_tunnel/record.h"

namespace corvane_ssh_tunnel::policy {

// Accepts "OpenSSH_{major}.{minor}..." (or "OpenSSH_for_Windows_...") of
// 8.4 or later; ClientTooOld otherwise.
std::expected<void, TunnelError> check_version(std::string_view text);

// From what `ssh -Q kex` printed: "KexAlgorithms={offered candidates}" and
// the AES-GCM cipher option; NoSecureKex when no candidate is offered.
std::expected<std::vector<std::string>, TunnelError> crypto_options(std::string_view kex_text);

// The stdio forward to the target: "-W" and "{host}:{port}", an IPv6 host
// in brackets.
std::vector<std::string> forwarding(std::string_view host, std::uint16_t port);

// An IPv4 or IPv6 literal, or a DNS host name (one trailing dot allowed).
bool valid_host(std::string_view host);

}  // namespace corvane_ssh_tunnel::policy
