// The ladder of (resolution rung, frame rate) candidates the allocator
// chooses from for one source size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane_media_policy::candidates {

// Frame rates in ladder order.
inline constexpr std::array<std::uint32_t, 7> FRAME_RATES = {15, 20, 24, 30, 40, 48, 60};
// 4 rungs x 7 frame rates.
inline constexpr std::size_t MAX_CANDIDATES = 28;

struct Candidate {
  double pixels = 0;        // pixels per frame of the rung for the source
  std::uint32_t max_h = 0;  // rung height, 0 = source size
  std::uint32_t fps = 0;
  std::uint8_t rung = 0;    // index into scale::RUNG_HEIGHTS

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct LadderContext {
  std::optional<std::uint64_t> pixel_rate_cap;  // pixels per second the viewer can take; none = no limit
  std::uint8_t max_rung = 3;
  bool act_failed = false;
  bool scaler_available = true;
};

// Rung 0 always, then each further rung (up to `max_rung`, only with a working
// scaler) that shrinks the last rung taken by at least 2^0.4 in pixels; seven
// frame rates per rung. A pixel-rate cap keeps only the candidates within it,
// or the single cheapest one when none fits. Empty for a zero source size.
std::vector<Candidate> enumerate(std::uint32_t width, std::uint32_t height, const LadderContext& ctx);

}  // namespace corvane_media_policy::candidates
