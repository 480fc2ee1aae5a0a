// How this machine can be woken by a Wake-on-LAN magic packet: the
// interface to wake and its hardware address, the broadcast address of the
// subnet that carries the default route, a hint naming the local network
// (the gateway's hardware address, else the subnet), the wake-on-magic-packet
// setting, whether wired Ethernet is up, and a short report in sentences.
//
// The platform's readers (platform/wake_readers.h) supply the facts; the
// parsers of the system tools' output, the choice of the primary interface
// and the texts live here. collect() and the two short queries block for
// as long as the readers do: run them on a blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_host_core/platform/wake_readers.h"
#include "corvane_proto/readiness.h"

namespace corvane_host_core::wake {

struct WakeInfo {
  std::string mac;           // the primary interface's hardware address, or empty
  std::string broadcast;     // dotted broadcast address of the default route's subnet, or empty
  std::string gateway_hint;  // the gateway's hardware address, else "subnet:<network>/<prefix>", else empty
  std::string report;        // the readiness sentences, one per line
  std::vector<corvane_proto::readiness::ReadinessCheck> checks;  // none on this platform
  bool wired_link = false;
  std::optional<bool> magic_packet;  // the wake-on-magic-packet setting; nothing when unknown
  bool wake_capable = false;         // magic_packet on and wired_link
  friend bool operator==(const WakeInfo&, const WakeInfo&) = default;
};

// Virtual interfaces that are never considered: a name equal to one of
// these prefixes followed by nothing but decimal digits.
inline constexpr std::string_view NEVER_CONSIDERED[] = {
    "lo",    "tun",  "tap",    "wg",   "ppp",  "sit",     "gre",    "ip6tnl", "docker", "br",
    "virbr", "veth", "vnet",   "vmnet", "vboxnet", "tailscale", "zt", "dummy", "vxlan", "ifb",
};
bool never_considered(std::string_view name);

// Six bytes as two lower-case hex digits each, joined by ":".
std::string format_mac(const Mac& mac);
// Parts split at ":" and "-"; exactly six, each a hex number (an optional
// leading "+") that fits in 8 bits: 0:1a:2b:3:4:5 becomes 00:1a:2b:03:04:05.
std::optional<std::string> normalize_mac(std::string_view text);
// Bit 0x02 of the first byte clear.
bool globally_administered(const Mac& mac);

std::string ipv4_text(std::uint32_t address);
std::optional<std::uint32_t> parse_ipv4(std::string_view dotted);

// The kernel's IPv4 routing table (/proc/net/route): the gateway of the
// first default route (destination 0, mask 0, the gateway flag set).
std::optional<std::uint32_t> parse_proc_net_route_default(std::string_view text);
// `ip neigh show <address>`: the hardware address after "lladdr"; nothing
// for an entry without one (incomplete or failed).
std::optional<std::string> parse_ip_neigh_mac(std::string_view text);
// `ethtool <interface>`: from the "Wake-on:" line (not "Supports Wake-on:"),
// on when its modes include "g" (magic packet), off otherwise; no such
// line: unknown.
std::optional<bool> parse_ethtool_wake_on(std::string_view text);

// The primary interface: the first of the tiers wired and active, wireless
// and active, wired and inactive, wireless and inactive that has members
// (interfaces with a hardware address; in the wired tiers a globally
// administered one), scored 2 for carrying the default route plus 1 for an
// IPv4 address outside 169.254.0.0/16; the highest score wins, the first
// listed among equals.
std::optional<Nic> pick_primary_with_route(const std::vector<Nic>& nics, std::optional<std::uint32_t> route);

// address | ~netmask, unless the netmask is 0 or 255.255.255.255.
std::optional<std::uint32_t> subnet_broadcast(const Ipv4WithMask& ipv4);
// "subnet:<network>/<prefix>" for a non-zero contiguous netmask.
std::optional<std::string> subnet_hint(const Ipv4WithMask& ipv4);

struct Readiness {
  std::string report;
  std::optional<bool> magic_packet;
  bool wake_capable = false;
  std::vector<corvane_proto::readiness::ReadinessCheck> checks;
};
// The sentences for the wake setting of `interface` (its name goes into
// the hint how to turn it on), the wired link and the primary hardware
// address.
Readiness readiness(std::optional<bool> magic_packet, std::string_view interface, bool wired_link,
                    std::string_view mac);

WakeInfo collect(traits::WakeReaders& readers);
// The primary interface's hardware address.
std::optional<std::string> primary_wake_mac(traits::WakeReaders& readers);
// The broadcast address of the subnet that carries the default route.
std::optional<std::uint32_t> own_subnet_broadcast(traits::WakeReaders& readers);

}  // namespace corvane_host_core::wake
