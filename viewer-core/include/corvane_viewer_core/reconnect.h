// Reconnect pacing after a session dropped: four tries, 1, 2, 5 and 10 s
// apart, then give up. The viewer session starts a fresh policy when the
// dropped session had been streaming.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane_viewer_core::reconnect {

inline constexpr std::array<std::chrono::milliseconds, 4> RECONNECT_DELAYS = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};
inline constexpr std::uint32_t RECONNECT_TOTAL = RECONNECT_DELAYS.size();

struct ReconnectStep {
  std::chrono::milliseconds delay;  // wait this long before the attempt
  std::uint32_t attempt;            // 1 to 4
  std::uint32_t total;              // 4

  friend bool operator==(const ReconnectStep&, const ReconnectStep&) = default;
};

struct ReconnectPolicy {
  std::uint32_t attempt = 0;  // attempts handed out so far

  // The next step, or none once all four were handed out.
  std::optional<ReconnectStep> next() noexcept {
    if (attempt >= RECONNECT_TOTAL) return std::nullopt;
    const auto delay = RECONNECT_DELAYS[attempt];
    ++attempt;
    return ReconnectStep{delay, attempt, RECONNECT_TOTAL};
  }
};

}  // namespace corvane_viewer_core::reconnect
