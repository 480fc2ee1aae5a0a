// Connect to established: a viewer opens a transport to the host runtime
// (in this process, on the fake host platform) on loopback, authenticates,
// requests the session, runs Noise XX with the pinned-key check and sends
// CLIENT_INFO, round after round. Directly over the runtime's LAN WebSocket,
// and through the test relay over wss:// when its program is built. Each
// repetition is one session; the median is the figure to watch.
//
//   build/bench/bench_session_setup [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include "session_rig.h"

namespace {

using bench::SessionRig;

std::unique_ptr<SessionRig>& rig_slot() {
  static std::unique_ptr<SessionRig> slot;
  return slot;
}

SessionRig& rig() {
  if (!rig_slot()) rig_slot() = std::make_unique<SessionRig>();
  return *rig_slot();
}

void run_rounds(benchmark::State& state, bool relay) {
  for (auto _ : state) {
    const auto took = rig().round(relay);
    if (!took) {
      state.SkipWithError("a session did not establish");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
}

void BM_SessionSetupLan(benchmark::State& state) { run_rounds(state, false); }

void BM_SessionSetupRelay(benchmark::State& state) { run_rounds(state, true); }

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
  // The runtime is torn down before the state directory goes.
  rig_slot().reset();
  return 0;
}
