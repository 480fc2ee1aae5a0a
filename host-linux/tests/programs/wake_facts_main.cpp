// Prints this machine's wake facts as one JSON line; the namespace tests run
// it inside the network namespaces they made (ip netns exec), where /sys and
// /proc show that namespace.
//
//   corvane-wake-facts [--tools <search path>] [--route <path of the route table>]
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane_host_core/wake.h"
#include "corvane_host_linux/wake_platform.h"

int main(int argc, char** argv) {
  corvane_host_linux::wake::platform::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--tools") options.tool_search_path = argv[i + 1];
    if (flag == "--route") options.proc_net_route = argv[i + 1];
  }
  corvane_host_linux::wake::platform::SystemWakeReaders readers(options);
  const auto info = corvane_host_core::wake::collect(readers);
  nlohmann::ordered_json j;
  j["mac"] = info.mac;
  j["broadcast"] = info.broadcast;
  j["gateway_hint"] = info.gateway_hint;
  j["report"] = info.report;
  j["wired_link"] = info.wired_link;
  j["magic_packet"] = info.magic_packet ? nlohmann::ordered_json(*info.magic_packet) : nlohmann::ordered_json();
  j["wake_capable"] = info.wake_capable;
  const auto primary = corvane_host_core::wake::primary_wake_mac(readers);
  j["primary_wake_mac"] = primary ? *primary : "";
  const auto broadcast = corvane_host_core::wake::own_subnet_broadcast(readers);
  j["own_subnet_broadcast"] = broadcast ? corvane_host_core::wake::ipv4_text(*broadcast) : "";
  j["nics"] = nlohmann::ordered_json::array();
  for (const auto& nic : readers.enumerate_nics()) {
    j["nics"].push_back({{"name", nic.name},
                         {"mac", nic.mac ? corvane_host_core::wake::format_mac(*nic.mac) : ""},
                         {"wireless", nic.wireless},
                         {"link_active", nic.link_active}});
  }
  std::puts(j.dump().c_str());
  return 0;
}
