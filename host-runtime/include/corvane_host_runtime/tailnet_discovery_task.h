// The task that decides when this host answers tailnet discovery probes:
// only while a verified Tailscale identity is pinned and this machine has a
// Tailscale IPv4 address. Every 15 s (the first check at once) it looks at
// both facts and starts the responder on that address and port 47823 (never
// on another interface), moves it when the address changes and stops it
// when either fact goes away. The answer carries the host's LAN endpoint
// only while the host accepts connections (HOST_ACCEPTING, read at each
// probe), so a paused host goes silent without stopping the responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/ip_address.h"
#include "corvane_host_core/tailnet_discovery.h"
#include "corvane_host_core/tailscale_whois.h"

namespace corvane_host_runtime::tailnet_discovery_task {

inline constexpr std::string_view LOG_TARGET = "corvane_host_runtime::tailnet_discovery_task";
inline constexpr std::chrono::seconds PERIOD{15};

// What the task looks at on every tick.
struct Environment {
  // The verifier the responder judges its callers with; null: there is no
  // Tailscale daemon to ask here, and the responder never starts.
  std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> verifier;
  // Whether a verified identity is pinned.
  std::function<bool()> verified_pairing_enabled;
  // This machine's Tailscale IPv4 address, if any.
  std::function<std::optional<corvane_core::ip::Address>()> tailscale_ipv4;
  std::chrono::milliseconds period = PERIOD;
};

// The running task; releasing it aborts the task and, with it, the
// responder's listener.
class DiscoveryTask {
 public:
  DiscoveryTask() = default;
  explicit DiscoveryTask(corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> task)
      : task_(std::move(task)) {}

 private:
  corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> task_;
};

// The answer a probe gets now: {v 1, d device id, port, p platform} while
// the host accepts connections, else nothing.
std::optional<corvane_host_core::tailnet_discovery::DiscoveryAnswer> current_answer(const std::string& device_id,
                                                                                    const std::string& platform,
                                                                                    std::uint16_t lan_port);

// Spawns the task on `executor` with the host's device id, platform text
// and bound LAN port.
DiscoveryTask spawn(const boost::asio::any_io_executor& executor, std::string device_id, std::string platform,
                    std::uint16_t lan_port, Environment environment);

}  // namespace corvane_host_runtime::tailnet_discovery_task
