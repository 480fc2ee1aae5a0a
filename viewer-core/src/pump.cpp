/*
 * Feeds encoded access units from a channel to the decoder and hands the decoded samples to the
 * sink, in a blocking loop that ends once the channel is disconnected. With the cushion off, each
 * backlog goes straight to batch_step; otherwise frames wait in a hold queue and are released at
 * an even pace, and batch_step decodes what is released. A queue that grows too old or too deep is
 * cut back to its newest keyframe, or dropped whole with a request for a new one through a shared
 * flag.
 */
#include "corvane_viewer_core/pump.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_viewer_core/cushion.h"
#include "corvane_viewer_core/instrument.h"

namespace corvane_viewer_core::pump {

namespace logging = corvane_core::logging;
using corvane_core::channel::RecvError;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::pump";
constexpr double kInfinity = std::numeric_limits<double>::infinity();

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Keyframe flags as a contiguous run of bool (std::vector<bool> is not one).
class KeyframeFlags {
 public:
  // push_back does not check the capacity, so callers size it by the batch or queue they walk.
  explicit KeyframeFlags(std::size_t capacity) : flags_(new bool[capacity > 0 ? capacity : 1]) {}
  void push_back(bool flag) { flags_[size_++] = flag; }
  std::size_t size() const noexcept { return size_; }
  operator std::span<const bool>() const noexcept { return {flags_.get(), size_}; }

 private:
  std::unique_ptr<bool[]> flags_;
  std::size_t size_ = 0;
};

// The loop's state and its two modes.
class PumpLoop {
 public:
  // last_summary_ reads the clock through p_, which is declared first and so already built; parts
  // has been moved from by then.
  explicit PumpLoop(PumpParts parts) : p_(std::move(parts)), last_summary_(p_.clock->now()) {}

  void run() {
    if (p_.cushion.mode == CushionMode::Off) {
      run_plain();
    } else {
      run_cushioned();
    }
  }

 private:
  // Raising a flag that is still up changes nothing, so several requests before it is taken count
  // as one.
  void request_keyframe() { p_.keyframe_request->exchange(true); }

  // Takes every access unit that is already waiting.
  void take_available(std::vector<Au>& into) {
    while (auto more = p_.au_rx.try_recv()) into.push_back(std::move(*more));
  }

  void batch_step(std::vector<Au>& batch, double max_age_ms);
  void decode_frame(Au& au);
  void run_plain();
  void run_cushioned();

  PumpParts p_;
  bool configured_ = false;
  std::uint64_t enq_total_ = 0;
  instrument::RelAgeGauge gauge_;
  instrument::LatencyWindow latency_;
  Instant last_summary_;  // the loop's start, then the last latency summary
};

// Frames are counted apart from config units: ages, flags, keep_from and frame_index all skip the
// latter. For config, delta, key, delta with the first frame too old, the flags are false, true,
// false and keep_from is 1: the config is applied, the first delta skipped and the last two frames
// decoded.
void PumpLoop::batch_step(std::vector<Au>& batch, double max_age_ms) {
  if (batch.empty()) return;
  const Instant now = p_.clock->now();
  std::vector<std::optional<double>> ages;
  KeyframeFlags keyframes(batch.size());
  bool has_config = false;
  for (const Au& au : batch) {
    if (au.codec_config) {
      has_config = true;
      continue;
    }
    keyframes.push_back(au.keyframe);
    ages.push_back(au.arrival ? std::optional<double>(ms_between(*au.arrival, now)) : std::nullopt);
  }
  const std::size_t frames = keyframes.size();
  const DrainPlan plan = plan_pump_drain_aged(ages, keyframes, BATCH_MAX_DEPTH, max_age_ms);

  // Repeats for each batch of frames until a configure succeeds. A batch that holds a config unit
  // is left out, because the loop below is about to apply it.
  if (!has_config && frames > 0 && !configured_) {
    request_keyframe();
    logging::debug(kTarget, "pump: frames arriving with no codec config — requesting config + IDR",
                   {{"frames", frames}});
  }
  if (plan.drop_all) {
    request_keyframe();
    logging::debug(kTarget, "pump: over-deep backlog w/ no keyframe — dropped all, requesting IDR",
                   {{"dropped", frames}});
  } else if (plan.keep_from > 0) {
    logging::debug(kTarget, "pump: dropped stale backlog to newest keyframe",
                   {{"dropped", plan.keep_from}, {"kept", frames - plan.keep_from}});
  }

  std::size_t frame_index = 0;
  for (Au& au : batch) {
    if (au.codec_config) {
      logging::debug(kTarget, "pump: config AU → configure", {{"bytes", au.data.size()}});
      if (auto ok = p_.decoder->configure(au.data)) {
        configured_ = true;
      } else {
        logging::warn(kTarget, "decoder configure failed: " + ok.error());
      }
      continue;
    }
    const std::size_t index = frame_index++;
    if (plan.drop_all || index < plan.keep_from) continue;
    decode_frame(au);
  }

  const Instant after = p_.clock->now();
  // Checked at the end of a batch, so nothing is logged while no batches run; the time moves on
  // even when the window had no summary.
  if (after - last_summary_ >= std::chrono::seconds(1)) {
    if (auto summary = latency_.take_summary()) instrument::log_latency_summary(*summary);
    last_summary_ = after;
  }
}

void PumpLoop::decode_frame(Au& au) {
  logging::debug(kTarget, "pump: frame AU → decode", {{"bytes", au.data.size()}, {"is_keyframe", au.keyframe}});
  instrument::FrameTiming timing;
  timing.received = au.arrival;
  timing.mark_decode_submit(p_.clock->now());
  // After an error the loop goes on, and samples already decoded are still drained below.
  if (auto ok = p_.decoder->decode(au.data, au.keyframe, au.timestamp); !ok) {
    logging::debug(kTarget, "decode error (frame dropped): " + ok.error());
  }
  std::uint64_t drained = 0;
  while (auto sample = p_.decoded_rx.try_recv()) {
    p_.sink->enqueue_decoded(std::move(*sample));
    ++drained;
    ++enq_total_;
  }
  logging::debug(kTarget, "pump: drained decoded samples → sink", {{"drained", drained}, {"enq_total", enq_total_}});
  if (drained > 0) timing.mark_display_enqueue(p_.clock->now());
  instrument::log_decode(au.keyframe, au.timestamp, timing);
  instrument::log_viewer_frame(timing);
  if (const auto total = timing.total()) {
    std::optional<double> age;
    if (au.timestamp && au.arrival) age = gauge_.note(*au.timestamp, *au.arrival);
    latency_.note(std::chrono::duration<double, std::milli>(*total).count(), age);
  }
}

// Blocks for one unit, then takes whatever else is queued, so the batch is the whole backlog and
// batch_step can judge its age and depth.
void PumpLoop::run_plain() {
  for (;;) {
    auto first = p_.clock->recv(p_.au_rx);
    if (!first) return;
    std::vector<Au> batch;
    batch.push_back(std::move(*first));
    take_available(batch);
    batch_step(batch, BATCH_MAX_AGE_MS);
  }
}

// A window of the last `cap` values, oldest dropped first.
void push_window(std::deque<double>& window, std::size_t cap, double value) {
  if (window.size() == cap) window.pop_front();
  window.push_back(value);
}

// Each pass takes input, updates the gap statistics, gives new frames a release time, cuts the
// queue if it is late, then releases what the plan allows or waits. due runs parallel to hold, so
// whatever leaves the front of one must leave the other. The release times serve to measure
// lateness; what leaves the queue is decided by plan_cushion_release from the frames' ages and the
// time since the last release.
void PumpLoop::run_cushioned() {
  logging::info(kTarget, "pump: de-jitter cushion ARMED",
                {{"mode", cushion_mode_name(p_.cushion.mode)},
                 {"pinned_ms", p_.cushion.pinned_ms ? fmt::format("{}", *p_.cushion.pinned_ms) : std::string("none")}});
  const bool wan = p_.cushion.mode == CushionMode::Wan;
  const Instant base = p_.clock->now();
  std::deque<Au> hold;
  std::deque<double> due;  // release times (ms after base) of the first due.size() held frames
  std::deque<double> long_gaps;
  std::deque<double> short_gaps;
  std::optional<Instant> previous_arrival;
  double smoothed = 0;
  bool smoothed_set = false;
  // The last release (an optional, spelt out: g++ 12 misreads the optional
  // of an instant as maybe-uninitialised here).
  bool has_release = false;
  Instant last_release{};
  std::uint64_t released = 0;
  Instant last_window_log = base;
  bool disconnected = false;
  std::optional<Au> waited;  // an access unit the previous wait delivered

  for (;;) {
    // Input.
    std::vector<Au> input;
    // A unit from the last wait goes first to keep the channel's order. With an empty hold there
    // is nothing to time, so the loop may block until input comes; with frames held it must not
    // block here.
    if (waited) {
      input.push_back(std::move(*waited));
      waited.reset();
    } else if (hold.empty()) {
      if (disconnected) return;
      auto first = p_.clock->recv(p_.au_rx);
      if (!first) return;
      input.push_back(std::move(*first));
    }
    take_available(input);

    for (Au& au : input) {
      // Config units are applied on arrival and do not enter hold, so hold, due and the gap
      // windows concern frames alone.
      if (au.codec_config) {
        std::vector<Au> one;
        one.push_back(std::move(au));
        batch_step(one, BATCH_MAX_AGE_MS);
        continue;
      }
      if (au.arrival && previous_arrival) {
        const double gap = std::max(ms_between(*previous_arrival, *au.arrival), 0.0);
        push_window(long_gaps, cushion::LONG_WINDOW, gap);
        push_window(short_gaps, cushion::SHORT_WINDOW, gap);
      }
      if (au.arrival) previous_arrival = au.arrival;
      hold.push_back(std::move(au));
    }

    const std::vector<double> long_list(long_gaps.begin(), long_gaps.end());
    const std::vector<double> short_list(short_gaps.begin(), short_gaps.end());
    const double cushion_ms = p_.cushion.pinned_ms ? *p_.cushion.pinned_ms : cushion::cushion_ms(long_list, wan);
    const double raw = cushion::raw_interval_ms(short_list);
    // The first pass takes the raw interval whole, so the average does not climb from zero.
    smoothed = smoothed_set ? cushion::SMOOTH_OLD * smoothed + cushion::SMOOTH_NEW * raw : raw;
    smoothed_set = true;

    const Instant now = p_.clock->now();
    const double now_rel = ms_between(base, now);

    // Release times for frames that have none yet.
    const double hold_for = std::max(cushion_ms, 0.0);
    // Times once given are not revised when the cushion or interval changes. With a cushion of 40
    // ms and an interval of 16, arrivals at 0, 5 and 60 get 40, then 56 (its own 45 is too close
    // to the one before), then 100. A frame without an arrival time is treated as arriving now.
    for (std::size_t i = due.size(); i < hold.size(); ++i) {
      const double arr = hold[i].arrival ? ms_between(base, *hold[i].arrival) : now_rel;
      const double own = arr + hold_for;
      if (i == 0) {
        due.push_back(own);
      } else {
        const double paced = due[i - 1] + std::max(smoothed, 0.0);
        due.push_back(std::isnan(paced) ? own : std::max(own, paced));
      }
    }

    // Lateness against the release times: cut an over-aged queue back.
    {
      std::vector<std::optional<double>> lateness;
      KeyframeFlags keyframes(hold.size());
      for (std::size_t i = 0; i < hold.size(); ++i) {
        // Negative while the frame is not yet due. If the frame at the head has no arrival time,
        // the queue is judged by its depth instead.
        lateness.push_back(hold[i].arrival ? std::optional<double>(now_rel - due[i]) : std::nullopt);
        keyframes.push_back(hold[i].keyframe);
      }
      const DrainPlan plan =
          plan_pump_drain_aged(lateness, keyframes, cushion::MAX_HOLD_DEPTH, cushion::LATENESS_LIMIT_MS);
      if (plan.drop_all) {
        request_keyframe();
        logging::debug(kTarget, "pump: cushioned hold queue over-aged w/ no keyframe — dropped all, requesting IDR",
                       {{"dropped", hold.size()}});
        hold.clear();
        due.clear();
        // The rhythm starts afresh: the next release is not timed against one from before the cut.
        has_release = false;
        continue;
      }
      if (plan.keep_from > 0) {
        logging::debug(kTarget, "pump: cushioned hold queue over-aged — dropped stale prefix to newest keyframe",
                       {{"dropped", plan.keep_from}, {"kept", hold.size() - plan.keep_from}});
        const auto cut = static_cast<std::ptrdiff_t>(plan.keep_from);
        hold.erase(hold.begin(), hold.begin() + cut);
        due.erase(due.begin(), due.begin() + cut);
      }
    }

    std::vector<double> ages;
    ages.reserve(hold.size());
    for (const Au& au : hold) ages.push_back(au.arrival ? std::max(ms_between(*au.arrival, now), 0.0) : 0.0);
    std::optional<double> since;
    if (has_release) since = std::max(ms_between(last_release, now), 0.0);
    const cushion::ReleasePlan plan = cushion::plan_cushion_release(ages, since, cushion_ms, smoothed);

    const Instant log_now = p_.clock->now();
    if (log_now - last_window_log >= std::chrono::seconds(1)) {
      logging::info(kTarget, "[CUSHION] paced playout window",
                    {{"cushion_ms", fmt::format("{:.1f}", cushion_ms)},
                     {"interval_ms", fmt::format("{:.1f}", smoothed)},
                     {"hold_depth", hold.size()},
                     {"released", released},
                     {"gap_samples", long_gaps.size()}});
      released = 0;
      last_window_log = log_now;
    }

    if (plan.release > 0) {
      const auto n = static_cast<std::ptrdiff_t>(std::min(plan.release, hold.size()));
      std::vector<Au> batch(std::make_move_iterator(hold.begin()), std::make_move_iterator(hold.begin() + n));
      hold.erase(hold.begin(), hold.begin() + n);
      due.erase(due.begin(), due.begin() + n);
      released += static_cast<std::uint64_t>(n);
      has_release = true;
      // Keeps the planning time, not the time after decoding, so slow decoding does not stretch
      // the interval to the next release.
      last_release = now;
      // Lateness was judged above, and the hold itself makes frames old, so the age limit is off
      // here. The depth limit still applies when the first frame has no arrival time.
      batch_step(batch, kInfinity);
      continue;
    }
    // The input is gone and nothing is due yet, so the remaining frames are decoded at once
    // without pacing.
    if (disconnected) {
      std::vector<Au> batch(std::make_move_iterator(hold.begin()), std::make_move_iterator(hold.end()));
      hold.clear();
      due.clear();
      batch_step(batch, kInfinity);
      return;
    }
    // Negative or NaN waits become 0 and long ones are capped at a second: 12.5 ms gives 0.0125 s,
    // 5000 ms gives 1 s.
    const double wait_s = std::min((plan.wait_ms > 0 ? plan.wait_ms : 0.0) / 1000.0, 1.0);
    // Rounded up: a wait cut short by rounding would wake before the
    // interval is due and plan again for nothing.
    auto next = p_.clock->recv_timeout(p_.au_rx,
                                       std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_s)));
    if (next) {
      waited = std::move(*next);
    } else if (next.error() == RecvError::Disconnected) {
      // Noted rather than returned, so that the frames still held are handled first.
      disconnected = true;
    }
  }
}

}  // namespace

std::string_view cushion_mode_name(CushionMode mode) noexcept {
  switch (mode) {
    case CushionMode::Off: return "Off";
    case CushionMode::Lan: return "Lan";
    case CushionMode::Wan: return "Wan";
  }
  return "Off";
}

// Case and outer whitespace are ignored, so " Relay " gives Wan; unknown words and text that is
// not UTF-8 give Off.
CushionMode cushion_mode_from_env(std::optional<std::string_view> value) {
  if (!value || !corvane_core::text::is_valid_utf8(*value)) return CushionMode::Off;
  const std::string word = corvane_core::text::lower_ascii(corvane_core::text::trim_unicode_whitespace(*value));
  if (word == "lan") return CushionMode::Lan;
  if (word == "wan" || word == "relay") return CushionMode::Wan;
  return CushionMode::Off;
}

// The whole text must be a positive number, and the result is capped at WAN_CAP_MS. "+5" gives 5;
// "-5", "0", "12ms" and "nan" give nothing, and "inf" gives the cap.
std::optional<double> pinned_cushion_from_env(std::optional<std::string_view> value) {
  if (!value || !corvane_core::text::is_valid_utf8(*value)) return std::nullopt;
  std::string_view text = corvane_core::text::trim_unicode_whitespace(*value);
  // from_chars refuses a leading plus, so one is taken off by hand; a second sign, as in "++5", is
  // then refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!(parsed > 0)) return std::nullopt;
  return std::min(parsed, cushion::WAN_CAP_MS);
}

// The age of the first frame decides if known, the depth otherwise. A single late frame is kept,
// as the age rule needs at least two. With flags false, true, false, true, false a drain keeps
// from index 3, the newest keyframe, since decoding can start there.
DrainPlan plan_pump_drain_aged(std::span<const std::optional<double>> ages, std::span<const bool> keyframes,
                               std::size_t max_depth, double max_age_ms) {
  const std::size_t n = keyframes.size();
  if (n == 0) return {};
  const std::optional<double> oldest = ages.empty() ? std::nullopt : ages.front();
  const bool drain = oldest ? (n >= 2 && *oldest > max_age_ms) : n > max_depth;
  if (!drain) return {};
  for (std::size_t i = n; i-- > 0;) {
    if (keyframes[i]) return {i, false};
  }
  // No keyframe to restart from. Both callers test drop_all first, so the index has no effect on
  // them.
  return {n - 1, true};
}

void run_loop(PumpParts parts) {
  PumpLoop loop(std::move(parts));
  loop.run();
}

}  // namespace corvane_viewer_core::pump
