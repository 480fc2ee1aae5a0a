/*
 * Scores picture sizes and frame rates against an available bit rate and picks the best entry of a
 * ladder. When source size and rate are usable, argmax compares candidates by their utility score
 * and settles near-equal scores by closeness to the current allocation. Nothing here keeps state:
 * the caller passes in the current allocation and applies its own switching rules to the Result.
 */
#include "corvane_media_policy/allocator.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane_media_policy::allocator {
namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// Scores this close count as equal, so rounding noise cannot decide between two candidates.
constexpr double TIE_EPSILON = 1e-9;

// Gives a rate its place in the frame-rate order, so distance counts steps and not frames: 30 to
// 60 is three steps, as is 24 to 48. Rates outside the list share index 0.
std::uint32_t fps_index(std::uint32_t fps) noexcept {
  switch (fps) {
    case 20: return 1;
    case 24: return 2;
    case 30: return 3;
    case 40: return 4;
    case 48: return 5;
    case 60: return 6;
    default: return 0;
  }
}

std::uint32_t distance_to(const candidates::Candidate& c, const Allocation& current) noexcept {
  return manhattan(c.fps, c.rung, current.fps, current.rung);
}

// Whether `challenger` beats `best` when their utilities tie.
bool wins_tie(const candidates::Candidate& challenger, const candidates::Candidate& best,
              const Allocation& current) noexcept {
  // The closer candidate wins, so a tie does not move the picture further than needed. More pixels
  // decide next, then the lower frame rate.
  const std::uint32_t dc = distance_to(challenger, current);
  const std::uint32_t db = distance_to(best, current);
  if (dc != db) return dc < db;
  if (challenger.pixels != best.pixels) return challenger.pixels > best.pixels;
  return challenger.fps < best.fps;
}

Result result_of(const candidates::Candidate& c, const Utility& u, double runner_up) noexcept {
  return {c.pixels, c.max_h, c.fps, c.rung, u.score, u.bpp, u.pixel_term, u.fps_term, u.penalty_term, runner_up};
}

}  // namespace

std::string_view debug_name(Blocked b) noexcept {
  switch (b) {
    case Blocked::None: return "None";
    case Blocked::Margin: return "Margin";
    case Blocked::DwellRung: return "DwellRung";
    case Blocked::DwellFps: return "DwellFps";
    case Blocked::Cooldown: return "Cooldown";
    case Blocked::Actuator: return "Actuator";
    case Blocked::NoScaler: return "NoScaler";
    case Blocked::AxisSequenced: return "AxisSequenced";
  }
  return "None";
}

Utility utility(const Weights& w, double pixels, double fps, double source_pixels, double rate) noexcept {
  Utility u;
  // The negated tests also catch NaN. Minus infinity makes an unusable input lose to any finite
  // score.
  if (!(pixels > 0) || !(fps > 0) || !(source_pixels > 0) || !(rate > 0)) {
    u.score = NEG_INF;
    return u;
  }
  const double fps_weight = fps <= w.ref_fps ? w.fps_weight : w.fps_weight_above;
  u.bpp = rate / (fps * pixels);
  // Only missing bits count: half of target_bpp gives a shortfall of 1 and a penalty of
  // bpp_penalty, a quarter gives 2 and four times that penalty, and a surplus gives 0.
  const double shortfall = std::fmax(0.0, std::log2(w.target_bpp / u.bpp));
  u.pixel_term = 0.5 * w.pixel_weight * std::log2(pixels / source_pixels);
  u.fps_term = fps_weight * std::log2(fps / w.ref_fps);
  u.penalty_term = w.bpp_penalty * shortfall * shortfall;
  u.score = u.pixel_term + u.fps_term - u.penalty_term;
  return u;
}

std::uint32_t manhattan(std::uint32_t fps_a, std::uint8_t rung_a, std::uint32_t fps_b, std::uint8_t rung_b) noexcept {
  const int dr = std::abs(static_cast<int>(rung_a) - static_cast<int>(rung_b));
  const int df = std::abs(static_cast<int>(fps_index(fps_a)) - static_cast<int>(fps_index(fps_b)));
  return static_cast<std::uint32_t>(dr + df);
}

Result argmax(std::span<const candidates::Candidate> ladder, const Weights& w, const Allocation& current,
              double source_pixels, double rate) noexcept {
  // Repeats the current allocation, so a caller without a ladder sees no change.
  if (ladder.empty()) {
    Result r;
    r.max_h = current.max_h;
    r.fps = current.fps;
    r.rung = current.rung;
    r.score = NEG_INF;
    r.runner_up = NEG_INF;
    return r;
  }

  // Every score would be minus infinity here, so the tie rules alone choose.
  if (!(source_pixels > 0) || !(rate > 0)) {
    const candidates::Candidate* best = &ladder.front();
    for (const auto& c : ladder.subspan(1)) {
      if (wins_tie(c, *best, current)) best = &c;
    }
    Utility none;
    none.score = NEG_INF;
    return result_of(*best, none, NEG_INF);
  }

  const candidates::Candidate* best = &ladder.front();
  Utility best_u = utility(w, best->pixels, best->fps, source_pixels, rate);
  double runner_up = NEG_INF;
  for (const auto& c : ladder.subspan(1)) {
    const Utility u = utility(w, c.pixels, c.fps, source_pixels, rate);
    bool replace = false;
    if (u.score > best_u.score + TIE_EPSILON) {
      replace = true;
    } else if (best_u.score > u.score + TIE_EPSILON) {
      replace = false;
    } else {
      replace = wins_tie(c, *best, current);
    }
    if (replace) {
      // The replaced best may still be the second highest, so it is folded in before best_u is
      // overwritten. With a single candidate runner_up stays minus infinity.
      runner_up = std::fmax(runner_up, best_u.score);
      best = &c;
      best_u = u;
    } else {
      runner_up = std::fmax(runner_up, u.score);
    }
  }
  return result_of(*best, best_u, runner_up);
}

}  // namespace corvane_media_policy::allocator
