// Wake-on-LAN sends: the interface the platform layer implements to put a
// magic packet on the local network by UDP broadcast, and testkit's
// FakeWolSender stands in for. Every call may block briefly on the system:
// run them on a blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace corvane_host_core::traits {

// One UDP socket with broadcast allowed; closed when released.
class WolSocket {
 public:
  virtual ~WolSocket() = default;
  // Sends `packet` to the IPv4 address (host byte order) and port; the
  // system's refusal as text.
  virtual std::expected<void, std::string> send_to(std::uint32_t ipv4, std::uint16_t port,
                                                   std::span<const std::uint8_t> packet) = 0;
};

class WolSender {
 public:
  virtual ~WolSender() = default;
  // A socket bound to any local address and port with broadcast on; the
  // error text begins "bind: " or "set_broadcast: " with the system's
  // refusal.
  virtual std::expected<std::unique_ptr<WolSocket>, std::string> open_broadcast() = 0;
};

}  // namespace corvane_host_core::traits
