/*
 * Decides, once per report window, which bit rate, picture height and frame rate a video stream
 * should use. Policy::step feeds the window's measurements to the rate estimator, derives a
 * spending rate, ranks the candidate ladder with the allocator, and then lets margins, dwell
 * counts and a cooldown decide whether to move. Allocation, streaks, cooldown and last spend carry
 * over between windows, so step must run in order and once per window. from_profile seeds a policy
 * from earlier sessions, and reclassify moves a running one to another transport class.
 */
#include "corvane_media_policy/policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "corvane_media_policy/candidates.h"
#include "corvane_media_policy/scale.h"

namespace corvane_media_policy {
namespace {

using allocator::Blocked;
using transport::TransportClass;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr double MIN_ESTIMATE = 100'000;
constexpr double RELAY_SEED_MAX = 3'000'000;
constexpr std::int64_t PROFILE_MAX_AGE_S = 2'592'000;  // 30 days
constexpr std::uint32_t PROFILE_MIN_WINDOWS = 120;
constexpr std::uint32_t PROFILE_MIN_SESSIONS = 2;
constexpr double STALL_GAP_MS = 500;
constexpr double STALL_FPS = 5;
constexpr std::uint32_t STALL_HOLD_WINDOWS = 8;
constexpr std::uint32_t MISMATCH_LATCH_WINDOWS = 5;
constexpr std::uint32_t DWELL_MORE_PIXELS = 8;
// Shrinking the picture needs half the wait of enlarging it, so relief comes sooner than quality.
constexpr std::uint32_t DWELL_FEWER_PIXELS = 4;
constexpr std::uint32_t DWELL_FPS = 2;
constexpr double RUNG_MARGIN = 0.6;
constexpr double FPS_MARGIN = 0.03;

std::uint32_t inc(std::uint32_t v) noexcept { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::uint32_t dec(std::uint32_t v) noexcept { return v == 0 ? 0 : v - 1; }

double required_margin(const Allocation& from, const Allocation& to) noexcept {
  // The margins add up: changing both rung and frame rate needs 0.63.
  return (from.rung != to.rung ? RUNG_MARGIN : 0.0) + (from.fps != to.fps ? FPS_MARGIN : 0.0);
}

std::uint32_t gop_frames_for(std::uint32_t fps, double gop_seconds) noexcept {
  // Two seconds at 30 fps give 60 frames. The result is at least 1, even for a tiny product.
  return std::max<std::uint32_t>(1, round_rate(static_cast<double>(fps) * gop_seconds));
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a negative number can only overflow upwards, and subtracting a positive one only
    // downwards.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::uint32_t round_rate(double bps) noexcept {
  if (std::isnan(bps) || bps <= 0) return 0;
  const double r = std::round(bps);
  // Converting a double beyond the 32-bit range is undefined, so large values stop at the maximum
  // first.
  if (r >= 4'294'967'295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

ClassTable class_table(TransportClass c) noexcept {
  switch (c) {
    case TransportClass::Lan:
      // The values are positional, so their order must follow the fields of ClassTable.
      return {500'000, 8'000'000, 2'000'000, 60, 3, 100'000'000, 1.25, 1.1, 1.2, 10, 3, false};
    case TransportClass::DirectWan:
      return {600'000, 16'000'000, 2'000'000, 60, 2, 100'000'000, 1.25, 1.1, 1.05, 10, 3, false};
    case TransportClass::WifiRelay:
      return {600'000, 16'000'000, 2'000'000, 60, 2, 100'000'000, 1.25, 1.1, 1.05, 10, 3, false};
    case TransportClass::CellularRelay:
      return {600'000, 3'000'000, 2'000'000, 80, 2, 100'000'000, 1.1, 1.05, 1.05, 12, 3, true};
  }
  return class_table(TransportClass::Lan);
}

allocator::Weights class_weights(TransportClass c) noexcept {
  allocator::Weights w;
  // With these weights a halving of pixels costs 1.5 and a drop from 30 to 15 fps costs 4. Going
  // from 30 to 60 fps gains 1 on Lan but only 0.15 elsewhere, so high frame rates there give way
  // to bits per pixel sooner.
  w.pixel_weight = 3.0;
  w.bpp_penalty = 3.0;
  w.target_bpp = c == TransportClass::Lan ? 0.02 : 0.033;
  w.fps_weight = 4.0;
  w.fps_weight_above = c == TransportClass::Lan ? 1.0 : 0.15;
  w.ref_fps = 30.0;
  return w;
}

rate::RateConfig rate_config(TransportClass c) noexcept {
  const ClassTable t = class_table(c);
  rate::RateConfig cfg;
  cfg.floor = t.floor_bps;
  cfg.ceiling = t.ceiling_bps;
  cfg.cap = t.cap_bps;
  cfg.peak_growth = t.peak_growth;
  cfg.ceiling_growth = t.ceiling_growth;
  cfg.boost_growth = t.boost_growth;
  cfg.relay = transport::is_relay(c);
  cfg.cellular = t.cellular;
  return cfg;
}

Policy::Policy(TransportClass c) noexcept
    : class_(c), table_(class_table(c)), weights_(class_weights(c)), estimator_(rate::RateEstimator::fresh(rate_config(c))) {
  // The class's start rate replaces the fresh estimator's own value.
  estimator_.r_hat = table_.start_bps;
}

Policy Policy::from_profile(TransportClass c, const std::optional<profile::ClassStats>& stats,
                            std::int64_t now_unix) noexcept {
  Policy p(c);
  // History counts only with enough windows and sessions, a median above zero and an end at most
  // 30 days ago. Otherwise the plain class defaults are returned.
  if (!stats || stats->windows < PROFILE_MIN_WINDOWS || stats->sessions < PROFILE_MIN_SESSIONS ||
      stats->p50_bps == 0 || saturating_sub(now_unix, stats->last_ended_unix) > PROFILE_MAX_AGE_S) {
    return p;
  }
  const ClassTable& t = p.table_;
  double start = std::clamp(static_cast<double>(stats->p50_bps), t.floor_bps, t.ceiling_bps);
  // Relays start carefully: a past median of 12,000,000 still begins at 3,000,000 or less. The
  // class ceiling is applied last and so wins over the lower bound.
  if (transport::is_relay(c)) start = std::min(start, RELAY_SEED_MAX);
  start = std::max(start, MIN_ESTIMATE);
  start = std::min(start, t.ceiling_bps);

  // Set here because the first step compares its bitrate with this value and gives it to the
  // estimator as the target.
  p.r_spend_ = p.spend_for(start);

  std::uint32_t fps = 30;
  Allocation alloc;  // source size
  if (stats->has_decoder_ceiling) {
    const std::uint32_t max_fps = stats->max_fps;
    // Picks the highest of these rates that the decoder can follow: a limit of 60 gives 30, 29
    // gives 24 and 10 gives 15.
    fps = max_fps > 29 ? 30 : max_fps > 23 ? 24 : max_fps > 19 ? 20 : 15;
    // The pixel limits equal 1920x1080 and 1280x720. Below them the stream starts on rung 2 or 3
    // and does not first have to wait out the dwell at source size.
    if (stats->max_pixels >= 2'073'600) {
      alloc = {0, fps, 0};
    } else if (stats->max_pixels >= 921'600) {
      alloc = {scale::RUNG_HEIGHTS[2], fps, 2};
    } else {
      alloc = {scale::RUNG_HEIGHTS[3], fps, 3};
    }
  }
  alloc.fps = fps;
  p.allocation_ = alloc;
  p.estimator_ = rate::RateEstimator::seeded(rate_config(c), start);
  return p;
}

double Policy::spend_for(double estimate) const noexcept {
  // Leaves 5 percent unspent: an estimate of 2,000,000 gives 1,900,000. The floor can lift the
  // result above the estimate, which is why callers take the minimum again for alloc_rate.
  return std::fmin(std::fmax(table_.cap_bps, table_.ceiling_bps), std::fmax(table_.floor_bps, 0.95 * estimate));
}

// Describes the state before any window has been measured. No picture size is known yet, so the
// scores are minus infinity, and no change is flagged.
Decision Policy::seed_allocation() const noexcept {
  Decision d;
  const double r_hat = estimator_.r_hat;
  d.bitrate = round_rate(r_spend_);
  d.fps = allocation_.fps;
  d.max_h = allocation_.max_h;
  d.gop_frames = gop_frames_for(allocation_.fps, table_.gop_seconds);
  d.r_hat = r_hat;
  d.r_spend = r_spend_;
  d.alloc_rate = std::fmin(spend_for(r_hat), r_hat);
  d.bpp = 0;
  d.score = NEG_INF;
  d.runner_up = NEG_INF;
  d.margin_needed = 0;
  d.local_q_ms = 0;
  d.producer_q_ms = 0;
  d.changed = 0;
  d.blocked_by = Blocked::None;
  d.act_failed = false;
  return d;
}

// Returns to source size but keeps the frame rate, which does not depend on scaling. Clearing the
// cooldown leaves no wait from a rung that is no longer in use.
void Policy::reset_to_source() noexcept {
  allocation_.max_h = 0;
  allocation_.rung = 0;
  rung_streak_ = 0;
  fps_streak_ = 0;
  rung_cd_ = 0;
}

// Takes over a choice at once, without margin or dwell. A new rung still starts the cooldown, and
// otherwise the cooldown counts down here, because step skips its own countdown after an adoption.
void Policy::adopt(const Allocation& best) noexcept {
  if (best.rung != allocation_.rung) {
    rung_cd_ = table_.rung_cooldown_windows;
    rung_streak_ = 0;
    fps_streak_ = 0;
  } else {
    rung_cd_ = dec(rung_cd_);
  }
  allocation_ = best;
}

Decision Policy::step(const WindowStats& s) noexcept {
  // Saved before step 1, which may already reset the size, so that the change flags at the end
  // cover this too.
  const Allocation previous = allocation_;
  const std::uint32_t previous_bitrate = round_rate(r_spend_);
  const bool size_known = s.width > 0 && s.height > 0;

  // 1. Does the encoder produce the size we command?
  if (act_failed_) {
    // Once latched, the failure is not cleared by step, and the stream stays at source size.
    if (allocation_.rung != 0) reset_to_source();
  } else {
    const std::uint64_t commanded = size_known ? scale::rung_pixels(s.width, s.height, allocation_.max_h) : 0;
    if (commanded > 0 && s.enc && s.enc->width > 0 && s.enc->height > 0) {
      const double produced = static_cast<double>(s.enc->width) * static_cast<double>(s.enc->height);
      const double want = static_cast<double>(commanded);
      // Up to 10 percent off is accepted, for example 92,160 pixels on a command of 921,600.
      // Windows without a usable size neither raise nor reset the count.
      if (std::fabs(produced - want) > 0.1 * want) {
        mismatch_windows_ = inc(mismatch_windows_);
        if (mismatch_windows_ >= MISMATCH_LATCH_WINDOWS) {
          act_failed_ = true;
          reset_to_source();
        }
      } else {
        mismatch_windows_ = 0;
      }
    }
  }

  // 2. Queue limit.
  const double queue_limit = allocation_.fps > 0
                                 ? std::max(table_.queue_limit_ms, 2500.0 / static_cast<double>(allocation_.fps))
                                 : table_.queue_limit_ms;

  // 3. Stall.
  const bool stall = (s.max_gap_ms && *s.max_gap_ms >= STALL_GAP_MS) || (s.received_fps && *s.received_fps < STALL_FPS);
  // The count before this window is what the hold below tests, so a stall holds the estimate for
  // its first eight windows.
  const std::uint32_t previous_stalls = stall_windows_;
  stall_windows_ = stall ? inc(stall_windows_) : 0;

  // 4. Estimator input.
  rate::WindowInput in;
  // Two cases say little about the network: a queue at the producer, and a fresh stall without any
  // sign of delay. The estimate is held for them, but a stall that lasts or comes with delay
  // counts as real.
  const bool hold = s.producer_q_ms > queue_limit ||
                    (stall && previous_stalls < STALL_HOLD_WINDOWS && !s.delay_behind && !s.delay_rising);
  if (hold) {
    in.delivered = estimator_.r_hat;
    in.offered = 0;
    in.hold = true;
  } else if (host_load_ != HostLoad::Normal) {
    // Under host load, low delivery may come from the machine and not the path, so the offered
    // rate stands in for it and the delay signs are left out.
    in.delivered = s.offered;
    in.offered = s.offered;
  } else {
    in.delivered = s.delivered;
    in.offered = s.offered;
    in.delay_behind = s.delay_behind;
    in.delay_rising = s.delay_rising;
  }
  // Still the spend of the previous step, which was in force while this window was measured.
  in.target = r_spend_;
  in.seconds = s.report_interval_s;
  in.congestion_signal = s.congestion_signal;
  in.local_queue_high = s.local_q_ms > queue_limit;
  // Host load applies to one window and has to be reported again for the next.
  host_load_ = HostLoad::Normal;

  // 5. Effective cap: no more than a quarter bit per pixel at 60 fps above the ceiling.
  double cap = std::fmax(table_.ceiling_bps, table_.cap_bps);
  if (size_known) {
    // For 1920x1080 this is 31,104,000 bps and for 1280x720 it is 13,824,000. A small picture thus
    // keeps the estimate from climbing to rates it could not use.
    const double size_term = static_cast<double>(s.width) * static_cast<double>(s.height) * 60.0 * 0.25;
    cap = std::fmax(table_.ceiling_bps, std::fmin(table_.cap_bps, size_term));
  }
  if (cap > 0 && std::isfinite(cap)) estimator_.config.cap = cap;

  // 6. Estimate.
  verdict_ = estimator_.note_window(in);
  const double r_hat = estimator_.r_hat;

  // 7. Spend.
  const double r_spend = spend_for(r_hat);
  // The picture is chosen for what the path is believed to carry, even when the floor makes the
  // spend higher.
  const double alloc_rate = std::fmin(r_spend, r_hat);

  // 8. A new pixel-rate cap restarts the dwell counts.
  if (s.pixel_rate_cap != last_pixel_rate_cap_) {
    // The streaks were earned against a different ladder and say nothing about the new one.
    rung_streak_ = 0;
    fps_streak_ = 0;
    last_pixel_rate_cap_ = s.pixel_rate_cap;
  }

  // 9. Ladder and the best candidate.
  std::uint32_t lw = 0, lh = 0;
  if (size_known) {
    lw = s.width;
    lh = s.height;
  } else if (s.enc && s.enc->width > 0 && s.enc->height > 0) {
    // The encoder's size stands in for an unknown source. If both are unknown the ladder is empty,
    // argmax returns the current choice, and nothing moves.
    lw = s.enc->width;
    lh = s.enc->height;
  }
  const double ladder_pixels = static_cast<double>(lw) * static_cast<double>(lh);
  candidates::LadderContext ctx{s.pixel_rate_cap, table_.max_rung, act_failed_, s.scaler_available};
  const std::vector<candidates::Candidate> ladder = candidates::enumerate(lw, lh, ctx);
  const allocator::Result best = allocator::argmax(ladder, weights_, allocation_, ladder_pixels, alloc_rate);
  const Allocation best_alloc = best.allocation();
  const Allocation current = allocation_;

  // 10. Streaks.
  rung_streak_ = best_alloc.rung == current.rung ? 0 : inc(rung_streak_);
  fps_streak_ = best_alloc.fps == current.fps ? 0 : inc(fps_streak_);

  // 11. Margin over the current choice.
  auto pixels_of = [&](const Allocation& a) {
    return static_cast<double>(scale::rung_pixels(lw, lh, a.max_h));
  };
  // The current choice is scored again at this window's rate, so both sides of the margin rest on
  // the same conditions.
  const double current_score =
      allocator::utility(weights_, pixels_of(current), current.fps, ladder_pixels, alloc_rate).score;
  // If both scores are minus infinity this is NaN, and the negated test in step 14 then treats it
  // as too small.
  const double margin = best.score - current_score;
  const bool in_ladder = std::any_of(ladder.begin(), ladder.end(), [&](const candidates::Candidate& c) {
    return c.rung == current.rung && c.fps == current.fps;
  });

  Blocked blocked = Blocked::None;
  bool adopted = false;
  if (!ladder.empty() && !in_ladder) {
    // 12. The current choice is no longer offered: move at once.
    adopt(best_alloc);
    adopted = true;
  } else if (in_ladder && current.rung == 0 && !act_failed_ && s.scaler_available) {
    // 13. A source so large that even the ceiling rate wants it scaled.
    const double ref_rate = std::fmin(spend_for(table_.ceiling_bps), table_.ceiling_bps);
    // A fixed reference at source size and 30 fps keeps ties in this check independent of the
    // current frame rate.
    const Allocation reference{0, 30, 0};
    const allocator::Result at_ceiling = allocator::argmax(ladder, weights_, reference, ladder_pixels, ref_rate);
    if (at_ceiling.rung != 0) {
      // Moves to the best choice for the present rate; at_ceiling only decides whether waiting may
      // be skipped.
      adopt(best_alloc);
      adopted = true;
    }
  }

  if (!adopted) {
    // 14. Switching rules.
    const double required = required_margin(current, best_alloc);
    bool rung_changed = false;
    if (best_alloc.rung == current.rung && best_alloc.fps == current.fps) {
      blocked = Blocked::None;
    } else if (!(margin >= required)) {
      blocked = Blocked::Margin;
    } else if (best_alloc.rung == current.rung) {
      if (fps_streak_ >= DWELL_FPS) {
        allocation_.fps = best_alloc.fps;
      } else {
        blocked = Blocked::DwellFps;
      }
    } else {
      // A lower rung number means a larger picture.
      const bool more_pixels = best_alloc.rung < current.rung;
      const std::uint32_t dwell = more_pixels ? DWELL_MORE_PIXELS : DWELL_FEWER_PIXELS;
      const bool allowed = rung_cd_ == 0 && rung_streak_ >= dwell;
      const Blocked reason = rung_cd_ > 0 ? Blocked::Cooldown : Blocked::DwellRung;
      auto change_rung = [&] {
        allocation_.rung = best_alloc.rung;
        allocation_.max_h = best_alloc.max_h;
        rung_changed = true;
      };
      if (best_alloc.fps == current.fps) {
        if (allowed) change_rung();
        else blocked = reason;
      } else if (more_pixels) {
        if (fps_streak_ >= DWELL_FPS) {
          // When both axes should move, only one does per window. On the way to more pixels the
          // frame rate goes first, while on the way to fewer the rung goes first, as that frees
          // the most bits.
          allocation_.fps = best_alloc.fps;
          blocked = Blocked::AxisSequenced;
        } else if (allowed) {
          change_rung();
          blocked = Blocked::AxisSequenced;
        } else {
          blocked = Blocked::DwellFps;
        }
      } else {
        if (allowed) {
          change_rung();
          blocked = Blocked::AxisSequenced;
        } else {
          blocked = reason;
        }
      }
    }
    if (rung_changed) {
      // The frame-rate streak restarts too, so after a rung change the second axis waits its full
      // dwell again. A cooldown of 3 blocks rung changes in the next three windows.
      rung_cd_ = table_.rung_cooldown_windows;
      rung_streak_ = 0;
      fps_streak_ = 0;
    } else {
      rung_cd_ = dec(rung_cd_);
    }
  }

  // 15. Would a working scaler have chosen a smaller rung?
  if (act_failed_ || !s.scaler_available) {
    // Leaves out the pixel-rate cap as well, so a smaller rung here reflects the bit rate alone.
    // The result only changes the reported reason, not the allocation.
    candidates::LadderContext open{std::nullopt, table_.max_rung, false, true};
    const std::vector<candidates::Candidate> unrestricted = candidates::enumerate(lw, lh, open);
    const allocator::Result would =
        allocator::argmax(unrestricted, weights_, allocation_, ladder_pixels, alloc_rate);
    if (would.rung != 0) blocked = act_failed_ ? Blocked::Actuator : Blocked::NoScaler;
  }

  // 16. The decision.
  Decision d;
  d.bitrate = round_rate(r_spend);
  d.fps = allocation_.fps;
  d.max_h = allocation_.max_h;
  d.gop_frames = gop_frames_for(allocation_.fps, table_.gop_seconds);
  if (allocation_.max_h != previous.max_h) d.changed |= CHANGED_MAX_H;
  if (allocation_.fps != previous.fps) d.changed |= CHANGED_FPS;
  // Compares rounded values, so a change of less than one bit per second is not reported.
  if (d.bitrate != previous_bitrate) d.changed |= CHANGED_BITRATE;
  // Scores the allocation after any switch, while runner_up and margin_needed still describe the
  // comparison made before it.
  const allocator::Utility chosen =
      allocator::utility(weights_, pixels_of(allocation_), allocation_.fps, ladder_pixels, alloc_rate);
  d.score = chosen.score;
  d.bpp = chosen.bpp;
  d.runner_up = best.runner_up;
  d.r_hat = r_hat;
  d.r_spend = r_spend;
  d.alloc_rate = alloc_rate;
  d.margin_needed = required_margin(current, best_alloc);
  d.local_q_ms = s.local_q_ms;
  d.producer_q_ms = s.producer_q_ms;
  d.blocked_by = blocked;
  d.act_failed = act_failed_;
  // Stored last, because the estimator input above needs the old value.
  r_spend_ = r_spend;
  return d;
}

void Policy::reclassify(TransportClass c) noexcept {
  // Read before the table is replaced, to detect a lower ceiling further down.
  const double old_ceiling = table_.ceiling_bps;
  class_ = c;
  table_ = class_table(c);
  weights_ = class_weights(c);

  rate::RateEstimator& e = estimator_;
  e.config = rate_config(c);
  // Evidence collected on the old path does not apply to the new one. Only the estimate survives,
  // limited to the new ceiling.
  e.verified = 0;
  e.backoff_delivered = 0;
  e.clean_windows = 0;
  e.clear_ring();
  e.clear_probe();
  e.r_hat = std::clamp(e.r_hat, MIN_ESTIMATE, table_.ceiling_bps);

  if (old_ceiling > table_.ceiling_bps) {
    rung_cd_ = table_.rung_cooldown_windows;
    // A lower ceiling takes effect on the spend at once, without waiting for the next window, and
    // the cooldown keeps the rung still while the new path is measured. A higher ceiling leaves
    // the spend for step to raise.
    r_spend_ = std::fmin(r_spend_, spend_for(e.r_hat));
  }
  rung_streak_ = 0;
  fps_streak_ = 0;
}

}  // namespace corvane_media_policy
