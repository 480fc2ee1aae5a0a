// The summary of one transport class of a stored device profile, handed to
// the media policy to seed a session, and the nearest-rank percentiles the
// profiles keep. Header-only so the state store can use it without linking
// the policy library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane_media_policy::profile {

struct ClassStats {
  std::int64_t last_ended_unix = 0;  // largest ended_unix among the sessions; 0 for none
  bool has_decoder_ceiling = false;
  std::uint32_t max_pixels = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t p50_bps = 0;
  std::uint32_t p90_bps = 0;
  std::uint32_t max_bps = 0;
  std::uint32_t sessions = 0;
  std::uint32_t windows = 0;
  std::uint32_t stalled_sessions = 0;

  friend bool operator==(const ClassStats&, const ClassStats&) = default;
};

struct Percentiles {
  std::uint32_t p50 = 0;
  std::uint32_t p90 = 0;
  std::uint32_t max = 0;

  friend bool operator==(const Percentiles&, const Percentiles&) = default;
};

// Nearest rank over a sorted copy: rank = ceil(q * n), clamped to [1, n].
// Absent for an empty list.
inline std::optional<Percentiles> percentiles(std::span<const std::uint32_t> samples) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::uint32_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  auto at_rank = [&](double q) {
    double rank = std::ceil(q * n);
    rank = std::clamp(rank, 1.0, n);
    return sorted[static_cast<std::size_t>(rank) - 1];
  };
  return Percentiles{at_rank(0.5), at_rank(0.9), sorted.back()};
}

}  // namespace corvane_media_policy::profile
