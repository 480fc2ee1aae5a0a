// The resident memory of a running process, as the kernel counts it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace corvane_testkit {

// VmRSS of process `pid` in KiB; 0 when it cannot be read.
inline std::uint64_t resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace corvane_testkit
