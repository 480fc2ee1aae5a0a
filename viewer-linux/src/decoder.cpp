/*
 * Turns Annex-B access units into decoded pictures with libavcodec. configure() must succeed
 * first: it detects H.264 or HEVC from the NAL units and opens a low-delay session. Each decode()
 * then sends one packet and drains the finished pictures to the receiver, on the calling thread.
 * packet_ and frame_ are reused between calls, while each picture sent on owns its own frame.
 */
#include "corvane_viewer_linux/decoder.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "corvane_core/logging.h"
#include "corvane_proto/annex_b.h"

namespace corvane_viewer_linux::decoder {

namespace logging = corvane_core::logging;
namespace annex_b = corvane_proto::annex_b;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_linux::decoder";

}  // namespace

std::string av_failure(std::string_view call, int code) {
  return std::string(call) + " failed: AVERROR " + std::to_string(code);
}

bool decoders_available() {
  return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr && avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
}

FfmpegVideoDecoder::FfmpegVideoDecoder(traits::DecodedSender decoded) : decoded_(std::move(decoded)) {}

FfmpegVideoDecoder::~FfmpegVideoDecoder() {
  avcodec_free_context(&ctx_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

// A config that fails the checks before the old context is freed leaves the running session
// usable. A failure after that leaves ctx_ null, and decode() refuses input until a later
// configure() succeeds.
traits::Status FfmpegVideoDecoder::configure(traits::ByteView config) {
  const auto units = annex_b::split_annex_b(config);
  if (units.empty()) return std::unexpected(std::string("configure: no NAL units in config"));
  const auto codec_kind = annex_b::detect_codec(units);
  if (!codec_kind) return std::unexpected(std::string("configure: could not detect HEVC/H264 from NAL types"));

  const AVCodec* codec = avcodec_find_decoder(*codec_kind == annex_b::Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (codec == nullptr) return std::unexpected(std::string("avcodec_find_decoder returned NULL"));
  if (packet_ == nullptr) packet_ = av_packet_alloc();
  if (frame_ == nullptr) frame_ = av_frame_alloc();
  if (packet_ == nullptr || frame_ == nullptr) return std::unexpected(std::string("av_packet_alloc returned NULL"));

  // The old session goes before the new one is made.
  avcodec_free_context(&ctx_);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return std::unexpected(std::string("avcodec_alloc_context3 returned NULL"));
  const annex_b::Bytes joined = annex_b::join_annex_b(units);
  // The zeroed padding is required by libavcodec, whose bitstream readers may read past the end.
  // The buffer must come from the av_malloc family because freeing the context frees it too.
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(joined.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (ctx->extradata == nullptr) {
    avcodec_free_context(&ctx);
    return std::unexpected(std::string("av_mallocz returned NULL"));
  }
  std::memcpy(ctx->extradata, joined.data(), joined.size());
  ctx->extradata_size = static_cast<int>(joined.size());
  // Slice threads split one picture, while frame threads would hold back several pictures and add
  // delay.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = 0;  // one per core
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->max_pixels = MAX_PIXELS;
  if (const int rc = avcodec_open2(ctx, codec, nullptr); rc < 0) {
    avcodec_free_context(&ctx);
    return std::unexpected(av_failure("avcodec_open2", rc));
  }
  // Published only once it is open, so a non-null ctx_ is a ready session.
  ctx_ = ctx;
  return {};
}

traits::Status FfmpegVideoDecoder::decode(traits::ByteView au, bool /*keyframe*/, std::optional<std::uint64_t> pts_us) {
  if (ctx_ == nullptr) return std::unexpected(std::string("decode called before configure (no session)"));
  const annex_b::Bytes joined = annex_b::with_four_byte_start_codes(au);
  if (joined.empty()) return std::unexpected(std::string("wrap_au: empty access unit after Annex-B conversion"));
  if (const int rc = av_new_packet(packet_, static_cast<int>(joined.size())); rc < 0) {
    return std::unexpected(av_failure("av_new_packet", rc));  // pads with zeros
  }
  std::memcpy(packet_->data, joined.data(), joined.size());
  // A missing time, or one too large for the signed field, is sent as no time instead of wrapping
  // negative.
  packet_->pts = pts_us && *pts_us <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*pts_us)
                                                                            : AV_NOPTS_VALUE;
  const int rc = avcodec_send_packet(ctx_, packet_);
  // The decoder holds its own reference to the data by now, so packet_ is free for the next call
  // on success and failure alike.
  av_packet_unref(packet_);
  if (rc < 0 && rc != AVERROR(EAGAIN)) {
    // Pictures finished earlier are still delivered before the error is returned.
    drain();
    return std::unexpected(av_failure("avcodec_send_packet", rc));
  }
  drain();
  return {};
}

// Receives until the decoder wants more input, since one packet may yield no picture or several. A
// receive error is only logged, so decode() does not report it.
void FfmpegVideoDecoder::drain() {
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      logging::debug(kTarget, "FFmpeg decode error: " + av_failure("avcodec_receive_frame", rc));
      return;
    }
    DecodedImage image;
    image.frame.reset(av_frame_alloc());
    if (image.frame == nullptr) {
      av_frame_unref(frame_);
      return;
    }
    // Moves the buffer references without copying pixels and leaves frame_ empty for the next
    // round.
    av_frame_move_ref(image.frame.get(), frame_);
    const std::int64_t pts = image.frame->best_effort_timestamp != AV_NOPTS_VALUE ? image.frame->best_effort_timestamp
                                                                                  : image.frame->pts;
    // pts_us is unsigned, so a negative time is left unset.
    if (pts != AV_NOPTS_VALUE && pts >= 0) image.pts_us = static_cast<std::uint64_t>(pts);
    // A receiver that went away drops the picture here.
    decoded_.send(traits::DecodedSample::of(std::move(image)));
  }
}

}  // namespace corvane_viewer_linux::decoder
