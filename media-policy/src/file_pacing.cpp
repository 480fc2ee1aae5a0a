/*
 * Paces a chunked file transfer so that it uses spare bandwidth without building up delay.
 * note_sent and note_ack turn chunk traffic into round-trip samples; late samples cut the rate,
 * and clean, well-used rounds raise it. After a cut the pacer stays in a verifying state until the
 * delay falls, further cuts are made, or the higher delay is accepted as the new baseline. grant
 * and window_chunks turn the resulting rate into chunks to send and chunks in flight, note_video
 * gives way to video, and PacerLog reports the state.
 */
#include "corvane_media_policy/file_pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane_media_policy::file_pacing {
namespace {

constexpr double BACKOFF_FACTOR = 0.8;
constexpr double MIN_GROWTH_BPS = 50'000;
constexpr std::uint32_t UNPACED_GRANT = 4;
constexpr std::uint64_t LOG_INTERVAL_MS = 1000;

// Stops at the maximum instead of wrapping, because PacerLog detects events by a counter being
// larger than before.
std::uint32_t inc(std::uint32_t v) noexcept { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::uint32_t add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(s);
}
// Whole milliseconds from `then` to `now`; 0 when `now` is earlier.
std::uint64_t elapsed(Instant now, Instant then) noexcept {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}
std::uint64_t minus(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

// --- RttTracker ---------------------------------------------------------------

std::optional<std::uint64_t> RttTracker::rtt_min_ms() const noexcept {
  // note_ack keeps the filter ascending from front to back, so the front is the minimum.
  if (min_filter.empty()) return std::nullopt;
  return min_filter.front().rtt_ms;
}

std::uint64_t RttTracker::slack_ms() const noexcept {
  // Three times the smoothed variation, held between 30 and 100 ms: an rttvar of 20 gives 60. NaN
  // is turned into 0 first and so ends at 30.
  const double s = std::round(3.0 * rttvar);
  return static_cast<std::uint64_t>(std::clamp(std::isnan(s) ? 0.0 : s, 30.0, 100.0));
}

std::uint64_t RttTracker::round_length_ms() const noexcept {
  // The 50 ms lower bound keeps rounds from becoming too short to measure on very fast paths.
  return std::max<std::uint64_t>(rtt_min_ms().value_or(0), 50);
}

void RttTracker::rebase(std::uint64_t delay_ms, Instant now) {
  // Dropping the old minima is what makes the new baseline hold; a remaining lower entry would
  // make the next samples late again.
  min_filter.clear();
  min_filter.push_back({now, delay_ms});
  late_samples = 0;
}

// --- FilePacer ----------------------------------------------------------------

void FilePacer::open_round(Instant now) noexcept {
  round_open = true;
  round_start = now;
  round_acked = 0;
  round_samples = 0;
}

void FilePacer::cut_rate() noexcept {
  // A rate of 1,000,000 becomes 800,000, but a cut does not go below floor_bps. A rate that is not
  // adaptive stays as it is.
  if (rate_bps && adaptive) rate_bps = std::fmax(BACKOFF_FACTOR * *rate_bps, floor_bps);
}

void FilePacer::note_sent(std::uint32_t index, Instant now) {
  auto it = std::find_if(rtt.outstanding.begin(), rtt.outstanding.end(),
                         [&](const RttTracker::Sent& s) { return s.index == index; });
  if (it != rtt.outstanding.end()) {
    it->sent = now;
    // An acknowledgement cannot tell which of two transmissions it answers, so this mark keeps the
    // chunk from giving a round-trip sample.
    it->retransmitted = true;
  } else {
    // The list is bounded by forgetting its front entry, which then can no longer give a sample.
    if (rtt.outstanding.size() >= RttTracker::MAX_OUTSTANDING) rtt.outstanding.pop_front();
    rtt.outstanding.push_back({now, index, false});
  }
  if (!round_open) open_round(now);
}

void FilePacer::note_ack(std::uint32_t index, Instant now) {
  // 1. Newly acknowledged chunks.
  std::uint32_t newly = 0;
  // A repeated or older acknowledgement leaves newly at 0, so no chunk is counted twice in the
  // round.
  if (index > highest_acked) {
    newly = index - highest_acked;
    highest_acked = index;
  }

  // 2. The latest-sent chunk this acknowledgement covers.
  std::optional<RttTracker::Sent> covered;
  for (const auto& s : rtt.outstanding) {
    // Acknowledgements are cumulative and exclusive: index 5 covers chunks 0 to 4. The highest
    // covered index still outstanding gives the sample, as it waited least for the
    // acknowledgement.
    if (s.index < index && (!covered || s.index >= covered->index)) covered = s;
  }
  std::erase_if(rtt.outstanding, [&](const RttTracker::Sent& s) { return s.index < index; });

  // 3. Round-trip sample, never from a retransmitted chunk.
  std::optional<std::uint64_t> sample;
  if (covered && !covered->retransmitted) {
    const std::uint64_t rtt_ms = std::max<std::uint64_t>(elapsed(now, covered->sent), 1);
    sample = rtt_ms;
    while (!rtt.min_filter.empty() && rtt.min_filter.back().rtt_ms >= rtt_ms) rtt.min_filter.pop_back();
    // Slower or equal entries were just removed from the back, which keeps the filter ascending:
    // 40, 55, 60 followed by a sample of 50 becomes 40, 50.
    rtt.min_filter.push_back({now, rtt_ms});
    while (!rtt.min_filter.empty() && elapsed(now, rtt.min_filter.front().at) > RttTracker::FILTER_SPAN_MS)
      rtt.min_filter.pop_front();
    if (rtt.last_sample) {
      const double diff = std::fabs(static_cast<double>(rtt_ms) - static_cast<double>(*rtt.last_sample));
      // Moves an eighth of the way towards the newest change: with rttvar 20 and samples of 100
      // then 140, it becomes 20 + 0.125 * (40 - 20) = 22.5.
      rtt.rttvar += 0.125 * (diff - rtt.rttvar);
    }
    rtt.last_sample = rtt_ms;
    round_samples = inc(round_samples);
    const std::uint64_t min = rtt.rtt_min_ms().value_or(rtt_ms);
    // Counts late samples in a row, and one sample in time resets it. With a minimum of 40 and a
    // slack of 30, 70 is in time and 71 is late.
    rtt.late_samples = rtt_ms > min + rtt.slack_ms() ? inc(rtt.late_samples) : 0;
  }

  // 4.
  round_acked = add(round_acked, newly);

  // 5. Delay back-off.
  const auto min = rtt.rtt_min_ms();
  // Runs after the sample has updated the minimum, slack and late count, since the decisions below
  // read all three.
  if (sample && windowed && min) {
    const std::uint64_t slack = rtt.slack_ms();
    if (verifying) {
      // Tracks the lowest delay since the last cut, which maybe_close_round uses to judge whether
      // that cut helped.
      episode_min_ms = std::min(episode_min_ms, *sample);
      if (*sample <= *min + slack) {
        verifying = false;
      } else if (rtt.late_samples >= 2 && elapsed(now, last_backoff) >= rtt.round_length_ms() &&
                 *sample > backoff_delay_ms + slack) {
        back_off(now, *sample);
      }
    } else if (rtt.late_samples >= 2) {
      // Two late samples in a row are needed, so a single delayed acknowledgement does not cost
      // rate.
      back_off(now, *sample);
    }
  }

  // 6.
  maybe_close_round(now);
}

// Ends a round that has lasted long enough and judges it. Both note_ack and grant call it, so a
// round can also end while no acknowledgements arrive. A cut made just before has reopened the
// round at the same instant, so the elapsed check returns early.
void FilePacer::maybe_close_round(Instant now) noexcept {
  const auto min = rtt.rtt_min_ms();
  if (!windowed || !min || !round_open) return;
  const std::uint64_t round_len = rtt.round_length_ms();
  const std::uint64_t round_elapsed = elapsed(now, round_start);
  if (round_elapsed < round_len) return;

  if (verifying) {
    // A cut needs time to show in the delay, so it is judged only after three round lengths.
    if (elapsed(now, last_backoff) >= 3 * round_len) {
      // drop is how far the delay fell since the cut, and excess is how far it still lies above
      // the minimum.
      const std::uint64_t drop = minus(backoff_delay_ms, episode_min_ms);
      const std::uint64_t excess = minus(episode_min_ms, *min);
      const std::uint64_t half_slack = rtt.slack_ms() / 2;
      if (drop < half_slack) {
        // The delay did not come down after the last cut.
        if (excess > 100) {
          back_off(now, episode_min_ms);
        } else if (episode_backoffs > 0) {
          // Delay that survives repeated cuts is probably not caused by this transfer, but that is
          // accepted only once the episode has lasted rebase_after_ms.
          if (static_cast<double>(elapsed(now, episode_start)) < rebase_after_ms(round_len)) {
            back_off_counting(now, episode_min_ms);
          } else {
            // The higher delay persists without queueing: take it as the new baseline.
            rtt.rebase(episode_min_ms, now);
            verifying = false;
          }
        } else {
          back_off_counting(now, episode_min_ms);
        }
      } else if (static_cast<double>(drop) * 5000.0 <
                 static_cast<double>(excess) * 3.0 * static_cast<double>(round_len)) {
        // The queue drains, but at this pace it would take more than 5000 ms. With 50 ms rounds, a
        // drop of 20 and an excess of 900, 100,000 is below 135,000 and the rate is cut again.
        back_off(now, episode_min_ms);
      } else {
        // Draining fast enough: no cut, and the next check measures from this delay and time.
        last_backoff = now;
        backoff_delay_ms = episode_min_ms;
        episode_backoffs = 0;
      }
    }
  } else if (rate_bps && adaptive && round_samples > 0 && rtt.late_samples == 0) {
    const double seconds = static_cast<double>(round_elapsed) / 1000.0;
    const double achieved = static_cast<double>(chunk_bytes) * static_cast<double>(round_acked) * 8.0 / seconds;
    const double rate = *rate_bps;
    // The rate grows only if the transfer really used it; otherwise a slow sender would raise it
    // unproven. Six chunks of 10,000 bytes in 100 ms achieve 4,800,000, enough to grow a rate of
    // 5,000,000.
    if (achieved >= 0.8 * rate) {
      double grown = slow_start ? rate * slow_growth : rate + std::fmax(growth_fraction * rate, MIN_GROWTH_BPS);
      rate_bps = std::fmax(grown, floor_bps);
      grows = inc(grows);
    }
  }
  open_round(now);
}

// Cuts the rate and starts watching the effect. The episode start and count are reset only when no
// episode is running, so the rebase deadline covers the whole series of cuts.
void FilePacer::back_off(Instant now, std::uint64_t delay_ms) noexcept {
  if (!windowed) return;
  cut_rate();
  backoffs = inc(backoffs);
  slow_start = false;
  if (!verifying) {
    episode_start = now;
    episode_backoffs = 0;
  }
  verifying = true;
  last_backoff = now;
  backoff_delay_ms = delay_ms;
  episode_min_ms = delay_ms;
  open_round(now);
}

void FilePacer::back_off_counting(Instant now, std::uint64_t delay_ms) noexcept {
  if (!windowed) return;
  const bool was_verifying = verifying;
  // Read before back_off, which zeroes episode_backoffs when it opens a new episode; the value is
  // written back afterwards.
  const std::uint32_t counted = was_verifying ? inc(episode_backoffs) : 1;
  back_off(now, delay_ms);
  episode_backoffs = counted;
}

double FilePacer::rebase_after_ms(std::uint64_t round_length_ms) const noexcept {
  double f = 1.0;
  if (rate_bps && *rate_bps > 0) {
    const double video = video_bps.value_or(0.0);
    // The smaller the file's share of the traffic, the longer it waits, since its cuts move the
    // shared queue less. With 100 ms rounds, 3,000,000 of video and a rate of 1,000,000, the
    // factor is 4 and the wait 1200 ms, up to a limit of 10 seconds.
    f = std::clamp((video + *rate_bps) / *rate_bps, 1.0, 8.0);
    if (std::isnan(f)) f = 1.0;
  }
  return std::fmin(3.0 * static_cast<double>(round_length_ms) * f, 10'000.0);
}

std::uint32_t FilePacer::grant(Instant now, std::uint64_t queued_bytes) noexcept {
  maybe_close_round(now);
  if (!rate_bps) {
    // Keeps the clock current, so a rate that appears later does not find credit for the unpaced
    // time.
    last_grant = now;
    return queued_bytes < chunk_bytes ? UNPACED_GRANT : 0;
  }
  const double bytes_per_s = *rate_bps / 8.0;
  // Saved credit is limited to 20 ms of sending plus one chunk, which bounds the burst after a
  // pause. At 8,000,000 bps with chunks of 16,000 bytes that is 36,000 bytes, or two whole chunks.
  const double bucket_cap = 2.0 * 0.01 * bytes_per_s + static_cast<double>(chunk_bytes);
  tokens = std::fmin(tokens + bytes_per_s * static_cast<double>(elapsed(now, last_grant)) / 1000.0, bucket_cap);
  last_grant = now;
  // Credit was already added above, so a full queue delays sending without losing it. A chunk size
  // of 0 also returns here, before the division.
  if (queued_bytes >= chunk_bytes) return 0;
  const double n = std::floor(tokens / static_cast<double>(chunk_bytes));
  if (!(n > 0)) return 0;
  // The part below a whole chunk stays in the bucket for the next call.
  tokens -= n * static_cast<double>(chunk_bytes);
  return n >= 4'294'967'295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(n);
}

std::uint16_t FilePacer::window_chunks(std::uint16_t cap) const noexcept {
  // Between 1 and 4 chunks even for a cap of 0: a cap of 2 gives 2, a cap of 10 gives 4.
  const std::uint16_t lower = std::min<std::uint16_t>(std::max<std::uint16_t>(cap, 1), 4);
  const auto min = rtt.rtt_min_ms();
  if (rate_bps && std::isfinite(*rate_bps) && *rate_bps > 0 && chunk_bytes > 0 && min) {
    const double t = static_cast<double>(rtt.slack_ms() + *min);
    // Covers one round trip plus slack with a quarter in reserve. A minimum of 50 and slack of 30
    // at 8,000,000 bps is 80,000 bytes, or 5 chunks of 16,000; 6.25 rounds up to 7, and 2 more
    // make 9.
    const double w = std::ceil(t / 1000.0 * (*rate_bps / 8.0) / static_cast<double>(chunk_bytes) * 1.25) + 2.0;
    const double upper = std::max<std::uint16_t>(cap, lower);
    return static_cast<std::uint16_t>(std::clamp(w, static_cast<double>(lower), upper));
  }
  return lower;
}

std::uint16_t send_window(const FilePacer& pacer, std::uint16_t cap, std::uint16_t accepted,
                          std::uint32_t acked) noexcept {
  const std::uint16_t paced = pacer.window_chunks(cap);
  if (pacer.rate_bps) return std::min(paced, accepted);
  // Without a rate the window opens by one chunk per chunk acknowledged, up to accepted: a start
  // of 4 with 10 acknowledged gives 14. The 64-bit sum cannot wrap.
  const std::uint64_t opened = std::uint64_t{paced} + acked;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(opened, accepted));
}

void FilePacer::note_video(std::optional<double> video) noexcept {
  // An unusable report leaves the last good video rate in place.
  if (!video || !std::isfinite(*video) || *video < 0) return;
  if (windowed && rate_bps && adaptive) {
    double rate = *rate_bps;
    if (video_bps) {
      if (*video > *video_bps) {
        if (rate > floor_bps) yields = inc(yields);
        // Only increases are passed on: video going from 2,000,000 to 2,600,000 takes 600,000 from
        // the file. When video falls, the file has to win the rate back through growth.
        rate -= *video - *video_bps;
      }
    } else {
      // The first report has nothing to compare with, so the file is limited to what video leaves
      // of the budget.
      rate = std::fmin(rate, budget_bps - *video);
    }
    rate_bps = std::fmax(rate, floor_bps);
  }
  video_bps = *video;
}

// --- PacerLog -----------------------------------------------------------------

std::optional<std::string> PacerLog::poll(Instant now, bool pull, transport::TransportClass c,
                                          const FilePacer& pacer, std::uint16_t cap, std::uint32_t in_flight) {
  if (!pacer.rate_bps) return std::nullopt;
  if (last && elapsed(now, *last) < LOG_INTERVAL_MS) return std::nullopt;
  last = now;

  const double rate = *pacer.rate_bps;
  std::string decision = "hold";
  // These counters are the values at the last line written, so events in the silent second before
  // still show up. If several occurred, a back-off outranks a yield, and a yield outranks growth.
  if (pacer.backoffs > backoffs) decision = "backoff";
  else if (pacer.yields > yields) decision = "yield";
  else if (pacer.grows > grows) decision = "grow";
  // Being at the floor hides a back-off or yield, but not growth.
  if (decision != "grow" && pacer.adaptive && rate <= pacer.floor_bps) decision = "floor";

  auto opt_ms = [](std::optional<std::uint64_t> v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  std::string line = fmt::format(
      "[CV-FS-PACER] dir={} class={} rate_bps={:.0f} floor_bps={} window={} inflight={} rtt_ms={} rtt_min_ms={} "
      "thr_ms={} queued={} verifying={} decision={} grows={} backoffs={} yields={} video_bps={}",
      pull ? "pull" : "push", transport::debug_name(c), rate,
      pacer.adaptive ? fmt::format("{:.0f}", pacer.floor_bps) : std::string("-"), pacer.window_chunks(cap), in_flight,
      opt_ms(pacer.rtt.last_sample), opt_ms(pacer.rtt.rtt_min_ms()), pacer.rtt.slack_ms(),
      pacer.rtt.late_samples > 0, pacer.verifying, decision, pacer.grows, pacer.backoffs, pacer.yields,
      pacer.video_bps ? fmt::format("{:.0f}", *pacer.video_bps) : std::string("-"));

  grows = pacer.grows;
  backoffs = pacer.backoffs;
  yields = pacer.yields;
  return line;
}

}  // namespace corvane_media_policy::file_pacing
