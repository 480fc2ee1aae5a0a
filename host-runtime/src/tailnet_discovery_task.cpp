// The tailnet discovery task: one coroutine that checks the pin and the
// Tailscale address on a fixed interval and keeps at most one responder,
// shut down (and awaited) before another one binds the port.
#include "corvane_host_runtime/tailnet_discovery_task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/io/tailnet_discovery.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::tailnet_discovery_task {

namespace {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace td = corvane_host_core::tailnet_discovery;

struct Running {
  td::DiscoveryServer server;
  corvane_core::ip::Address address;
};

net::awaitable<void> run(std::string device_id, std::string platform, std::uint16_t lan_port, Environment env) {
  auto executor = co_await net::this_coro::executor;
  td::AnswerSource answers = [device_id, platform, lan_port] {
    return current_answer(device_id, platform, lan_port);
  };
  std::optional<Running> running;
  net::steady_timer timer(executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // The pin is a stored file and the address a walk of the interfaces:
    // read on the blocking pool, away from the loop this task shares.
    auto look = [env]() -> std::optional<corvane_core::ip::Address> {
      if (env.verifier && env.verified_pairing_enabled && env.verified_pairing_enabled() && env.tailscale_ipv4) {
        return env.tailscale_ipv4();
      }
      return std::nullopt;
    };
    auto looked = corvane_core::runtime::spawn_blocking(std::move(look));
    const std::optional<corvane_core::ip::Address> wanted = co_await std::move(looked);
    if (running && !wanted) {
      co_await td::DiscoveryServer::shutdown(std::move(running->server));
      running.reset();
      logging::info(LOG_TARGET, "[CV-HOST] tailnet discovery stopped (not verified, or no tailnet address)");
    } else if (running && wanted && running->address != *wanted) {
      // Moved: the old port is free again before the new bind.
      co_await td::DiscoveryServer::shutdown(std::move(running->server));
      running.reset();
    }
    if (!running && wanted) {
      auto started = td::DiscoveryServer::start(executor, {*wanted, td::DISCOVERY_PORT}, env.verifier, answers);
      if (started) {
        running.emplace(Running{std::move(*started), *wanted});
        logging::info(LOG_TARGET, "[CV-HOST] tailnet discovery listening (verified, same-login callers only)",
                      {{"port", td::DISCOVERY_PORT}});
      } else {
        logging::warn(LOG_TARGET,
                      "[CV-HOST] tailnet discovery could not bind — Tailscale peers will not find this host; code "
                      "pairing is unaffected",
                      {{"port", td::DISCOVERY_PORT}, {"error", started.error().message()}});
      }
    }
    due += env.period;
    timer.expires_at(due);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace

std::optional<td::DiscoveryAnswer> current_answer(const std::string& device_id, const std::string& platform,
                                                  std::uint16_t lan_port) {
  if (!host_runtime::HOST_ACCEPTING.load()) return std::nullopt;
  return td::DiscoveryAnswer{1, device_id, lan_port, platform};
}

DiscoveryTask spawn(const net::any_io_executor& executor, std::string device_id, std::string platform,
                    std::uint16_t lan_port, Environment environment) {
  return DiscoveryTask(corvane_core::runtime::spawn(
      executor, LOG_TARGET, "tailnet discovery",
      run(std::move(device_id), std::move(platform), lan_port, std::move(environment))));
}

}  // namespace corvane_host_runtime::tailnet_discovery_task
