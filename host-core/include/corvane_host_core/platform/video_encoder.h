// Video encoding: the interface the Linux layer implements to compress
// captured frames (an FFmpeg encoder), and testkit's FakeVideoEncoder stands
// in for; what it hands over and how status names it. Nothing here touches
// the system.
//
// The host runtime's media thread owns the encoder and calls it, one call
// at a time; the packets travel to the host runtime's loop, which frames and
// seals them (frame::FrameSender). No call throws.
//
// Also here: the codec codes of the session engine's host list, and the
// negotiation of a session's codec between that list and the viewer's
// names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_host_core/platform/screen_capture.h"

namespace corvane_host_core::traits {

using Bytes = std::vector<std::uint8_t>;

// One encoded video frame as the encoder hands it over: Annex B bytes, the
// parameter sets (Annex B) when the frame carries them, the capture time.
struct EncodedPacket {
  Bytes payload;
  std::optional<Bytes> codec_config;
  std::uint64_t timestamp_us = 0;
  bool keyframe = false;
  friend bool operator==(const EncodedPacket&, const EncodedPacket&) = default;
};

// Codec values of the session engine's host list and of negotiation.
inline constexpr std::uint8_t CODEC_H264 = 0;
inline constexpr std::uint8_t CODEC_HEVC = 1;
inline constexpr std::uint8_t CODEC_NONE = 2;

// For each host codec in order, the first viewer name that (ASCII lower-
// cased) is "avc"/"h264" (H.264) or "hevc"/"h265" (HEVC) and matches it
// decides; CODEC_NONE when nothing matches.
std::uint8_t negotiate_codec(std::span<const std::uint8_t> host_codecs, std::span<const std::string> viewer_codecs);

// The kind of video encoder backend that status and evidence report.
enum class EncoderBackendKind : std::uint8_t {
  Unreported = 0,
  HardwareD3d11 = 1,
  SoftwareSync = 2,
  VideoToolbox = 3,
  HardwareVaapi = 4,
};

std::string_view encoder_backend_name(EncoderBackendKind kind) noexcept;

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // Compresses one frame, a keyframe when asked; creates its compression
  // session when there is none or the frame size changed. The packet may
  // have an empty payload (the encoder is still filling its pipeline).
  virtual std::expected<EncodedPacket, std::string> encode(const CapturedFrame& frame, bool force_keyframe) = 0;
  // Bits per second, applied at once to a live compression session (a
  // failure to apply is ignored).
  virtual void set_bitrate(std::uint32_t bits_per_second) = 0;
  // True HEVC, false H.264. A change drops the compression session; the
  // next packet carries the codec configuration again.
  virtual void set_codec(bool hevc) = 0;

  // What the host runtime's media thread tunes and reads besides; an
  // encoder without the feature keeps these defaults.
  // The expected frame rate and the longest keyframe interval (frames) of
  // the next compression session.
  virtual void set_frame_timing(std::uint32_t fps, std::uint32_t keyframe_interval) {
    (void)fps;
    (void)keyframe_interval;
  }
  // The next packet carries the codec configuration again.
  virtual void resend_codec_config() {}
  virtual EncoderBackendKind backend_kind() const noexcept { return EncoderBackendKind::Unreported; }
  // The codecs this encoder can encode, best first: the host's codec list
  // in negotiation. HEVC then H.264 unless the backend knows better.
  virtual std::vector<std::uint8_t> offered_codecs() const { return {CODEC_HEVC, CODEC_H264}; }
};

}  // namespace corvane_host_core::traits
