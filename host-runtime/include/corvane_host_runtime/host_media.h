// The host media record the host status shows: the media pipeline's targets
// and measured rates, with the adaptive bitrate loop's last state, and the
// sampler that fills it from the shared media control once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane_host_runtime::host_runtime {
struct MediaCtl;
}

namespace corvane_host_runtime::host_media {

using Instant = std::chrono::steady_clock::time_point;

struct AbrSnapshot {
  std::uint32_t r_hat_kbps = 0;
  std::string blocked_by;  // "None", "Margin", "DwellRung", ...
  bool actuator_failed = false;
  std::uint64_t at_unix = 0;
  bool host_busy = false;
  std::uint8_t host_busy_severity = 0;
  friend bool operator==(const AbrSnapshot&, const AbrSnapshot&) = default;
};

struct HostMedia {
  std::uint32_t target_fps = 0;
  std::uint32_t target_bitrate_kbps = 0;
  std::uint32_t max_height_lines = 0;
  std::optional<std::uint32_t> capture_fps;
  std::optional<std::uint32_t> encode_fps;
  std::optional<std::string> codec;  // "h264" or "hevc"
  std::string encoder_backend = "Unreported";
  bool scaler_available = false;
  std::optional<AbrSnapshot> abr;
  friend bool operator==(const HostMedia&, const HostMedia&) = default;
};

// The counters of the previous sample and when it was taken.
struct Sampler {
  std::uint64_t frames_captured = 0;
  std::uint64_t encoded_packets = 0;
  std::optional<Instant> at;

  // The record while a session streams, else nothing; the counters and
  // `now` are remembered either way.
  std::optional<HostMedia> sample(const host_runtime::MediaCtl& media, bool streaming, std::optional<AbrSnapshot> abr,
                                  Instant now);
};

// The record from the media control against the sampler's previous sample:
// a rate is the counter's growth (0 when it went backwards) over the
// seconds since (at least 0.001), rounded; null while the counter is 0.
HostMedia snapshot(const Sampler& previous, const host_runtime::MediaCtl& media, std::optional<AbrSnapshot> abr,
                   Instant now);

// The JSON objects, keys in the order above.
nlohmann::ordered_json to_json(const AbrSnapshot& abr);
nlohmann::ordered_json to_json(const HostMedia& media);

}  // namespace corvane_host_runtime::host_media
