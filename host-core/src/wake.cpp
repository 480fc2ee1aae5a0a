#include "corvane_host_core/wake.h"

#include <bit>

#include <fmt/format.h>

#include "corvane_core/text.h"

namespace corvane_host_core::wake {

namespace wake_facts {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns views into text, so the caller's buffer must outlive them. A trailing newline adds no
// empty last line, and "a\r\nb" yields "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
  // Eight hex digits fill 32 bits exactly, so this limit keeps the shift below from dropping high
  // digits.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

bool contiguous(std::uint32_t netmask) {
  // True when all set bits sit at the top: 0xFFFFFF00 has 24 leading ones and 24 set bits, while
  // 0xFF00FF00 has 8 against 16. Zero also passes, so callers that need a real mask must test for
  // it.
  return std::countl_one(netmask) == std::popcount(netmask);
}

bool link_local(std::uint32_t address) { return (address & 0xFFFF0000u) == 0xA9FE0000u; }  // 169.254/16

bool wired_global(const Nic& nic) { return !nic.wireless && nic.mac && globally_administered(*nic.mac); }

// The NIC carrying the default route, with an IPv4 address.
const Nic* route_nic(const std::vector<Nic>& nics, std::optional<std::uint32_t> route) {
  if (!route) return nullptr;
  for (const Nic& nic : nics) {
    // The result points into nics and lives only as long as that vector. A match always has ipv4
    // set, which is why callers dereference it unchecked.
    if (nic.ipv4 && nic.ipv4->address == *route) return &nic;
  }
  return nullptr;
}

}  // namespace
}  // namespace wake_facts

// A name matches when a listed prefix is followed by digits alone or by nothing: prefix "abc"
// covers "abc" and "abc12" but not "abc1x".
bool never_considered(std::string_view name) {
  for (std::string_view prefix : NEVER_CONSIDERED) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    bool digits = true;
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

std::string format_mac(const Mac& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::optional<std::string> normalize_mac(std::string_view text) {
  using namespace wake_facts;
  Mac mac{};
  std::size_t count = 0;
  std::size_t start = 0;
  // The index runs one past the end so that the last part is closed like the others, without a
  // separator after it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':' && text[i] != '-') continue;
    std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    // Leading zeros are allowed; the value must fit in 8 bits.
    std::uint32_t v = 0;
    for (char c : part) {
      const int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
      // Checking after every digit also keeps v from overflowing on long input.
      if (v > 0xFF) return std::nullopt;
    }
    if (count == mac.size()) return std::nullopt;
    mac[count++] = static_cast<std::uint8_t>(v);
  }
  if (count != mac.size()) return std::nullopt;
  return format_mac(mac);
}

// Bit 0x02 of the first octet marks a locally administered address, so one starting with da is
// rejected and one starting with d8 passes.
bool globally_administered(const Mac& mac) { return (mac[0] & 0x02) == 0; }

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view dotted) {
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= dotted.size(); ++i) {
    if (i < dotted.size() && dotted[i] != '.') continue;
    const std::string_view part = dotted.substr(start, i - start);
    start = i + 1;
    // Only plain decimal is accepted: "0" is fine but "01" is not. Three digits at most keep v
    // under 1000, so it cannot overflow before the range check.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 255 || ++parts > 4) return std::nullopt;
    out = out << 8 | v;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_proc_net_route_default(std::string_view text) {
  using namespace wake_facts;
  constexpr std::uint32_t RTF_UP = 0x1;
  constexpr std::uint32_t RTF_GATEWAY = 0x2;
  bool header = true;
  for (std::string_view line : lines(text)) {
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      continue;
    }
    const auto cols = tokens(line);
    if (cols.size() < 8) continue;
    const auto dest = parse_hex_u32(cols[1]);
    const auto gateway = parse_hex_u32(cols[2]);
    const auto flags = parse_hex_u32(cols[3]);
    const auto mask = parse_hex_u32(cols[7]);
    if (!dest || !gateway || !flags || !mask) continue;
    // A default route has zero destination and zero mask; it must also be up and go through a
    // gateway.
    if (*dest != 0 || *mask != 0 || (*flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY)) continue;
    // The kernel prints the address in network byte order as a native
    // (little-endian) integer.
    const std::uint32_t g = *gateway;
    // Reverses the four bytes: the column "0101A8C0" becomes 0xC0A80101, which is 192.168.1.1.
    const std::uint32_t host_order = (g & 0xFF) << 24 | ((g >> 8) & 0xFF) << 16 | ((g >> 16) & 0xFF) << 8 | g >> 24;
    if (host_order == 0) continue;
    return host_order;
  }
  return std::nullopt;
}

std::optional<std::string> parse_ip_neigh_mac(std::string_view text) {
  using namespace wake_facts;
  const auto words = tokens(text);
  // Stopping one word early means a final "lladdr" with no value after it is never read past.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "lladdr") return normalize_mac(words[i + 1]);
  }
  return std::nullopt;
}

std::optional<bool> parse_ethtool_wake_on(std::string_view text) {
  using namespace wake_facts;
  for (std::string_view line : lines(text)) {
    const std::string_view t = trim(line);
    // Anchoring at the start of the trimmed line skips ethtool's "Supports Wake-on:" line, which
    // lists abilities rather than the current setting.
    if (!t.starts_with("Wake-on:")) continue;
    const std::string_view modes = trim(t.substr(8));
    // The letter g stands for magic packet, so "pg" gives true and "d" gives false. No such line
    // at all gives an empty optional, meaning unknown.
    return modes.find('g') != std::string_view::npos;
  }
  return std::nullopt;
}

std::optional<Nic> pick_primary_with_route(const std::vector<Nic>& nics, std::optional<std::uint32_t> route) {
  using namespace wake_facts;
  const Nic* carrier = route_nic(nics, route);
  const std::string route_name = carrier ? carrier->name : std::string();
  struct Tier {
    bool wireless;
    bool active;
  };
  // Tiers are tried in order and the first with a candidate wins: active wired, active wireless,
  // inactive wired, inactive wireless. The default route only ranks within a tier, so an active
  // wired interface without it still beats the Wi-Fi that carries it.
  constexpr Tier TIERS[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const Tier& tier : TIERS) {
    const Nic* best = nullptr;
    int best_score = -1;
    for (const Nic& nic : nics) {
      if (!nic.mac || nic.wireless != tier.wireless || nic.link_active != tier.active) continue;
      // Wired interfaces with a locally administered MAC are passed over; wireless ones are kept.
      if (!tier.wireless && !globally_administered(*nic.mac)) continue;
      int score = 0;
      if (carrier && nic.name == route_name) score += 2;
      if (nic.ipv4 && !link_local(nic.ipv4->address)) score += 1;
      // Scores run from 0 to 3, with the route worth more than a usable address. The strict
      // comparison leaves ties with the interface listed first.
      if (score > best_score) {
        best = &nic;
        best_score = score;
      }
    }
    if (best) return *best;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> subnet_broadcast(const Ipv4WithMask& ipv4) {
  if (ipv4.netmask == 0 || ipv4.netmask == 0xFFFFFFFFu) return std::nullopt;
  return ipv4.address | ~ipv4.netmask;
}

std::optional<std::string> subnet_hint(const Ipv4WithMask& ipv4) {
  using namespace wake_facts;
  if (ipv4.netmask == 0 || !contiguous(ipv4.netmask)) return std::nullopt;
  return fmt::format("subnet:{}/{}", ipv4_text(ipv4.address & ipv4.netmask), std::popcount(ipv4.netmask));
}

Readiness readiness(std::optional<bool> magic_packet, std::string_view interface, bool wired_link,
                    std::string_view mac) {
  std::vector<std::string> sentences;
  if (!magic_packet) {
    sentences.emplace_back("Could not read the Wake-on-LAN setting — wake readiness unknown.");
  } else if (*magic_packet) {
    sentences.emplace_back("Wake-on-LAN (magic packet) is on.");
  } else {
    sentences.push_back(fmt::format(
        "Wake-on-LAN is OFF — enable it in the firmware settings and with `sudo ethtool -s {} wol g`.", interface));
  }
  if (wired_link) {
    sentences.emplace_back("Wired Ethernet present — magic packets are reliable.");
  } else if (!mac.empty()) {
    sentences.emplace_back("No wired Ethernet — Wi-Fi wake (WoWLAN) is unreliable on most networks.");
  } else {
    sentences.emplace_back("No wakeable network interface found.");
  }
  sentences.emplace_back("Hosts wake from sleep only, never from full shutdown.");

  Readiness r;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i) r.report += '\n';
    r.report += sentences[i];
  }
  r.magic_packet = magic_packet;
  // An unknown setting counts as not capable, though the report words it differently from off.
  r.wake_capable = magic_packet.value_or(false) && wired_link;
  return r;
}

WakeInfo collect(traits::WakeReaders& readers) {
  using namespace wake_facts;
  WakeInfo info;
  const std::vector<Nic> nics = readers.enumerate_nics();
  const auto primary = pick_primary_with_route(nics, readers.default_route_ipv4());
  if (primary && primary->mac) info.mac = format_mac(*primary->mac);

  const Nic* carrier = route_nic(nics, readers.default_route_ipv4());
  if (carrier) {
    if (const auto b = subnet_broadcast(*carrier->ipv4)) info.broadcast = ipv4_text(*b);
  }

  // The gateway's MAC is preferred as the hint; the subnet is used only when that MAC is
  // unavailable and a route carrier was found.
  if (auto gw = readers.gateway_mac()) {
    info.gateway_hint = std::move(*gw);
  } else if (carrier) {
    if (auto hint = subnet_hint(*carrier->ipv4)) info.gateway_hint = std::move(*hint);
  }

  for (const Nic& nic : nics) {
    // Any active wired interface counts here, not just the primary one.
    if (nic.link_active && wired_global(nic)) info.wired_link = true;
  }

  const std::string interface = primary ? primary->name : std::string();
  // Without a primary interface the reader is not asked, and the setting stays unknown.
  const std::optional<bool> setting = interface.empty() ? std::nullopt : readers.magic_packet(interface);
  Readiness r = readiness(setting, interface, info.wired_link, info.mac);
  info.report = std::move(r.report);
  info.magic_packet = r.magic_packet;
  info.wake_capable = r.wake_capable;
  info.checks = std::move(r.checks);
  return info;
}

// Uses the same selection as collect, so both name the same MAC for the same readings.
std::optional<std::string> primary_wake_mac(traits::WakeReaders& readers) {
  const auto primary = pick_primary_with_route(readers.enumerate_nics(), readers.default_route_ipv4());
  if (!primary || !primary->mac) return std::nullopt;
  return format_mac(*primary->mac);
}

std::optional<std::uint32_t> own_subnet_broadcast(traits::WakeReaders& readers) {
  using namespace wake_facts;
  // The list is kept in a local because carrier points into it.
  const auto nics = readers.enumerate_nics();
  const Nic* carrier = route_nic(nics, readers.default_route_ipv4());
  if (!carrier) return std::nullopt;
  return subnet_broadcast(*carrier->ipv4);
}

}  // namespace corvane_host_core::wake
