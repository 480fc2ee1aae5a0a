// The wake facts of this machine on Linux: getifaddrs for the interfaces
// (AF_INET addresses and AF_PACKET hardware addresses), /sys/class/net for
// Wi-Fi devices and link state, /proc/net/route for the default gateway,
// `ip neigh` for the gateway's hardware address and `ethtool` for the
// interface's Wake-on setting. Tools are looked up in the tool search path
// and each may run 2 s before it is killed and counts as no answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane_host_core/platform/wake_readers.h"

namespace corvane_host_linux::wake::platform {

struct Options {
  std::string tool_search_path;                  // corvane_core::process::tool_search_path() when empty
  std::chrono::milliseconds tool_timeout{2000};
  std::filesystem::path sys_class_net = "/sys/class/net";
  std::filesystem::path proc_net_route = "/proc/net/route";
};

class SystemWakeReaders final : public corvane_host_core::traits::WakeReaders {
 public:
  explicit SystemWakeReaders(Options options = {});

  std::vector<corvane_host_core::wake::Nic> enumerate_nics() override;
  std::optional<std::uint32_t> default_route_ipv4() override;
  std::optional<std::string> gateway_mac() override;
  std::optional<bool> magic_packet(std::string_view interface) override;

 private:
  std::string tool(const std::vector<std::string>& argv) const;
  Options options_;
};

}  // namespace corvane_host_linux::wake::platform
