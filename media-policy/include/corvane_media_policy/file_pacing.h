// How fast the chunks of one file transfer leave the sending end, so that a
// transfer shares the path with live video instead of flooding it. The same
// pacer runs at both ends. It combines a token bucket (chunks that may go
// now), an in-flight window, round-trip measurement over a 10 s minimum
// filter, a delay-based back-off and per-round growth.
//
// Times are instants of the monotonic clock handed in as `now` (elapsed
// times are whole milliseconds and saturate at 0), round trips and delays
// whole milliseconds, rates bits per second, sizes bytes. The owner's order per
// tick: note_video, grant, PacerLog::poll; chunks go while fewer than
// window_chunks are in flight and grants remain, each followed by note_sent;
// every acknowledgement calls note_ack. Not thread-safe; no clock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "corvane_media_policy/transport.h"

namespace corvane_media_policy::file_pacing {

// An instant of the monotonic clock (the type corvane_core::clock::Instant
// names; this library depends on nothing of ours).
using Instant = std::chrono::steady_clock::time_point;

class RttTracker {
 public:
  static constexpr std::size_t MAX_OUTSTANDING = 64;
  static constexpr std::uint64_t FILTER_SPAN_MS = 10'000;

  struct Sent {
    Instant sent{};
    std::uint32_t index = 0;
    bool retransmitted = false;
  };
  struct Sample {
    Instant at{};
    std::uint64_t rtt_ms = 0;
  };

  // Chunks sent and not yet acknowledged, oldest first.
  std::deque<Sent> outstanding;
  // Samples of the last 10 s with increasing round trips; the front is the minimum.
  std::deque<Sample> min_filter;
  std::optional<std::uint64_t> last_sample;
  double rttvar = 0;
  std::uint32_t late_samples = 0;

  std::optional<std::uint64_t> rtt_min_ms() const noexcept;
  // round(3 x rttvar) clamped to [30, 100] ms.
  std::uint64_t slack_ms() const noexcept;
  // max(rtt_min_ms, 50) ms; 50 while no minimum is known.
  std::uint64_t round_length_ms() const noexcept;

  // The episode's minimum becomes the only sample and the new baseline.
  void rebase(std::uint64_t delay_ms, Instant now);
};

// A plain record: the owner fills the configuration fields when it creates
// the pacer; everything else starts at 0, false or none.
struct FilePacer {
  // Configuration.
  std::optional<double> rate_bps;  // none = unpaced: no token bucket, fixed window of 4
  bool adaptive = false;           // the rate may grow, yield and back off
  double floor_bps = 0;
  double budget_bps = 0;           // file plus video, applied at the first video report
  double slow_growth = 1.0;        // rate multiplier per good round before the first back-off
  double growth_fraction = 0;      // additive growth per good round afterwards (at least 50,000 bits/s)
  std::uint32_t chunk_bytes = 0;
  bool windowed = false;           // rounds, growth and delay back-off on
  bool slow_start = false;         // set to use slow_growth; the first back-off clears it

  // State.
  bool verifying = false;
  Instant episode_start{};
  Instant last_backoff{};
  std::uint64_t backoff_delay_ms = 0;
  std::uint64_t episode_min_ms = 0;
  std::uint32_t episode_backoffs = 0;
  std::optional<double> video_bps;
  RttTracker rtt;
  bool round_open = false;
  Instant round_start{};
  std::uint32_t round_acked = 0;
  std::uint32_t round_samples = 0;
  std::uint32_t highest_acked = 0;
  double tokens = 0;
  Instant last_grant{};
  std::uint32_t grows = 0;
  std::uint32_t backoffs = 0;
  std::uint32_t yields = 0;

  // A chunk left; a chunk sent again is marked and yields no sample.
  void note_sent(std::uint32_t index, Instant now);
  // Every chunk below `index` has arrived.
  void note_ack(std::uint32_t index, Instant now);
  // Chunks that may be sent now, given the bytes still queued at the transport.
  std::uint32_t grant(Instant now, std::uint64_t queued_bytes) noexcept;
  // The in-flight window in chunks, between min(max(cap, 1), 4) and the cap.
  std::uint16_t window_chunks(std::uint16_t cap) const noexcept;
  // The concurrent video rate, when one is known; a rise is taken off the file rate.
  void note_video(std::optional<double> video) noexcept;

  // Steps of the above, public for the owner's diagnostics and for tests.
  void maybe_close_round(Instant now) noexcept;
  void back_off(Instant now, std::uint64_t delay_ms) noexcept;
  void back_off_counting(Instant now, std::uint64_t delay_ms) noexcept;
  double rebase_after_ms(std::uint64_t round_length_ms) const noexcept;

 private:
  void open_round(Instant now) noexcept;
  void cut_rate() noexcept;
};

// How many chunks a sender may have in flight. Paced, the pacer's window
// (with `cap`) within the receiver's `accepted` window. Unpaced (on the LAN)
// the window starts at the pacer's and opens by one chunk for every chunk
// acknowledged (`acked`), up to the accepted window: a receiver that keeps
// up gets a pipeline as deep as it granted.
std::uint16_t send_window(const FilePacer& pacer, std::uint16_t cap, std::uint16_t accepted,
                          std::uint32_t acked) noexcept;

// Turns the pacer's state into at most one "[CV-FS-PACER]" line per second.
struct PacerLog {
  std::optional<Instant> last;
  std::uint32_t grows = 0;
  std::uint32_t backoffs = 0;
  std::uint32_t yields = 0;

  // Nothing for an unpaced pacer or within 1000 ms of the last line. `pull`
  // names the direction ("pull" or "push"); `cap` is the owner's window cap.
  std::optional<std::string> poll(Instant now, bool pull, transport::TransportClass c,
                                  const FilePacer& pacer, std::uint16_t cap, std::uint32_t in_flight);
};

}  // namespace corvane_media_policy::file_pacing
