/*
 * Answers the questions the wake code asks about this Linux machine: which network interfaces it
 * has, its IPv4 address on the default route, the gateway's MAC, and an interface's wake-on-LAN
 * setting. Interface facts are merged from getifaddrs and sysfs, while the gateway and wake
 * settings come from the text that the ip and ethtool tools print. The text parsers live in
 * corvane_host_core, so the code here only gathers their input. A reader that can't get its answer
 * returns an empty value instead of throwing an error of its own.
 */
#include "corvane_host_linux/wake_platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "corvane_core/process.h"
#include "corvane_core/text.h"
#include "corvane_host_core/wake.h"
#include "corvane_host_linux/system_network_interfaces.h"

namespace corvane_host_linux::wake::platform {

namespace hw = corvane_host_core::wake;

namespace wake_readers {
namespace {

// Only a failed open gives nullopt; a file that opens but yields no bytes gives an empty string,
// and link_active() treats the two differently for operstate.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sysfs values end in a newline, so "up\n" becomes "up"; text without a separator is returned
// whole, because substr accepts npos as a length.
std::string first_word(const std::string& text) {
  const auto t = corvane_core::text::trim_unicode_whitespace(text);
  return std::string(t.substr(0, t.find_first_of(" \t\n")));
}

// The kernel's operational state: "up" is active, "down" and the states
// short of a link are not; "unknown" (drivers that do not report it) falls
// back to the carrier, and an interface the kernel says nothing about
// counts as active.
bool link_active(const std::filesystem::path& dir) {
  const auto state = read_file(dir / "operstate");
  if (!state) return true;
  const std::string s = first_word(*state);
  if (s == "up") return true;
  if (s == "down" || s == "lowerlayerdown" || s == "notpresent" || s == "dormant") return false;
  // With operstate "unknown", a carrier of "0\n" means inactive, while "1\n" or a carrier file
  // that can't be opened means active.
  const auto carrier = read_file(dir / "carrier");
  return !carrier || first_word(*carrier) != "0";
}

bool wireless(const std::filesystem::path& dir) {
  // The error_code overload turns a failed lookup into false where the other overload would throw.
  std::error_code ec;
  return std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
}

}  // namespace
}  // namespace wake_readers

SystemWakeReaders::SystemWakeReaders(Options options) : options_(std::move(options)) {
  if (options_.tool_search_path.empty()) options_.tool_search_path = corvane_core::process::tool_search_path();
}

std::string SystemWakeReaders::tool(const std::vector<std::string>& argv) const {
  // The exit status is not examined: what the tool printed is its answer.
  auto out = corvane_core::process::run_tool(argv, options_.tool_search_path, options_.tool_timeout);
  // No result becomes an empty string, so callers can hand the text straight to a parser.
  return out ? std::move(out->text) : std::string();
}

std::vector<hw::Nic> SystemWakeReaders::enumerate_nics() {
  using namespace wake_readers;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // getifaddrs returns one entry per address, so an interface can appear several times; the maps
  // merge its entries by name and this vector keeps first-seen order.
  std::vector<std::string> order;
  std::map<std::string, hw::Ipv4WithMask> ipv4;
  std::map<std::string, hw::Mac> macs;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    std::string name = corvane_core::text::to_utf8_lossy(a->ifa_name);
    if (hw::never_considered(name)) continue;
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    if (a->ifa_addr->sa_family == AF_INET) {
      // The first IPv4 address listed for an interface wins; later ones are ignored.
      if (ipv4.contains(name)) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::uint32_t mask = 0;
      if (a->ifa_netmask) mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      ipv4[name] = {ntohl(in->sin_addr.s_addr), mask};
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // hw::Mac is filled with exactly six bytes, so link addresses of another length are passed
      // over.
      if (ll->sll_halen != 6) continue;
      hw::Mac mac{};
      std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
      if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
      macs[name] = mac;
    }
  }
  ::freeifaddrs(list);

  std::vector<hw::Nic> nics;
  for (const std::string& name : order) {
    hw::Nic nic;
    nic.name = name;
    if (auto m = macs.find(name); m != macs.end()) nic.mac = m->second;
    if (auto a = ipv4.find(name); a != ipv4.end()) nic.ipv4 = a->second;
    // An interface known only by other addresses, such as IPv6 alone, is dropped here.
    if (!nic.mac && !nic.ipv4) continue;
    const auto dir = options_.sys_class_net / name;
    nic.wireless = wireless(dir);
    nic.link_active = link_active(dir);
    nics.push_back(std::move(nic));
  }
  return nics;
}

std::optional<std::uint32_t> SystemWakeReaders::default_route_ipv4() {
  const auto address = SystemNetworkInterfaces().default_route_ipv4();
  if (!address || !address->is_v4()) return std::nullopt;
  const auto b = address->bytes();
  // Each of the first three bytes is widened before its shift, since 192 << 24 would not fit a
  // signed int.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::optional<std::string> SystemWakeReaders::gateway_mac() {
  const auto table = wake_readers::read_file(options_.proc_net_route);
  if (!table) return std::nullopt;
  const auto gateway = hw::parse_proc_net_route_default(*table);
  if (!gateway) return std::nullopt;
  // The gateway's address comes from the routing table and its MAC from the kernel's neighbour
  // table, so both must have an entry.
  return hw::parse_ip_neigh_mac(tool({"ip", "neigh", "show", hw::ipv4_text(*gateway)}));
}

std::optional<bool> SystemWakeReaders::magic_packet(std::string_view interface) {
  if (interface.empty()) return std::nullopt;
  return hw::parse_ethtool_wake_on(tool({"ethtool", std::string(interface)}));
}

}  // namespace corvane_host_linux::wake::platform
