// A hostile LAN peer against a serving host: the host's log and memory under
// a flood of refused AUTH_REQUESTs from a peer that never reads the
// answers (bench/log_flood_peer.py, another process). The host is the
// corvane-test-host program with its log in a file; its resident memory is
// sampled every 100 ms. Prints, besides the benchmark's counters:
//
//   flood auth_requests <sent> connections <n>
//   flood log_bytes <bytes> (goal under 8 MiB)
//   flood rss_growth_bytes <bytes> (goal under 32 MiB)
//
//   build/bench/bench_log_flood                          60 s of flood
//   build/bench/bench_log_flood --seconds=10 --id-bytes=200000
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The flood's length and the size of the device id it claims, from the
// command line (taken out before the benchmark library reads it).
std::string g_seconds = "60";
std::string g_id_bytes = "12";

// VmRSS of a process in bytes, 0 when unreadable.
std::uint64_t rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The host program with stdout and stderr in files (a pipe nobody drains
// would stall its logging) and stdin on a pipe: it serves until that closes.
struct Host {
  pid_t pid = -1;
  int stdin_fd = -1;
  fs::path out;
  fs::path log;

  Host(const fs::path& state, const fs::path& dir) : out(dir / "host.out"), log(dir / "host.log") {
    int in_pipe[2];
    if (pipe(in_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_text = {"XDG_CONFIG_HOME=" + state.string(), "CORVANE_LOG=info"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("XDG_CONFIG_HOME=") && !entry.starts_with("CORVANE_LOG=")) env_text.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = corvane_testkit::test_program("corvane-test-host").string();
    std::string serve = "serve";
    std::string runtime = "--runtime";
    char* argv[] = {const_cast<char*>(program.c_str()), serve.data(), runtime.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    stdin_fd = in_pipe[1];
  }
  ~Host() {
    if (stdin_fd >= 0) close(stdin_fd);
    if (pid > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(50ms);
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The LAN port from the host's "lan-port N" line.
  std::optional<int> port(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("lan-port ")) return std::stoi(line.substr(9));
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

void BM_RefusedAuthFlood(benchmark::State& state) {
  const std::string& seconds = g_seconds;
  const std::string& id_bytes = g_id_bytes;
  for (auto _ : state) {
    corvane_testkit::TempDir dir;
    const fs::path config = dir.path() / "config";
    fs::create_directories(config);
    corvane_testkit::ChildOptions init;
    init.env["XDG_CONFIG_HOME"] = config.string();
    const auto made = corvane_testkit::run_child({corvane_testkit::test_program("corvane-test-host").string(), "init"}, init);
    if (made.exit_code != 0) {
      state.SkipWithError("corvane-test-host init failed");
      return;
    }
    Host host(config, dir.path());
    const auto port = host.port(30s);
    if (host.pid <= 0 || !port) {
      state.SkipWithError("the host did not start serving");
      return;
    }
    std::this_thread::sleep_for(500ms);
    const std::uint64_t rss_before = rss_bytes(host.pid);
    const std::uint64_t log_before = fs::file_size(host.log);

    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> rss_peak{rss_before};
    std::thread sampler([&] {
      while (flooding) {
        const std::uint64_t now = rss_bytes(host.pid);
        if (now > rss_peak) rss_peak = now;
        std::this_thread::sleep_for(100ms);
      }
    });
    corvane_testkit::ChildOptions peer_options;
    peer_options.timeout = std::chrono::seconds(std::stoi(seconds) + 60);
    const auto peer = corvane_testkit::run_child(
        {CORVANE_PYTHON, corvane_testkit::source_path("bench/log_flood_peer.py").string(), std::to_string(*port), seconds,
         id_bytes},
        peer_options);
    // The host goes on answering what it has read for a moment.
    std::this_thread::sleep_for(2s);
    flooding = false;
    sampler.join();
    const std::uint64_t log_bytes = fs::file_size(host.log) - log_before;
    const std::uint64_t growth = rss_peak > rss_before ? rss_peak - rss_before : 0;

    std::uint64_t sent = 0;
    std::uint64_t connections = 0;
    std::istringstream words(peer.out);
    std::string w;
    words >> w >> sent >> w >> connections;
    state.counters["auth_requests"] = static_cast<double>(sent);
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
    state.counters["rss_growth_bytes"] = static_cast<double>(growth);
    std::cout << "flood auth_requests " << sent << " connections " << connections << "\n"
              << "flood log_bytes " << log_bytes << " (goal under 8 MiB)\n"
              << "flood rss_growth_bytes " << growth << " (goal under 32 MiB)\n";
    if (peer.exit_code != 0) std::cerr << peer.err;
  }
}
BENCHMARK(BM_RefusedAuthFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--seconds=")) {
      g_seconds = std::string(arg.substr(10));
    } else if (arg.starts_with("--id-bytes=")) {
      g_id_bytes = std::string(arg.substr(11));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
