// Scores the ladder's candidates with a utility of picture size, frame rate
// and bits per pixel at a given rate and picks the best, preferring the
// current choice on ties.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "corvane_media_policy/candidates.h"

namespace corvane_media_policy {

// What is being encoded now.
struct Allocation {
  std::uint32_t max_h = 0;  // rung height in lines, 0 = the source's own size
  std::uint32_t fps = 30;
  std::uint8_t rung = 0;    // ladder index 0..3, 0 = source size

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

}  // namespace corvane_media_policy

namespace corvane_media_policy::allocator {

// Why the current allocation was kept, or how a change was limited.
enum class Blocked : std::uint8_t {
  None = 0,
  Margin = 1,
  DwellRung = 2,
  DwellFps = 3,
  Cooldown = 4,
  Actuator = 5,
  NoScaler = 6,
  AxisSequenced = 7,
};

// "None", "Margin", "DwellRung", "DwellFps", "Cooldown", "Actuator", "NoScaler", "AxisSequenced".
std::string_view debug_name(Blocked b) noexcept;

struct Weights {
  double pixel_weight = 3.0;      // applied halved
  double bpp_penalty = 3.0;
  double target_bpp = 0.02;
  double fps_weight = 4.0;        // up to the reference frame rate
  double fps_weight_above = 1.0;  // above the reference frame rate
  double ref_fps = 30.0;
};

// The utility of one candidate and its parts. Not computable (a pixel count,
// frame rate, source pixel count or rate not above 0): score minus infinity,
// everything else 0.
struct Utility {
  double score = 0;
  double bpp = 0;
  double pixel_term = 0;
  double fps_term = 0;
  double penalty_term = 0;  // the amount subtracted for missing the target bits per pixel
};

Utility utility(const Weights& w, double pixels, double fps, double source_pixels, double rate) noexcept;

struct Result {
  double pixels = 0;
  std::uint32_t max_h = 0;
  std::uint32_t fps = 0;
  std::uint8_t rung = 0;
  double score = 0;
  double bpp = 0;
  double pixel_term = 0;
  double fps_term = 0;
  double penalty_term = 0;
  double runner_up = 0;  // best utility among the candidates not chosen

  Allocation allocation() const noexcept { return {max_h, fps, rung}; }
};

// Distance between two (frame rate, rung) choices: rung steps plus steps in
// the frame-rate index (20 -> 1 ... 60 -> 6, any other rate -> 0).
std::uint32_t manhattan(std::uint32_t fps_a, std::uint8_t rung_a, std::uint32_t fps_b, std::uint8_t rung_b) noexcept;

// The best candidate of `ladder` at `rate` for a source of `source_pixels`.
// Utilities within 1e-9 tie; ties go to the candidate closer to `current`,
// then to more pixels, then to the lower frame rate, then to the earlier one.
// Without a positive source size or rate only the closeness rules choose and
// the scores are minus infinity. An empty ladder answers `current` with pixels
// 0 and minus-infinity scores.
Result argmax(std::span<const candidates::Candidate> ladder, const Weights& w, const Allocation& current,
              double source_pixels, double rate) noexcept;

}  // namespace corvane_media_policy::allocator
