// Wake readiness: the interface the platform layer implements to read this
// machine's network interfaces, its default route and gateway and its
// wake-on-magic-packet setting, and testkit's FakeWakeReaders stands in for.
// wake.h turns the answers into the wake facts. Every call may block on the
// system (a tool with a bounded run time); a reader that cannot answer
// gives nothing, never an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_host_core::wake {

using Mac = std::array<std::uint8_t, 6>;

// An IPv4 address with its netmask, both in host byte order.
struct Ipv4WithMask {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;  // 0 when the system gave none
  friend bool operator==(const Ipv4WithMask&, const Ipv4WithMask&) = default;
};

// One usable network interface.
struct Nic {
  std::string name;
  std::optional<Mac> mac;              // its 6-byte hardware address
  bool wireless = false;               // a Wi-Fi device
  std::optional<Ipv4WithMask> ipv4;    // the first IPv4 address listed for it
  bool link_active = true;             // true when the system says nothing about its link
  friend bool operator==(const Nic&, const Nic&) = default;
};

}  // namespace corvane_host_core::wake

namespace corvane_host_core::traits {

class WakeReaders {
 public:
  virtual ~WakeReaders() = default;

  // The interfaces that have a hardware address or an IPv4 address, in the
  // system's order, virtual ones left out; empty when they cannot be read.
  virtual std::vector<wake::Nic> enumerate_nics() = 0;
  // The local IPv4 address of the default route (host byte order).
  virtual std::optional<std::uint32_t> default_route_ipv4() = 0;
  // The default gateway's hardware address as wake::format_mac writes it.
  virtual std::optional<std::string> gateway_mac() = 0;
  // Whether `interface` wakes on a magic packet; nothing when unknown.
  virtual std::optional<bool> magic_packet(std::string_view interface) = 0;
};

}  // namespace corvane_host_core::traits
