/*
 * Picks the video codec that host and viewer share, and names encoder backends as text.
 */
#include "corvane_host_core/platform/video_encoder.h"

#include "corvane_core/text.h"

namespace corvane_host_core::traits {

namespace {

std::uint8_t codec_of_name(std::string_view name) {
  // Matching ignores ASCII case and accepts two spellings per codec; unknown names become
  // CODEC_NONE.
  const std::string lower = corvane_core::text::lower_ascii(name);
  if (lower == "avc" || lower == "h264") return CODEC_H264;
  if (lower == "hevc" || lower == "h265") return CODEC_HEVC;
  return CODEC_NONE;
}

}  // namespace

std::uint8_t negotiate_codec(std::span<const std::uint8_t> host_codecs, std::span<const std::string> viewer_codecs) {
  // The host's order decides, not the viewer's: host {HEVC, H264} with viewer {"h264", "h265"}
  // gives HEVC. Skipping CODEC_NONE entries matters because an unknown viewer name also maps to
  // CODEC_NONE and would match them.
  for (const std::uint8_t host : host_codecs) {
    if (host == CODEC_NONE) continue;
    for (const auto& name : viewer_codecs) {
      if (codec_of_name(name) == host) return host;
    }
  }
  return CODEC_NONE;
}

std::string_view encoder_backend_name(EncoderBackendKind kind) noexcept {
  switch (kind) {
    case EncoderBackendKind::Unreported: return "Unreported";
    case EncoderBackendKind::HardwareD3d11: return "HardwareD3d11";
    case EncoderBackendKind::SoftwareSync: return "SoftwareSync";
    case EncoderBackendKind::VideoToolbox: return "VideoToolbox";
    case EncoderBackendKind::HardwareVaapi: return "HardwareVaapi";
  }
  return "Unreported";
}

}  // namespace corvane_host_core::traits
