/*
 * Samples processor use, load and memory of this process and its machine. One step reads raw
 * counters from the system clocks and the proc files, and a second turns them into rates by
 * comparing them with the counters kept from the previous sample. The first sample therefore has
 * no processor percentages, only the values that need no history. A reading that fails leaves its
 * own field empty and does not spoil the others. The kept counters are unguarded, so one sampler
 * belongs to one thread at a time.
 */
#include "corvane_host_runtime/sysmetrics.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "corvane_media_policy/policy.h"

namespace corvane_host_runtime::sysmetrics {

namespace {

namespace fs = std::filesystem;
using corvane_media_policy::round_rate;

std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened and an empty one look the same to callers.
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// "cpu  user nice system idle ...": busy = user + nice + system, total =
// busy + idle; nothing with fewer than four counters.
std::optional<std::pair<std::uint64_t, std::uint64_t>> machine_ticks(const fs::path& stat) {
  const auto line = first_line(stat);
  // The trailing space matters: it accepts the total line and rejects per-core lines such as
  // "cpu0".
  if (!line || line->rfind("cpu ", 0) != 0) return std::nullopt;
  std::istringstream fields(line->substr(4));
  std::uint64_t counters[4];
  for (auto& c : counters) {
    if (!(fields >> c)) return std::nullopt;
  }
  const std::uint64_t busy = counters[0] + counters[1] + counters[2];
  return std::pair{busy, busy + counters[3]};
}

std::optional<double> load_from(const fs::path& loadavg) {
  const auto line = first_line(loadavg);
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  double load = 0;
  if (!(fields >> load)) return std::nullopt;
  return load;
}

std::optional<std::uint64_t> rss_from(const fs::path& statm) {
  const auto line = first_line(statm);
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(fields >> size >> resident)) return std::nullopt;
  // The second statm field counts pages, so it needs the page size; sysconf reports failure as -1,
  // which must not reach the unsigned cast.
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

}  // namespace

std::string_view thermal_word(int state) noexcept {
  switch (state) {
    case 0: return "nominal";
    case 1: return "fair";
    case 2: return "serious";
    case 3: return "critical";
    default: return "unknown";
  }
}

Readings SysSampler::read() const {
  Readings r;
  r.wall_us = clock_->monotonic_us();
  timespec cpu{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0 && cpu.tv_sec >= 0 && cpu.tv_nsec >= 0) {
    r.process_cpu_us = static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(cpu.tv_nsec) / 1000u;
  }
  const fs::path root = proc_root_.value_or("/proc");
  if (auto ticks = machine_ticks(root / "stat")) {
    r.busy_ticks = ticks->first;
    r.total_ticks = ticks->second;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  // The standard allows 0 for "unknown"; 1 keeps the later division valid.
  r.cpus = hw == 0 ? 1 : hw;
  // With a substituted proc root the load comes from its file; otherwise the C library is asked.
  if (proc_root_) {
    r.load1 = load_from(root / "loadavg");
  } else {
    double loads[1];
    if (::getloadavg(loads, 1) == 1) r.load1 = loads[0];
  }
  r.rss_bytes = rss_from(root / "self" / "statm");
  return r;
}

SysSample SysSampler::sample() { return step(read()); }

SysSample SysSampler::step(const Readings& now) {
  SysSample s;
  // Wall time must have advanced, or the division would be by zero. A counter that went backwards
  // gives no value, since the unsigned difference would wrap.
  if (prev_cpu_valid_ && now.cpus != 0 && prev_wall_us_ < now.wall_us && now.process_cpu_us &&
      *now.process_cpu_us >= prev_cpu_us_) {
    const double cpu = static_cast<double>(*now.process_cpu_us - prev_cpu_us_);
    const double wall = static_cast<double>(now.wall_us - prev_wall_us_);
    // Tenths of a percent of the whole machine: 500,000 µs of CPU over 1,000,000 µs on 4 CPUs
    // gives 125, that is 12.5%.
    s.cpu_proc_pct10 = round_rate(cpu * 1000.0 / (static_cast<double>(now.cpus) * wall));
  }
  if (prev_ticks_valid_ && now.busy_ticks && now.total_ticks && *now.total_ticks > prev_total_ &&
      *now.busy_ticks >= prev_busy_) {
    const double busy = static_cast<double>(*now.busy_ticks - prev_busy_);
    const double total = static_cast<double>(*now.total_ticks - prev_total_);
    s.cpu_sys_pct10 = round_rate(busy * 1000.0 / total);
  }
  // Stored even when a reading is missing; the cleared flag makes the next step only set a new
  // baseline.
  prev_cpu_valid_ = now.process_cpu_us.has_value();
  prev_cpu_us_ = now.process_cpu_us.value_or(0);
  prev_ticks_valid_ = now.busy_ticks.has_value() && now.total_ticks.has_value();
  prev_busy_ = now.busy_ticks.value_or(0);
  prev_total_ = now.total_ticks.value_or(0);
  prev_wall_us_ = now.wall_us;
  if (now.load1 && std::isfinite(*now.load1)) s.load1_x100 = round_rate(*now.load1 * 100.0);
  if (now.rss_bytes) {
    // Adding half a MiB rounds to the nearest: 1.5 MiB becomes 2.
    const std::uint64_t mb = (*now.rss_bytes + 524288u) / 1048576u;
    s.rss_mb = mb > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(mb);
  }
  if (now.thermal_state) s.thermal = std::string(thermal_word(*now.thermal_state));
  return s;
}

}  // namespace corvane_host_runtime::sysmetrics
