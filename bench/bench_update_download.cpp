// An update package's download and check: a 64 MiB package signed with
// minisign, served over HTTPS from 127.0.0.1 (testkit's UpdateServer),
// fetched and verified by the updater, and fetched by curl and then checked
// by minisign, three rounds each in the same run. Ends with
//   ratio download <ours / curl+minisign>   (time; goal <= 1.1)
// and the peak resident memory of ours above idle (goal: under 32 MiB: the
// package is streamed to a file, never held whole).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvane_core/process.h"
#include "corvane_desktop/updater.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/minisign_signer.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/update_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageBytes = 64u << 20;

struct Fixture {
  corvane_testkit::TempDir temp;
  corvane_testkit::ScopedEnv cache{"XDG_CACHE_HOME", (temp.path() / "cache").string()};
  corvane_testkit::UpdateServer server{temp.path()};
  corvane_testkit::ScopedEnv trust{"SSL_CERT_FILE", server.ca_file().string()};
  corvane_testkit::MinisignSigner signer{temp.path()};
  fs::path package = temp.path() / "package.tar.gz";
  corvane_desktop::updater::Release release;

  Fixture() {
    std::mt19937_64 rng(42);
    std::ofstream out(package, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB at a time
    for (std::size_t written = 0; written < kPackageBytes; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    corvane_testkit::UpdateServer::Route r;
    r.file = package;
    r.etag = "\"bench\"";
    server.set("/pkg/package.tar.gz", r);
    release.version = "0.0.104";
    release.url = server.base_url() + "/pkg/package.tar.gz";
    release.signature = signer.signature(package);
    release.size = kPackageBytes;
    std::ofstream(temp.path() / "key.pub") << signer.public_key_file();
    std::ofstream(temp.path() / "package.minisig") << signer.signature_file(package);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // lives to the end of the run: its server outlives every round
  return *f;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

std::map<std::string, std::vector<double>> g_seconds;
long g_peak_above_idle_kib = 0;

void BM_Ours(benchmark::State& state) {
  auto& f = fixture();
  corvane_desktop::updater::Config config;
  config.server = f.server.host();
  config.public_key = f.signer.public_key_setting();
  auto updater = corvane_desktop::updater::Builder(config).build().value();
  for (auto _ : state) {
    // The peak resident size is reset to what is resident now (idle).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long idle = status_kib("VmRSS:");
    const auto t0 = Clock::now();
    auto pkg = updater.download(f.release);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!pkg) {
      state.SkipWithError(pkg.error().c_str());
      return;
    }
    g_peak_above_idle_kib = std::max(g_peak_above_idle_kib, status_kib("VmHWM:") - idle);
    g_seconds["ours"].push_back(s);
    state.SetIterationTime(s);
  }
}

void BM_CurlMinisign(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.temp.path() / "curl.tar.gz";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto fetched = corvane_core::process::run(
        {"/usr/bin/curl", "-sS", "--fail", "--cacert", f.server.ca_file().string(), "-H",
         "Accept: application/octet-stream", "-o", out.string(), f.release.url},
        {.stdin_data = "", .env = {}, .timeout = std::chrono::seconds(120)});
    auto checked = corvane_core::process::run(
        {"/usr/bin/minisign", "-V", "-q", "-p", (f.temp.path() / "key.pub").string(), "-m", out.string(), "-x",
         (f.temp.path() / "package.minisig").string()},
        {.stdin_data = "", .env = {}, .timeout = std::chrono::seconds(120)});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!fetched || fetched->exit_code != 0 || !checked || checked->exit_code != 0) {
      state.SkipWithError("curl or minisign failed");
      return;
    }
    fs::remove(out);
    g_seconds["curl+minisign"].push_back(s);
    state.SetIterationTime(s);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  corvane_host_runtime::host_runtime::set_host_build({"0.0.103", std::nullopt});
  benchmark::Initialize(&argc, argv);
  (void)fixture();
  // Alternating rounds, so a change in the machine's load hits both.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark(("download/ours/" + std::to_string(round)).c_str(), BM_Ours)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("download/curl+minisign/" + std::to_string(round)).c_str(), BM_CurlMinisign)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = median(g_seconds["ours"]);
  const double peer = median(g_seconds["curl+minisign"]);
  std::printf("peak resident memory of ours above idle: %.1f MiB\n", static_cast<double>(g_peak_above_idle_kib) / 1024.0);
  std::printf("ratio download %.3f\n", peer > 0 ? ours / peer : 0.0);
  return 0;
}
