/*
 * Turns the media counters into a status record with rates and writes that record as JSON. The
 * sampler holds the counter values and the time of the last sample, and a snapshot divides the
 * growth since then by the time passed. Sampling must go on while nothing streams, because that
 * keeps the baseline fresh for the first streaming sample.
 */
#include "corvane_host_runtime/host_media.h"

#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_media_policy/policy.h"

namespace corvane_host_runtime::host_media {

namespace {
template <class T>
nlohmann::ordered_json media_opt_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
// A counter still at 0 gives no rate, which becomes null in the JSON, while one that has not grown
// gives 0. A counter that fell, as after a restart, also counts as no growth. From 100 to 160 in 2
// s gives 30.
std::optional<std::uint32_t> rate_of(std::uint64_t current, std::uint64_t previous, double seconds) {
  if (current == 0) return std::nullopt;
  const std::uint64_t grown = current >= previous ? current - previous : 0;
  return corvane_media_policy::round_rate(static_cast<double>(grown) / seconds);
}

}  // namespace

HostMedia snapshot(const Sampler& previous, const host_runtime::MediaCtl& media, std::optional<AbrSnapshot> abr,
                   Instant now) {
  double seconds = previous.at ? std::chrono::duration<double>(now - *previous.at).count() : 0.0;
  // Written as a negation so that NaN is caught too. It also covers a first sample and a clock
  // that stood still, and prevents a division by zero.
  if (!(seconds >= 0.001)) seconds = 0.001;
  HostMedia m;
  m.target_fps = media.target_fps.load();
  m.target_bitrate_kbps = media.target_bitrate.load() / 1000;
  m.max_height_lines = media.max_height_lines->load();
  m.capture_fps = rate_of(media.frames_captured.load(), previous.frames_captured, seconds);
  m.encode_fps = rate_of(media.encoded_packets.load(), previous.encoded_packets, seconds);
  // Other codec values leave the field empty, and the JSON then carries null.
  switch (media.codec.load()) {
    case 1: m.codec = "h264"; break;
    case 2: m.codec = "hevc"; break;
    default: break;
  }
  m.encoder_backend = std::string(corvane_host_core::traits::encoder_backend_name(
      static_cast<corvane_host_core::traits::EncoderBackendKind>(media.encoder_backend.load())));
  m.scaler_available = media.scaler_available.load();
  m.abr = std::move(abr);
  return m;
}

std::optional<HostMedia> Sampler::sample(const host_runtime::MediaCtl& media, bool streaming,
                                         std::optional<AbrSnapshot> abr, Instant now) {
  std::optional<HostMedia> out;
  // The snapshot must be taken before the baseline below is overwritten, or the growth would be
  // measured against the current values.
  if (streaming) out = snapshot(*this, media, std::move(abr), now);
  frames_captured = media.frames_captured.load();
  encoded_packets = media.encoded_packets.load();
  at = now;
  return out;
}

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
