#include "corvane_host_runtime/host_media.h"

namespace corvane_host_runtime::host_media {

namespace {
template <class T>
nlohmann::ordered_json media_opt_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const AbrSnapshot& abr) {
  nlohmann::ordered_json j;
  j["r_hat_kbps"] = abr.r_hat_kbps;
  j["blocked_by"] = abr.blocked_by;
  j["actuator_failed"] = abr.actuator_failed;
  j["at_unix"] = abr.at_unix;
  j["host_busy"] = abr.host_busy;
  j["host_busy_severity"] = abr.host_busy_severity;
  return j;
}

nlohmann::ordered_json to_json(const HostMedia& media) {
  nlohmann::ordered_json j;
  j["target_fps"] = media.target_fps;
  j["target_bitrate_kbps"] = media.target_bitrate_kbps;
  j["max_height_lines"] = media.max_height_lines;
  j["capture_fps"] = media_opt_json(media.capture_fps);
  j["encode_fps"] = media_opt_json(media.encode_fps);
  j["codec"] = media_opt_json(media.codec);
  j["encoder_backend"] = media.encoder_backend;
  j["scaler_available"] = media.scaler_available;
  j["abr"] = media.abr ? to_json(*media.abr) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace corvane_host_runtime::host_media
