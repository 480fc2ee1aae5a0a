/*
 * Builds the ladder of picture sizes and frame rates that the allocator chooses from. enumerate
 * first picks the usable rungs, then pairs them with FRAME_RATES, and last drops the pairs above
 * the pixel-rate cap. If the cap rejects them all, the cheapest pair stays, so a cap alone cannot
 * empty the ladder.
 */
#include "corvane_media_policy/candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane_media_policy/scale.h"

namespace corvane_media_policy::candidates {
namespace {

struct Rung {
  std::uint8_t index;
  scale::Extent extent;
  std::uint64_t pixels;
};

// width x height x fps, the largest value when the product overflows.
std::uint64_t pixel_rate(const scale::Extent& e, std::uint32_t fps) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(e.width) * e.height, static_cast<std::uint64_t>(fps), &out))
    return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

std::vector<Candidate> enumerate(std::uint32_t width, std::uint32_t height, const LadderContext& ctx) {
  std::vector<Candidate> out;
  const std::uint64_t source_pixels = static_cast<std::uint64_t>(width) * height;
  if (source_pixels == 0) return out;

  // Without a working scaler only the source size can be produced, so only rung 0 is offered.
  const std::size_t rungs_considered =
      (ctx.scaler_available && !ctx.act_failed) ? 1 + std::min<std::size_t>(ctx.max_rung, 3) : 1;

  std::vector<Rung> taken;
  taken.push_back({0, {width, height}, source_pixels});
  for (std::size_t r = 1; r < rungs_considered; ++r) {
    const std::uint32_t max_h = scale::RUNG_HEIGHTS[r];
    const std::uint64_t q = scale::rung_pixels(width, height, max_h);
    const double p = static_cast<double>(taken.back().pixels);
    if (q == 0) continue;
    // Compares with the last rung kept, not the last one tried, and needs a pixel ratio of about
    // 1.32: 2,073,600 over 921,600 is 2.25 and gives 1.75, while a ratio of 1.2 gives 0.39 and is
    // skipped. The 0.6 equals RUNG_MARGIN in policy.cpp.
    if (1.5 * std::log2(p / static_cast<double>(q)) >= 0.6) {
      taken.push_back({static_cast<std::uint8_t>(r), scale::rung_extent(width, height, max_h), q});
    }
  }

  out.reserve(taken.size() * FRAME_RATES.size());
  std::vector<std::uint64_t> rates;  // pixel rate per candidate, for the cap below
  rates.reserve(taken.size() * FRAME_RATES.size());
  for (const Rung& rung : taken) {
    for (std::uint32_t fps : FRAME_RATES) {
      out.push_back({static_cast<double>(rung.pixels), scale::RUNG_HEIGHTS[rung.index], fps, rung.index});
      rates.push_back(pixel_rate(rung.extent, fps));
    }
  }

  if (ctx.pixel_rate_cap) {
    const std::uint64_t cap = *ctx.pixel_rate_cap;
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The cap is inclusive: 62,208,000 admits 1920x1080 at 30 and rejects it at 40.
      if (rates[i] <= cap) kept.push_back(out[i]);
    }
    if (kept.empty()) {
      const Candidate* cheapest = &out.front();
      for (const Candidate& c : out) {
        if (c.pixels < cheapest->pixels || (c.pixels == cheapest->pixels && c.fps < cheapest->fps)) cheapest = &c;
      }
      kept.push_back(*cheapest);
    }
    out = std::move(kept);
  }
  return out;
}

}  // namespace corvane_media_policy::candidates
