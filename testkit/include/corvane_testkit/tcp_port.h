// Loopback TCP ports for servers a test starts that take no port 0 (sshd,
// freerdp-shadow-cli).
#pragma once

#include <cstdint>

namespace corvane_testkit {

// A TCP port on 127.0.0.1 nothing listens on at the moment of the call.
std::uint16_t free_tcp_port();
// Whether a TCP connection to 127.0.0.1:port is accepted.
bool tcp_accepts(std::uint16_t port);

}  // namespace corvane_testkit
