// Injected key events against xdotool, in one run, counted by an
// independent witness: corvane-xi2-observer (XInput 2 raw events) on one
// Xvfb screen counts the key events the server processed.
//   ours       XTestInjector: kPairs press/release pairs of 'a', each one
//              inject_key call (flushed to the server as the host's event
//              loop does).
//   xdotool    `xdotool type --delay 0` of kPairs 'a's.
//   xtest_loop the server's limit: the same events as bare XTEST requests
//              through the injector's X connection layer, flushed once.
// Rows alternate, twice each. Events per second are the observer's count
// over the server's time span from the first to the last event. Ends with
//   events per second ours <n> xdotool <n> xtest_loop <n>
//   ratio events_per_second <ours/xdotool>
// Run it alone on quiet cores: taskset -c 2-7 build/bench/bench_input_inject
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "corvane_core/logging.h"
#include "corvane_host_linux/xtest.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/x_server.h"

namespace {

using namespace corvane_host_linux;
using Clock = std::chrono::steady_clock;
constexpr int kPairs = 20'000;
constexpr std::uint16_t kWireA = 0;
constexpr std::uint8_t kKeycodeA = 38;

struct Tally {
  double events = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? events / seconds : 0; }
};

std::unique_ptr<corvane_testkit::XServer>& server() {
  static auto x = corvane_testkit::XServer::xvfb(1280, 720);
  return x;
}

Tally ours, xdotool, xtest_loop;

// Starts the observer, runs `send`, and adds what the observer saw.
template <class Send>
void observed(benchmark::State& state, Tally& tally, Send send) {
  for (auto _ : state) {
    corvane_testkit::BackgroundChild observer(
        {corvane_testkit::test_program("corvane-xi2-observer").string(), "--display", server()->display(), "--count",
         std::to_string(2 * kPairs), "--idle-ms", "3000"});
    if (observer.read_line(std::chrono::seconds(20)) != std::optional<std::string>("ready")) {
      state.SkipWithError("the observer did not start");
      return;
    }
    const auto t0 = Clock::now();
    if (auto failure = send(); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const double sent_in = std::chrono::duration<double>(Clock::now() - t0).count();
    auto done = observer.wait(std::chrono::seconds(120));
    std::istringstream summary(done.out);
    std::string word;
    double events = 0, buttons = 0, server_ms = 0, local_us = 0;
    summary >> word >> events >> word >> buttons >> word >> server_ms >> word >> local_us;
    const double seconds = server_ms > 0 ? server_ms / 1000.0 : local_us / 1e6;
    state.SetIterationTime(seconds > 0 ? seconds : sent_in);
    tally.events += events;
    tally.seconds += seconds;
    state.counters["events"] = events;
    state.counters["events_per_s"] = seconds > 0 ? events / seconds : 0;
    state.counters["sender_s"] = sent_in;
  }
}

void ours_row(benchmark::State& state) {
  observed(state, ours, []() -> std::string {
    auto injector = input::open_xtest_injector(server()->display());
    if (!injector) return injector.error().message();
    for (int i = 0; i < kPairs; ++i) {
      if (!(*injector)->inject_key({kWireA, true, 0}) || !(*injector)->inject_key({kWireA, false, 0})) {
        return "inject_key failed";
      }
    }
    return {};
  });
}

void xdotool_row(benchmark::State& state) {
  observed(state, xdotool, []() -> std::string {
    auto r = server()->run({"/usr/bin/xdotool", "type", "--delay", "0", std::string(kPairs, 'a')});
    if (r.exit_code != 0) return "xdotool failed: " + r.err;
    return {};
  });
}

void xtest_loop_row(benchmark::State& state) {
  observed(state, xtest_loop, []() -> std::string {
    auto c = x11::Connection::open(server()->display());
    if (!c) return c.error();
    input::XTestPoster poster(std::move(*c));
    for (int i = 0; i < kPairs; ++i) {
      (void)poster.key(kKeycodeA, true);
      (void)poster.key(kKeycodeA, false);
    }
    if (!poster.flush()) return "flush failed";
    return {};
  });
}

}  // namespace

int main(int argc, char** argv) {
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  server();
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("input_inject_ours", ours_row)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("input_inject_xdotool", xdotool_row)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("input_inject_xtest_loop", xtest_loop_row)->Iterations(1)->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("events per second ours %.0f xdotool %.0f xtest_loop %.0f\n", ours.rate(), xdotool.rate(),
              xtest_loop.rate());
  std::printf("ratio events_per_second %.3f\n", xdotool.rate() > 0 ? ours.rate() / xdotool.rate() : 0.0);
  return 0;
}
