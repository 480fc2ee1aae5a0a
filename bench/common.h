// What several benchmarks build the same way: a payload of a given size, a
// finished viewer/host NoiseSession pair, and a process's CPU time so far.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corvane_core/crypto.h"

namespace bench {

// n bytes of a fixed pattern.
inline std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13);
  return b;
}

struct SessionPair {
  corvane_core::crypto::NoiseSession viewer;  // initiator
  corvane_core::crypto::NoiseSession host;    // responder
};

// A full XX handshake between the two key pairs, both ends in this process.
inline SessionPair handshake(const corvane_core::crypto::KeyPair& viewer_keys,
                             const corvane_core::crypto::KeyPair& host_keys) {
  namespace crypto = corvane_core::crypto;
  auto init = crypto::NoiseInitiator::create(viewer_keys.private_key).value();
  auto [host, hs] = crypto::NoiseSession::new_responder(host_keys.private_key).value();
  std::vector<std::uint8_t> buf(crypto::HANDSHAKE_BUFFER_LEN);
  (void)hs.read_message(init.write_message().value(), buf).value();
  const std::size_t n2 = hs.write_message({}, buf).value();
  (void)init.read_message(std::span(buf).first(n2)).value();
  (void)hs.read_message(init.write_message().value(), buf).value();
  auto viewer = init.into_transport().value();
  (void)host.complete_handshake(std::move(hs)).value();
  return SessionPair{std::move(viewer), std::move(host)};
}

// User + system CPU seconds a process used so far, its threads included
// (those that ended too): fields 14 and 15 of /proc/<pid>/stat. 0 when the
// process is gone.
inline double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
