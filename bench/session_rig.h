// The host runtime in this process on the fake host platform, reachable
// over its LAN WebSocket and through the relay (corvane-relay over wss://
// with a test CA), and a viewer identity paired with it: round() times one
// session from opening the transport to established. bench_session_setup
// and bench_relay share it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_core/base64.h"
#include "corvane_core/channel_sync.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/storage.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/fake_host_platform.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_connection.h"

namespace bench {

namespace net = boost::asio;
namespace hr = corvane_host_runtime::host_runtime;
using namespace std::chrono_literals;

// The host runtime on its own thread, reachable on the LAN and through the
// test relay over TLS, and the viewer's identity, both in the run's state
// directory (their keys live under different names).
class SessionRig {
 public:
  SessionRig() {
    corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
    relay_.emplace([this] {
      corvane_testkit::TestRelayOptions o;
      o.cert_file = ca_.cert_file();
      o.key_file = ca_.key_file();
      return o;
    }());
    (void)corvane_testkit::fake_host_platform();
    const auto host_keys = corvane_core::crypto::load_or_generate_keypair();
    const auto host_id = corvane_core::storage::get_or_create_device_id();
    const auto viewer_id = corvane_core::storage::get_or_create_client_device_id();
    const auto viewer_keys = corvane_core::crypto::load_or_generate_client_keypair();
    options_.client_device_id = *viewer_id;
    options_.private_key.assign(viewer_keys->private_key.begin(), viewer_keys->private_key.end());
    options_.host_id = *host_id;
    options_.pinned_host_key.assign(host_keys->public_key.begin(), host_keys->public_key.end());
    (void)corvane_core::storage::add_paired_client_with_origin(
        *viewer_id, corvane_core::base64::encode(viewer_keys->public_key), "Bench Viewer",
        corvane_core::storage::PairingOrigin::Code);
    relay_->command("pair " + *host_id + " " + *viewer_id);
    (void)corvane_core::storage::write_state("relay-url", relay_->wss_url());

    hr::HostRuntimeConfig config;
    config.state_dir = *corvane_core::storage::state_dir();
    running_ = net::co_spawn(host_io_, hr::start_with_config(std::move(config)), net::use_future);
    host_thread_ = std::thread([this] { host_io_.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const auto status = hr::status_snapshot();
      if (status.accepting && status.relay == hr::RelayState::Connected) break;
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the host runtime did not come up: %s\n", hr::status_json(status).c_str());
        std::_Exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
    lan_url_ = "ws://127.0.0.1:" + corvane_core::storage::read_state("lan-port").value_or("0") + "/ws";
  }

  ~SessionRig() {
    auto [done_tx, done_rx] = corvane_core::channel::oneshot<std::monostate>();
    if (hr::UI_CMD_TX.push(hr::UiCmd::Teardown{std::move(done_tx)}) == hr::UiCmdSlot::Push::Sent) {
      (void)done_rx.recv_timeout(10s);
    }
    (void)running_.wait_for(10s);
    host_io_.stop();
    host_thread_.join();
  }

  // One session from opening the transport to established (the end and the
  // close that follow are not timed); nothing when it failed.
  std::optional<std::chrono::nanoseconds> round(bool relay) {
    auto options = options_;
    options.relay = relay;
    options.url = relay ? relay_->wss_url() : lan_url_;
    net::io_context io;
    auto done = net::co_spawn(
        io,
        [](corvane_testkit::ViewerConnectOptions o) -> net::awaitable<std::optional<std::chrono::nanoseconds>> {
          corvane_testkit::ViewerConnection conn(co_await net::this_coro::executor, std::move(o));
          const auto start = std::chrono::steady_clock::now();
          const auto outcome = co_await conn.establish();
          const auto took = std::chrono::steady_clock::now() - start;
          conn.end();
          co_await conn.close();
          if (outcome.kind != corvane_testkit::ViewerOutcome::Kind::Established) co_return std::nullopt;
          co_return took;
        }(std::move(options)),
        net::use_future);
    io.run();
    return done.get();
  }

 private:
  corvane_testkit::TempDir ca_dir_;
  corvane_testkit::TestCa ca_{ca_dir_.path()};
  // Both sides trust the test CA through the standard variable; the code
  // under test keeps the system verifier.
  corvane_testkit::ScopedEnv trust_{"SSL_CERT_FILE", ca_.ca_file().string()};
  std::optional<corvane_testkit::TestRelay> relay_;
  corvane_testkit::ViewerConnectOptions options_;
  std::string lan_url_;
  net::io_context host_io_;
  std::future<std::expected<void, std::string>> running_;
  std::thread host_thread_;
};

}  // namespace bench
