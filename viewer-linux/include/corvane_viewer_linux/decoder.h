// The viewer's video decoder on FFmpeg: FfmpegVideoDecoder decodes the
// host's H.264 or HEVC stream (Annex B) with libavcodec, slice-threaded and
// in low-delay mode, and sends every picture as a DecodedImage on the
// decoded-sample channel. The codec is told from the configuration's NAL
// unit types; the configuration's units become the decoder's extradata.
//
// Everything it reads comes from a peer: packets and extradata carry
// FFmpeg's zero padding, pictures are limited to 7680x4320, and no input
// makes a call throw or abort.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_viewer_core/platform/video_decoder.h"

extern "C" {
#include <libavutil/frame.h>
}

struct AVCodecContext;
struct AVPacket;

namespace corvane_viewer_linux::decoder {

namespace traits = corvane_viewer_core::traits;

inline constexpr std::int64_t MAX_PIXELS = 7680LL * 4320LL;

struct FrameDeleter {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};

// One decoded picture: a reference to the decoder's frame (released when
// the image goes) and its presentation time in microseconds.
struct DecodedImage {
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::optional<std::uint64_t> pts_us;
};

class FfmpegVideoDecoder final : public traits::VideoDecoder {
 public:
  explicit FfmpegVideoDecoder(traits::DecodedSender decoded);
  ~FfmpegVideoDecoder() override;
  FfmpegVideoDecoder(const FfmpegVideoDecoder&) = delete;
  FfmpegVideoDecoder& operator=(const FfmpegVideoDecoder&) = delete;

  traits::Status configure(traits::ByteView config) override;
  traits::Status decode(traits::ByteView au, bool keyframe, std::optional<std::uint64_t> pts_us) override;

  bool configured() const noexcept { return ctx_ != nullptr; }

 private:
  void drain();

  traits::DecodedSender decoded_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Whether this FFmpeg has the H.264 and HEVC decoders.
bool decoders_available();

// An FFmpeg return code as "<call> failed: AVERROR <n>".
std::string av_failure(std::string_view call, int code);

}  // namespace corvane_viewer_linux::decoder
