// File transfer against scp, in one run: a 256 MiB random file pushed and
// pulled between corvane-test-viewer (files mode) and corvane-test-host
// (--files) over a sealed LAN session on 127.0.0.1, timed from writing the
// request to the completed event (the viewer's hash before the offer, the
// transfer and the host's or viewer's flushing commit included), against
// scp (OpenSSH client, default cipher) to an sshd this program starts on
// 127.0.0.1 with its own configuration and keys, and ends by its pid.
// Three rounds of each row, alternating; each row reports its median:
//   corvane_push <bytes/s>  corvane_pull <bytes/s>  scp_push <bytes/s>  scp_pull <bytes/s>
//   ratio push <corvane_push / scp_push>
//   ratio pull <corvane_pull / scp_pull>
// and, for each of our rows, where its median run's time went:
//   stages <row> hash_ms <request to the started event: the sender's SHA-256
//     and the offer> transfer_ms <to the last progress event: the chunks>
//     finish_ms <to the completed event: the receiver's verification, commit
//     and done>
// Needs openssh-server installed (its service need not run). Run it alone:
//   taskset -c 2-7 build/bench/bench_file_transfer
// BENCH_TRACE=1 prints, per transfer, when the viewer's events came.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_sshd.h"

namespace bench_file_transfer {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;

constexpr std::uint64_t kBytes = 256ull << 20;
constexpr int kRounds = 3;
const char* const kName = "payload.bin";

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void write_random(const stdfs::path& path, std::uint64_t size) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < size; done += 1 << 20) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

// Both test programs over a LAN session, the viewer in files mode.
struct Corvane {
  corvane_testkit::TempDir host_config, host_home, viewer_config, viewer_home;
  std::unique_ptr<BackgroundChild> host, viewer;
  std::string error;

  ChildOptions env(const corvane_testkit::TempDir& config, const corvane_testkit::TempDir& home) const {
    ChildOptions o;
    o.env["XDG_CONFIG_HOME"] = config.path().string();
    o.env["HOME"] = home.path().string();
    // The test host reports its LAN port and sessions from its info lines.
    o.env["CORVANE_LOG"] = "info";
    o.timeout = 600s;
    return o;
  }

  bool start() {
    const std::string h = corvane_testkit::test_program("corvane-test-host").string();
    const std::string v = corvane_testkit::test_program("corvane-test-viewer").string();
    const auto hid = words(corvane_testkit::run_child({h, "init"}, env(host_config, host_home)).out);
    const auto vid = words(corvane_testkit::run_child({v, "init"}, env(viewer_config, viewer_home)).out);
    if (hid.size() != 2 || vid.size() != 2) return fail("init failed");
    if (corvane_testkit::run_child({h, "pair", vid[0], vid[1]}, env(host_config, host_home)).exit_code != 0 ||
        corvane_testkit::run_child({v, "pin", hid[0], hid[1]}, env(viewer_config, viewer_home)).exit_code != 0) {
      return fail("pairing failed");
    }
    if (corvane_testkit::run_child({h, "set", "allow-file-transfer", "true"}, env(host_config, host_home)).exit_code != 0) {
      return fail("setting failed");
    }
    stdfs::create_directories(host_home.path() / "inbox");
    stdfs::create_directories(viewer_home.path() / "pulled");
    host = std::make_unique<BackgroundChild>(std::vector<std::string>{h, "serve", "--runtime", "--files"},
                                             env(host_config, host_home));
    const auto port = line_starting(*host, "lan-port ", 30s);
    if (!port) return fail("no lan port");
    const std::string url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
    viewer = std::make_unique<BackgroundChild>(std::vector<std::string>{v, "connect", url, hid[0], "--files"},
                                               env(viewer_config, viewer_home));
    if (!corvane_testkit::next_line_where(*viewer, [](const std::string& l) { return l.find("files-ready") != std::string::npos; }, 30s)) return fail("no session");
    return true;
  }
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  // Seconds from the request to the started event, to the progress event
  // that reached the size, and to the completed event of the last transfer.
  struct Stages {
    double started = 0, transferred = 0;
  } last;

  // Seconds from the request to the completed event; 0 on failure.
  double transfer(const std::string& request) {
    const auto t0 = Clock::now();
    last = {};
    viewer->write_stdin(request + "\n");
    // BENCH_TRACE=1: when each run of one event kind began and ended.
    const bool trace = std::getenv("BENCH_TRACE") != nullptr;
    std::string last_kind, last_line;
    double last_at = 0;
    int run = 0;
    for (;;) {
      auto line = corvane_testkit::next_line_where(*viewer, [](const std::string& l) { return l.find("\"kind\":\"") != std::string::npos; }, 600s);
      if (!line) return 0;
      if (trace) {
        const double at = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto kind = line->substr(line->find("\"kind\":\""), 20);
        if (kind != last_kind) {
          if (run > 1) std::fprintf(stderr, "%8.3f %.110s\n", last_at, last_line.c_str());
          std::fprintf(stderr, "%8.3f %.110s\n", at, line->c_str());
          run = 0;
        }
        ++run;
        last_kind = kind;
        last_line = *line;
        last_at = at;
      }
      const double at = std::chrono::duration<double>(Clock::now() - t0).count();
      if (line->find("\"kind\":\"started\"") != std::string::npos) last.started = at;
      if (line->find("\"done_bytes\":" + std::to_string(kBytes) + ",") != std::string::npos) last.transferred = at;
      if (line->find("\"kind\":\"completed\"") != std::string::npos) break;
      if (line->find("\"kind\":\"failed\"") != std::string::npos) {
        std::fprintf(stderr, "transfer failed: %s\n", line->c_str());
        return 0;
      }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  double push() {
    const double s = transfer(R"(["push","home",")" + std::string(kName) + R"(","home","inbox"])");
    stdfs::remove(host_home.path() / "inbox" / kName);
    return s;
  }
  double pull() {
    const double s = transfer(R"(["pull","home",")" + std::string(kName) + R"(","home","pulled"])");
    stdfs::remove(viewer_home.path() / "pulled" / kName);
    return s;
  }
};

// scp against an sshd of our own on 127.0.0.1.
struct Scp {
  corvane_testkit::TestSshd sshd;
  corvane_testkit::TempDir remote;  // where pushes land, pulls come from
  corvane_testkit::TempDir local;

  bool start() { return sshd.start(); }

  double copy(const std::string& from, const std::string& to) {
    ChildOptions o;
    o.timeout = 600s;
    const auto t0 = Clock::now();
    std::vector<std::string> argv{"/usr/bin/scp", "-q", "-P", std::to_string(sshd.port)};
    for (auto& option : sshd.client_options()) argv.push_back(std::move(option));
    argv.insert(argv.end(), {from, to});
    const auto r = corvane_testkit::run_child(argv, o);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.exit_code != 0) {
      std::fprintf(stderr, "scp failed: %s\n", r.err.c_str());
      return 0;
    }
    return s;
  }
  std::string at(const stdfs::path& p) const { return sshd.login() + ":" + p.string(); }
  double push(const stdfs::path& source) {
    const double s = copy(source.string(), at(remote.path() / "in.bin"));
    stdfs::remove(remote.path() / "in.bin");
    return s;
  }
  double pull() {
    const double s = copy(at(remote.path() / kName), (local.path() / kName).string());
    stdfs::remove(local.path() / kName);
    return s;
  }
};

std::map<std::string, std::vector<double>> samples;  // row -> seconds
// row -> (seconds, the run's stages), for the stages of the median run
std::map<std::string, std::vector<std::pair<double, Corvane::Stages>>> stage_samples;

Corvane& corvane() {
  static Corvane c;
  return c;
}
Scp& scp() {
  static Scp s;
  return s;
}

void row(benchmark::State& state, const std::string& name, const std::function<double()>& run) {
  for (auto _ : state) {
    const double seconds = run();
    if (seconds <= 0) {
      state.SkipWithError((name + " failed").c_str());
      return;
    }
    state.SetIterationTime(seconds);
    samples[name].push_back(seconds);
    if (name.rfind("corvane_", 0) == 0) stage_samples[name].emplace_back(seconds, corvane().last);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes));
}

void print_stages(const std::string& name) {
  auto s = stage_samples[name];
  if (s.empty()) return;
  std::sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto& [total, st] = s[s.size() / 2];
  std::printf("stages %s hash_ms %.0f transfer_ms %.0f finish_ms %.0f\n", name.c_str(), st.started * 1e3,
              (st.transferred - st.started) * 1e3, (total - st.transferred) * 1e3);
}

double median_rate(const std::string& name) {
  auto s = samples[name];
  if (s.empty()) return 0;
  std::sort(s.begin(), s.end());
  return static_cast<double>(kBytes) / s[s.size() / 2];
}

}  // namespace
}  // namespace bench_file_transfer

int main(int argc, char** argv) {
  using namespace bench_file_transfer;
  benchmark::Initialize(&argc, argv);
  auto& c = corvane();
  auto& s = scp();
  if (!c.start()) {
    std::fprintf(stderr, "corvane: %s\n", c.error.c_str());
    return 1;
  }
  if (!s.start()) {
    std::fprintf(stderr, "scp: %s\n", s.sshd.error.c_str());
    return 1;
  }
  // One file, the same bytes everywhere it is read from.
  const auto source = c.viewer_home.path() / kName;
  write_random(source, kBytes);
  stdfs::copy_file(source, c.host_home.path() / kName);
  stdfs::copy_file(source, s.remote.path() / kName);

  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("corvane_push", [&](benchmark::State& st) { row(st, "corvane_push", [&] { return c.push(); }); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scp_push", [&](benchmark::State& st) { row(st, "scp_push", [&] { return s.push(source); }); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("corvane_pull", [&](benchmark::State& st) { row(st, "corvane_pull", [&] { return c.pull(); }); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scp_pull", [&](benchmark::State& st) { row(st, "scp_pull", [&] { return s.pull(); }); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"corvane_push", "corvane_pull", "scp_push", "scp_pull"}) {
    std::printf("%s %.0f\n", name, median_rate(name));
  }
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio push %.3f\n", ratio(median_rate("corvane_push"), median_rate("scp_push")));
  std::printf("ratio pull %.3f\n", ratio(median_rate("corvane_pull"), median_rate("scp_pull")));
  print_stages("corvane_push");
  print_stages("corvane_pull");
  c.viewer->close_stdin();
  (void)c.viewer->wait(30s);
  c.host->close_stdin();
  (void)c.host->wait(30s);
  return 0;
}
