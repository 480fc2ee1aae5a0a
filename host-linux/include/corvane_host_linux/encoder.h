// The host's video encoder on FFmpeg: FfmpegVideoEncoder compresses BGRA
// frames as H.264 or HEVC in low-delay mode (no B-frames, no lookahead),
// one frame in and one packet out, and hands back Annex B with 4-byte
// start codes; the parameter sets travel with the first keyframe of each
// session. Two backends behind the one class: VAAPI (h264_vaapi,
// hevc_vaapi) on a render node, and software (libx264, libx265).
//
// A session is opened lazily for the frame size and opened again when the
// size or the codec changes. A new bit rate applies in place where the
// library allows it (libx264); otherwise (libx265, VAAPI) the session is
// opened again at the next frame, with its parameter sets.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_host_core/platform/video_encoder.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace corvane_host_linux::encoder {

namespace traits = corvane_host_core::traits;

enum class Backend : std::uint8_t { Vaapi, Software };

// An FFmpeg return code as "<call> failed: AVERROR <n>".
std::string av_failure(std::string_view call, int code);

// The data-rate limit for an average of `bits_per_second`: twice the
// average within any 1 s window, in bytes.
std::uint64_t data_rate_limit_bytes(std::uint32_t bits_per_second) noexcept;

// A VAAPI device on the first render node under `dri_dir`, or why there is
// none (no render node: Unavailable; the device would not open: the
// AVERROR text).
struct VaapiRefusal {
  bool no_device = false;  // no render node at all
  std::string detail;
};
std::expected<std::shared_ptr<AVBufferRef>, VaapiRefusal> open_vaapi_device(const std::string& dri_dir = "/dev/dri");

// Whether this FFmpeg has the software encoders (libx264 at least).
bool software_encoder_available();

// Which of `codecs` (CODEC_H264, CODEC_HEVC, in order) `encoder` can
// encode, found by encoding one small keyframe in each; the order is kept.
// An error text naming each codec's failure when none encodes. The encoder
// is left on the codec it was last tried with.
std::expected<std::vector<std::uint8_t>, std::string> probe_codecs(traits::VideoEncoder& encoder,
                                                                    const std::vector<std::uint8_t>& codecs);

struct EncoderConfig {
  std::uint32_t bit_rate = 8'000'000;  // bits per second
  std::uint32_t expected_fps = 30;
  std::uint32_t gop_frames = 30;  // at most this many frames between keyframes
};

class FfmpegVideoEncoder final : public traits::VideoEncoder {
 public:
  // `vaapi_device` for the Vaapi backend.
  FfmpegVideoEncoder(Backend backend, EncoderConfig config, std::shared_ptr<AVBufferRef> vaapi_device = nullptr);
  ~FfmpegVideoEncoder() override;
  FfmpegVideoEncoder(const FfmpegVideoEncoder&) = delete;
  FfmpegVideoEncoder& operator=(const FfmpegVideoEncoder&) = delete;

  std::expected<traits::EncodedPacket, std::string> encode(const traits::CapturedFrame& frame,
                                                           bool force_keyframe) override;
  void set_bitrate(std::uint32_t bits_per_second) override;
  void set_codec(bool hevc) override;

  // For the next session (the owner sets them when its frame rate changes).
  void set_expected_fps(std::uint32_t fps) noexcept { config_.expected_fps = fps; }
  void set_gop_frames(std::uint32_t frames) noexcept { config_.gop_frames = frames; }
  void set_frame_timing(std::uint32_t fps, std::uint32_t keyframe_interval) override {
    set_expected_fps(fps);
    set_gop_frames(keyframe_interval);
  }
  // Makes the next keyframe carry the parameter sets again.
  void clear_params_sent() noexcept { params_sent_ = false; }
  void resend_codec_config() override { clear_params_sent(); }

  traits::EncoderBackendKind backend_kind() const noexcept override;
  // The codecs this backend offers, best first: H.264 first in software
  // (software HEVC is too slow for high frame rates), HEVC first on VAAPI.
  // In software, those whose library this FFmpeg has; on VAAPI, both until
  // probe() found which the device encodes.
  std::vector<std::uint8_t> offered_codecs() const override { return offered_; }
  // Encodes a test frame in each offered codec and keeps only those that
  // worked (a device can open and still refuse to encode); an error text
  // when none did. Leaves no session behind.
  std::expected<void, std::string> probe();
  // The FFmpeg encoder of the current codec: "libx264", "hevc_vaapi" ...
  std::string_view encoder_name() const noexcept;
  std::uint64_t frame_index() const noexcept { return frame_index_; }
  std::uint32_t bitrate() const noexcept { return config_.bit_rate; }
  bool has_session() const noexcept { return ctx_ != nullptr; }

 private:
  std::expected<void, std::string> ensure_session(std::uint32_t width, std::uint32_t height);
  std::expected<void, std::string> open_session(std::uint32_t width, std::uint32_t height);
  std::expected<void, std::string> fill_frame(const traits::CapturedFrame& frame);
  void close_session();

  Backend backend_;
  EncoderConfig config_;
  std::shared_ptr<AVBufferRef> vaapi_device_;
  std::vector<std::uint8_t> offered_;
  bool hevc_ = true;
  bool params_sent_ = false;
  bool reopen_ = false;  // a new bit rate waits for the next session
  std::uint64_t frame_index_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> session_size_;
  traits::Bytes parameter_sets_;
  std::deque<std::pair<std::int64_t, std::uint64_t>> timestamps_;  // pts -> capture time, in flight

  AVCodecContext* ctx_ = nullptr;
  AVBufferRef* hw_frames_ = nullptr;
  AVFrame* frame_ = nullptr;     // the encoder's input (software) or the upload source (VAAPI)
  AVFrame* hw_frame_ = nullptr;  // VAAPI surface
  AVPacket* packet_ = nullptr;
};

}  // namespace corvane_host_linux::encoder
