// A verified host on a tailnet, for the desktop's namespace test: run inside
// the host's network namespace with HOME and XDG_CONFIG_HOME pointing at a
// folder of the test's. It starts a fake local Tailscale API that knows this
// host ("nHOST", on the --address given) and one same-login viewer
// ("nVIEW", on --viewer), pins this machine's identity through that API,
// and runs the testkit's host loop (LAN server, tailnet auto-pair through
// LiveTailnet) and the discovery responder on --address port 47823.
//
// Standard output, one line each: "event <host loop event>" (frames traced
// as "event in <type> <flags>"), then "ready <host device id> <LAN port>"
// once both listen, or "failed <what>". It ends when standard input closes.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "corvane_core/env.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/io/tailnet_discovery.h"
#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/host_loop.h"

namespace {

namespace net = boost::asio;
namespace tw = corvane_host_core::tailscale_whois;
namespace td = corvane_host_core::tailnet_discovery;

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

}  // namespace

int main(int argc, char** argv) {
  corvane_core::logging::init_from_env();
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
  const auto identity = corvane_testkit::load_host_identity();
  if (identity.device_id.empty()) {
    say("failed identity");
    return 1;
  }

  net::io_context io;
  std::optional<td::DiscoveryServer> responder;
  std::atomic<std::uint16_t> lan_port{0};
  corvane_testkit::HostLoopOptions options;
  options.trace_frames = true;
  options.tailnet = live;
  options.report = [&](const std::string& event) {
    say("event " + event);
    if (!event.starts_with("lan-port ")) return;
    lan_port = static_cast<std::uint16_t>(std::stoi(event.substr(9)));
    const std::string device_id = identity.device_id;
    auto started = td::DiscoveryServer::start(
        corvane_core::runtime::shared().executor(), {*bind, td::DISCOVERY_PORT}, live, [device_id, &lan_port] {
          return std::optional(td::DiscoveryAnswer{1, device_id, lan_port.load(), std::string(td::THIS_PLATFORM)});
        });
    if (!started) {
      say("failed responder " + started.error().message());
      return;
    }
    responder.emplace(std::move(*started));
    say("ready " + device_id + " " + std::to_string(lan_port.load()));
  };
  corvane_testkit::HostLoop loop(io.get_executor(), identity, options);
  // The LAN server's accept loop outlives run(): the event loop stops with it.
  corvane_core::task::spawn(io.get_executor(), "corvane_tailnet_host", "host loop", loop.run(),
                            [&io](const corvane_core::task::End&) -> net::awaitable<void> {
                              io.stop();
                              co_return;
                            });

  std::thread stdin_watch([&] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    net::post(io, [&] { loop.stop(); });
  });
  io.run();
  stdin_watch.join();
  responder.reset();
  return 0;
}
