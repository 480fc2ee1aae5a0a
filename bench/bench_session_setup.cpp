// Connect to established: a viewer opens a transport to a host on loopback,
// authenticates, requests the session, runs Noise XX with the pinned-key
// check and sends CLIENT_INFO, round after round. Directly over the LAN
// WebSocket, and through the test relay over wss:// when its program is
// built. Each repetition is one session; the median is the figure to watch.
//
//   build/bench/bench_session_setup [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_core/base64.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_testkit/host_loop.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_connection.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// One host on its own thread and the viewer's identity, both in one
// temporary state directory (their keys live under different names).
class Rig {
 public:
  // `introduce` tells the relay about the pair before the host connects.
  explicit Rig(std::optional<std::string> relay_url,
               const std::function<void(const std::string& host, const std::string& viewer)>& introduce = {}) {
    corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
    host_identity_ = corvane_testkit::load_host_identity();
    const auto viewer_id = corvane_core::storage::get_or_create_client_device_id();
    const auto viewer_keys = corvane_core::crypto::load_or_generate_client_keypair();
    options_.client_device_id = *viewer_id;
    options_.private_key.assign(viewer_keys->private_key.begin(), viewer_keys->private_key.end());
    options_.host_id = host_identity_.device_id;
    options_.pinned_host_key = host_identity_.noise_public_key;
    options_.relay = relay_url.has_value();
    (void)corvane_core::storage::add_paired_client_with_origin(
        *viewer_id, corvane_core::base64::encode(viewer_keys->public_key), "Bench Viewer",
        corvane_core::storage::PairingOrigin::Code);
    if (introduce) introduce(host_identity_.device_id, *viewer_id);

    std::promise<std::string> ready;
    auto ready_future = ready.get_future();
    corvane_testkit::HostLoopOptions host_options;
    host_options.lan = !relay_url;
    host_options.relay_url = relay_url;
    host_options.report = [ready = std::make_shared<std::promise<std::string>>(std::move(ready)),
                           set = std::make_shared<bool>(false)](const std::string& event) {
      if (*set) return;
      if (event.starts_with("lan-port ") || event == "relay-up") {
        *set = true;
        ready->set_value(event);
      }
    };
    loop_ = std::make_unique<corvane_testkit::HostLoop>(host_io_.get_executor(), host_identity_, host_options);
    net::co_spawn(host_io_, loop_->run(), [this](std::exception_ptr) { host_io_.stop(); });
    host_thread_ = std::thread([this] { host_io_.run(); });
    const std::string event = ready_future.get();
    options_.url = relay_url ? *relay_url : "ws://127.0.0.1:" + event.substr(9) + "/ws";
  }

  ~Rig() {
    net::post(host_io_, [this] { loop_->stop(); });
    host_thread_.join();
  }

  // One session from opening the transport to established (the close that
  // follows is not timed); nothing when it failed.
  std::optional<std::chrono::nanoseconds> round() {
    net::io_context io;
    auto done = net::co_spawn(
        io,
        [this]() -> net::awaitable<std::optional<std::chrono::nanoseconds>> {
          corvane_testkit::ViewerConnection conn(co_await net::this_coro::executor, options_);
          const auto start = std::chrono::steady_clock::now();
          const auto outcome = co_await conn.establish();
          const auto took = std::chrono::steady_clock::now() - start;
          co_await conn.close();
          if (outcome.kind != corvane_testkit::ViewerOutcome::Kind::Established) co_return std::nullopt;
          co_return took;
        }(),
        net::use_future);
    io.run();
    return done.get();
  }

 private:
  corvane_host_core::session_driver::HostIdentity host_identity_;
  corvane_testkit::ViewerConnectOptions options_;
  net::io_context host_io_;
  std::unique_ptr<corvane_testkit::HostLoop> loop_;
  std::thread host_thread_;
};

void run_rounds(benchmark::State& state, Rig& rig) {
  for (auto _ : state) {
    const auto took = rig.round();
    if (!took) {
      state.SkipWithError("a session did not establish");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
}

void BM_SessionSetupLan(benchmark::State& state) {
  static Rig rig(std::nullopt);
  run_rounds(state, rig);
}

void BM_SessionSetupRelay(benchmark::State& state) {
  static corvane_testkit::TempDir ca_dir;
  static corvane_testkit::TestCa ca(ca_dir.path());
  static corvane_testkit::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file().string());
  static corvane_testkit::TestRelay relay([] {
    corvane_testkit::TestRelayOptions o;
    o.cert_file = ca.cert_file();
    o.key_file = ca.key_file();
    return o;
  }());
  static Rig rig(relay.wss_url(), [](const std::string& host, const std::string& viewer) {
    relay.command("pair " + host + " " + viewer);
  });
  run_rounds(state, rig);
}

}  // namespace

BENCHMARK(BM_SessionSetupLan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(30)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SessionSetupRelay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(30)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  // Both identities and the rosters live in a state directory of the run's own.
  static corvane_testkit::TempStateDir state;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
