// What several benchmarks build the same way: a payload of a given size, a
// finished viewer/host NoiseSession pair, a process's CPU time so far, and
// where a mark shows on a screen read twice.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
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

// A place on a screen: its centre and its size.
struct Spot {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
};

// The box of the pixels of two reads of one `width` x `height` screen at
// which `both(first pixel, second pixel)` holds, and how many pixels hold;
// nothing when the reads are not of that size or no pixel holds.
template <class Both>
std::optional<std::pair<Spot, std::size_t>> box_where(const std::vector<std::uint32_t>& first,
                                                      const std::vector<std::uint32_t>& second, std::uint32_t width,
                                                      std::uint32_t height, Both both) {
  const std::size_t size = std::size_t{width} * height;
  if (first.size() != size || second.size() != size) return std::nullopt;
  std::uint32_t x0 = width, y0 = height, x1 = 0, y1 = 0;
  std::size_t count = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      if (!both(first[i], second[i])) continue;
      ++count;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  if (count == 0) return std::nullopt;
  const std::uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
  return std::pair(Spot{static_cast<std::int32_t>(x0 + w / 2), static_cast<std::int32_t>(y0 + h / 2), w, h}, count);
}

// Whether a pixel (0xRRGGBB) reads as white, or as black.
inline bool looks(std::uint32_t px, bool white) {
  const std::uint32_t r = px >> 16 & 0xFF, g = px >> 8 & 0xFF, b = px & 0xFF;
  return white ? std::min({r, g, b}) >= 160 : std::max({r, g, b}) <= 95;
}

// The latency passes' flips: n times, `idle` first, then at the flip's time
// `paint` turns the picture to the other colour (false: it could not, a
// miss) and the clock runs until `read` (the watched pixel, nothing when it
// cannot be read) shows that colour, into `ms`, or past `miss_after`, a
// miss. Flips are `every` apart, and at least 100 ms after the last was
// seen. `white` is the colour now and follows the flips.
inline void time_flips(int n, std::chrono::milliseconds every, std::chrono::milliseconds miss_after, bool& white,
                       const std::function<bool(bool)>& paint, const std::function<std::optional<std::uint32_t>()>& read,
                       std::vector<double>& ms, int& missed, const std::function<void()>& idle) {
  using Clock = std::chrono::steady_clock;
  auto due = Clock::now() + every;
  for (int i = 0; i < n; ++i) {
    if (idle) idle();
    std::this_thread::sleep_until(due);
    white = !white;
    if (!paint(white)) {
      ++missed;
      continue;
    }
    const auto t0 = Clock::now();
    due = t0 + every;
    for (;;) {
      const auto px = read();
      if (px && looks(*px, white)) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        break;
      }
      if (Clock::now() - t0 > miss_after) {
        ++missed;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    due = std::max(due, Clock::now() + std::chrono::milliseconds(100));
  }
}

}  // namespace bench
