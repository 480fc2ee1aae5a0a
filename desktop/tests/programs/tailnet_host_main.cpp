// A verified host on a tailnet, for the desktop's namespace test: run inside
// the host's network namespace with HOME and XDG_CONFIG_HOME pointing at a
// folder of the test's. It starts a fake local Tailscale API that knows this
// host ("nHOST", on the --address given) and one same-login viewer
// ("nVIEW", on --viewer), pins this machine's identity through that API,
// and runs the host runtime on the fake platform with a live verifier over
// that API and --address as its Tailscale address (so its LAN server pairs
// tailnet callers without a code and its discovery responder listens on
// --address port 47823).
//
// It needs CORVANE_LOG at info or finer (it reads the runtime's log lines).
// Standard output, one line each: "event in <type> <flags>" for every frame
// the host receives, then "ready <host device id> <LAN port>" once both
// listen, or "failed <what>". It ends when standard input closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane_core/channel_sync.h"
#include "corvane_core/env.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/fake_host_platform.h"
#include "corvane_testkit/fake_local_api.h"

namespace {

namespace net = boost::asio;
namespace tw = corvane_host_core::tailscale_whois;
namespace hr = corvane_host_runtime::host_runtime;
namespace logging = corvane_core::logging;

std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::string arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

// "ready" once the LAN server and the discovery responder are both up.
class ReadySink final : public logging::Sink {
 public:
  explicit ReadySink(std::string device_id) : device_id_(std::move(device_id)) {}
  void write(const logging::Record& r) override {
    if (r.message == "[CV-ACCEPTING] consumer loop ready — queued UiCmds drain from here") {
      lan_port_ = corvane_core::storage::read_state("lan-port").value_or("0");
    } else if (r.message == "[CV-HOST] tailnet discovery listening (verified, same-login callers only)") {
      discovery_ = true;
    } else {
      return;
    }
    std::lock_guard lock(mu_);
    if (said_ || lan_port_.empty() || !discovery_) return;
    said_ = true;
    say("ready " + device_id_ + " " + lan_port_);
  }

 private:
  std::mutex mu_;
  std::string device_id_;
  std::string lan_port_;
  bool discovery_ = false;
  bool said_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the event lines only.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
  logging::init_from_env();
  const std::string address = arg(argc, argv, "--address");
  const std::string viewer_address = arg(argc, argv, "--viewer");
  const auto home = corvane_core::env::text("HOME");
  const auto bind = corvane_core::ip::Address::parse(address);
  if (!home || !bind || viewer_address.empty()) {
    say("failed arguments");
    return 2;
  }

  corvane_testkit::FakeLocalApi api({std::filesystem::path(std::string(*home)), "host-proof", std::nullopt});
  const corvane_testkit::FakeNode self{"nHOST", "host-box", "host-box.tail1234.ts.net.", "alice@example.com", 42,
                                       {address}, "linux", true, {}};
  const corvane_testkit::FakeNode viewer{"nVIEW", "viewer-box", "viewer-box.tail1234.ts.net.", "alice@example.com", 42,
                                         {viewer_address}, "linux", true, {}};
  api.set_status(corvane_testkit::fake_status_body(self, {viewer}));
  api.set_whois(viewer_address, corvane_testkit::fake_whois_body(viewer));

  auto live = std::make_shared<tw::LiveTailnet>();
  const auto me = live->self_identity();
  if (!me || !tw::pin_verified_identity(*me)) {
    say("failed pin");
    return 1;
  }
  const auto device_id = corvane_core::storage::get_or_create_device_id();
  const auto state_dir = corvane_core::storage::state_dir();
  // Never the product's relay: a closed loopback port.
  if (!device_id || !state_dir || !corvane_core::storage::save_relay_url("wss://127.0.0.1:1/ws")) {
    say("failed identity");
    return 1;
  }

  auto& platform = corvane_testkit::fake_host_platform();
  platform.reset();
  platform.set_tailnet_verifier(live);
  platform.set_tailscale_ipv4(*bind);
  hr::HostRuntimeConfig config;
  config.state_dir = *state_dir;
  config.inbound_filter = [](std::span<const std::uint8_t> frame) {
    if (frame.size() >= 2) say("event in " + std::to_string(frame[0]) + " " + std::to_string(frame[1]));
    return false;
  };
  logging::add_sink(std::make_shared<ReadySink>(*device_id));

  net::io_context io;
  auto work = net::make_work_guard(io);
  net::co_spawn(io, hr::start_with_config(std::move(config)),
                [&](std::exception_ptr error, std::expected<void, std::string> result) {
                  if (error) say("failed runtime " + corvane_core::exception_text(error));
                  else if (!result) say("failed runtime " + result.error());
                  work.reset();
                });
  std::thread io_thread([&] { io.run(); });

  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  auto [done_tx, done_rx] = corvane_core::channel::oneshot<std::monostate>();
  if (hr::UI_CMD_TX.push(hr::UiCmd::Teardown{std::move(done_tx)}) == hr::UiCmdSlot::Push::Sent) {
    (void)done_rx.recv_timeout(std::chrono::seconds(20));
  }
  io_thread.join();
  std::cout.flush();
  std::_Exit(0);
}
