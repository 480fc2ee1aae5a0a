// The host's adaptive bitrate, resolution and frame-rate controller for one
// viewer session. Pure: the caller feeds one WindowStats per report window
// and applies the Decision; no thread, clock or I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane_media_policy/allocator.h"
#include "corvane_media_policy/profile.h"
#include "corvane_media_policy/rate.h"
#include "corvane_media_policy/transport.h"

namespace corvane_media_policy {

// The per-class constants.
struct ClassTable {
  double floor_bps;
  double ceiling_bps;
  double start_bps;
  double queue_limit_ms;
  double gop_seconds;
  double cap_bps;
  double peak_growth;
  double ceiling_growth;
  double boost_growth;
  std::uint32_t rung_cooldown_windows;
  std::uint8_t max_rung;
  bool cellular;
};

ClassTable class_table(transport::TransportClass c) noexcept;
allocator::Weights class_weights(transport::TransportClass c) noexcept;
// The estimator configuration of a class (cap at its start value).
rate::RateConfig rate_config(transport::TransportClass c) noexcept;

enum class HostLoad : std::uint8_t { Normal = 0, Suspect = 1, Busy = 2 };

struct EncodedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One report window.
struct WindowStats {
  std::optional<double> received_fps;
  std::optional<double> max_gap_ms;
  std::uint32_t width = 0;   // source size, 0 when unknown
  std::uint32_t height = 0;
  double delivered = 0;      // bits/s that reached the viewer
  double offered = 0;        // bits/s the encoder and sender produced
  double local_q_ms = 0;
  double producer_q_ms = 0;
  std::optional<std::uint64_t> pixel_rate_cap;  // none = no limit
  double report_interval_s = 1;
  std::optional<EncodedSize> enc;  // what the encoder actually produced
  bool scaler_available = false;
  bool delay_behind = false;
  bool delay_rising = false;
  bool congestion_signal = false;
};

// Bits of Decision::changed.
inline constexpr std::uint8_t CHANGED_MAX_H = 0x01;
inline constexpr std::uint8_t CHANGED_FPS = 0x02;
inline constexpr std::uint8_t CHANGED_BITRATE = 0x04;

struct Decision {
  double bpp = 0;
  double score = 0;
  double runner_up = 0;
  double r_hat = 0;
  double r_spend = 0;
  double alloc_rate = 0;
  double margin_needed = 0;
  double local_q_ms = 0;
  double producer_q_ms = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  std::uint32_t max_h = 0;
  std::uint32_t gop_frames = 1;
  std::uint8_t changed = 0;
  allocator::Blocked blocked_by = allocator::Blocked::None;
  bool act_failed = false;
};

// A rate as an encoder setting: rounded half away from zero, clamped to the
// u32 range; NaN gives 0.
std::uint32_t round_rate(double bps) noexcept;

class Policy {
 public:
  // A fresh policy: estimate 2,000,000 bits/s, source size at 30 fps.
  explicit Policy(transport::TransportClass c) noexcept;
  // Seeded from a stored profile when it is rich (at least 120 windows over at
  // least 2 sessions, a non-zero median) and at most 30 days old; otherwise fresh.
  static Policy from_profile(transport::TransportClass c, const std::optional<profile::ClassStats>& stats,
                             std::int64_t now_unix) noexcept;

  // The decision before the first window.
  Decision seed_allocation() const noexcept;
  // One report window. Set the host load first; the step resets it.
  Decision step(const WindowStats& stats) noexcept;
  // Moves a running policy to another class.
  void reclassify(transport::TransportClass c) noexcept;

  void set_host_load(HostLoad load) noexcept { host_load_ = load; }

  transport::TransportClass transport_class() const noexcept { return class_; }
  const ClassTable& table() const noexcept { return table_; }
  const allocator::Weights& weights() const noexcept { return weights_; }
  const rate::RateEstimator& estimator() const noexcept { return estimator_; }
  const std::optional<rate::Verdict>& verdict() const noexcept { return verdict_; }
  const Allocation& allocation() const noexcept { return allocation_; }
  double r_spend() const noexcept { return r_spend_; }
  std::uint32_t rung_streak() const noexcept { return rung_streak_; }
  std::uint32_t fps_streak() const noexcept { return fps_streak_; }
  std::uint32_t rung_cd() const noexcept { return rung_cd_; }
  std::uint32_t mismatch_windows() const noexcept { return mismatch_windows_; }
  bool act_failed() const noexcept { return act_failed_; }
  std::uint32_t stall_windows() const noexcept { return stall_windows_; }
  HostLoad host_load() const noexcept { return host_load_; }

 private:
  double spend_for(double estimate) const noexcept;
  void reset_to_source() noexcept;
  void adopt(const Allocation& best) noexcept;

  transport::TransportClass class_;
  ClassTable table_;
  allocator::Weights weights_;
  rate::RateEstimator estimator_;
  std::optional<rate::Verdict> verdict_;
  Allocation allocation_;
  double r_spend_ = 1'900'000;
  std::uint32_t rung_streak_ = 0;
  std::uint32_t fps_streak_ = 0;
  std::uint32_t rung_cd_ = 0;
  std::optional<std::uint64_t> last_pixel_rate_cap_;
  std::uint32_t mismatch_windows_ = 0;
  bool act_failed_ = false;
  std::uint32_t stall_windows_ = 0;
  HostLoad host_load_ = HostLoad::Normal;
};

}  // namespace corvane_media_policy
