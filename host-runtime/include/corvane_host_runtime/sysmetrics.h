// The system sampler: this process's and the machine's CPU use, the load
// average and this process's resident memory, for the host evidence and
// the host-busy detector. Every figure is optional: a reading that fails
// leaves only its figure out.
//
// On Linux: the monotonic reading of the clock it is handed (the wall time
// the CPU figures are taken over), the process CPU-time clock, the first line of /proc/stat
// (user + nice + system against idle), the available parallelism, the load
// average and /proc/self/statm times the page size. There is no thermal
// state to read here, so `thermal` stays absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "corvane_core/clock.h"
#include "corvane_host_runtime/evidence.h"

namespace corvane_host_runtime::sysmetrics {

using evidence::SysSample;

// One set of raw readings; absent where the reading failed.
struct Readings {
  std::uint64_t wall_us = 0;                       // since the clock's epoch
  std::optional<std::uint64_t> process_cpu_us;     // this process's CPU time
  std::optional<std::uint64_t> busy_ticks;         // user + nice + system
  std::optional<std::uint64_t> total_ticks;        // busy + idle
  std::uint32_t cpus = 1;                          // 0 counts as unknown
  std::optional<double> load1;                     // one-minute load average
  std::optional<std::uint64_t> rss_bytes;
  std::optional<int> thermal_state;                // 0..3 where the system has one
};

class SysSampler : public evidence::SystemSampler {
 public:
  // Reads the machine's /proc.
  explicit SysSampler(corvane_core::clock::ClockPtr clock) : clock_(std::move(clock)) {}
  // Reads "stat", "loadavg" and "self/statm" under `proc_root` (tests).
  SysSampler(std::filesystem::path proc_root, corvane_core::clock::ClockPtr clock)
      : clock_(std::move(clock)), proc_root_(std::move(proc_root)) {}

  // Takes one set of readings and turns it into a sample.
  SysSample sample() override;
  // The figures of one set of readings against the previous one; the
  // readings become the previous ones.
  SysSample step(const Readings& now);
  // What the system answers now.
  Readings read() const;

 private:
  corvane_core::clock::ClockPtr clock_;
  std::optional<std::filesystem::path> proc_root_;
  bool prev_cpu_valid_ = false;
  std::uint64_t prev_cpu_us_ = 0;
  bool prev_ticks_valid_ = false;
  std::uint64_t prev_busy_ = 0;
  std::uint64_t prev_total_ = 0;
  std::uint64_t prev_wall_us_ = 0;
};

// The thermal word of a state: "nominal", "fair", "serious", "critical",
// "unknown" for anything else.
std::string_view thermal_word(int state) noexcept;

}  // namespace corvane_host_runtime::sysmetrics
