// The host media record the host status shows: the media pipeline's targets
// and measured rates, with the adaptive bitrate loop's last state. The
// sampler that fills it from the shared media control comes with the
// media snapshot duty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane_host_runtime::host_media {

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

// The JSON objects, keys in the order above.
nlohmann::ordered_json to_json(const AbrSnapshot& abr);
nlohmann::ordered_json to_json(const HostMedia& media);

}  // namespace corvane_host_runtime::host_media
