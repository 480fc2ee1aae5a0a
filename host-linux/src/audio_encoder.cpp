/*
 * Turns chunks of interleaved float PCM into AAC-LC packets through libavcodec, each stamped with
 * a capture time. configure() builds the codec objects and has to succeed before encode().
 * encode() queues samples in `pending_`, send_frame() moves one packet's worth at a time into the
 * codec, and finished packets are drained in the same call; a shorter remainder waits for the next
 * chunk. Times travel beside the codec: `anchors_` pairs a chunk's first frame number with its
 * timestamp, and packet_timestamp() finds a packet's time there from the packet count.
 */
#include "corvane_host_linux/audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>

#include "corvane_host_core/audio.h"
#include "corvane_host_linux/encoder.h"

namespace corvane_host_linux::audio_encoder {

using encoder::av_failure;

// With anchors at frames 0, 480, 960 and 1440, packet 1 looks up frame 1024: 0 and 480 are popped
// and the time of 960 is returned, without adding the 64 frames in between. Popped anchors are
// gone, so `packets_out` must not go down between calls.
std::uint64_t packet_timestamp(std::deque<Anchor>& anchors, std::uint64_t packets_out) {
  const std::uint64_t first_frame = packets_out * FRAMES_PER_PACKET;
  while (anchors.size() >= 2 && anchors[1].first <= first_frame) anchors.pop_front();
  return anchors.empty() ? 0 : anchors.front().second;
}

bool aac_encoder_available() { return avcodec_find_encoder_by_name("aac") != nullptr; }

AacEncoder::~AacEncoder() { close(); }

// The free functions accept null and reset the pointers, so this may run repeatedly or after a
// partial setup. A null `ctx_` is what makes encode() refuse.
void AacEncoder::close() {
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

std::expected<audio::Bytes, std::string> AacEncoder::configure(std::uint32_t sample_rate, std::uint16_t channels,
                                                               std::uint32_t bit_rate) {
  // Checked before close(), so a refused call leaves a working encoder untouched.
  if (channels == 0) return std::unexpected(std::string("audio encoder: channels must be > 0"));
  close();
  // Queued samples have the old channel count, and anchors and frame counters only make sense
  // together, so all restart at zero.
  pending_.clear();
  anchors_.clear();
  frames_total_ = 0;
  packets_out_ = 0;
  next_pts_ = 0;
  held_error_.reset();

  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return std::unexpected(std::string("avcodec_find_encoder_by_name(aac) returned NULL"));
  ctx_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    close();
    return std::unexpected(std::string("avcodec_alloc_context3 returned NULL"));
  }
  ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx_->sample_rate = static_cast<int>(sample_rate);
  av_channel_layout_default(&ctx_->ch_layout, channels);
  ctx_->bit_rate = bit_rate;
  ctx_->profile = FF_PROFILE_AAC_LOW;
  // One tick per sample frame, so pts simply counts frames.
  ctx_->time_base = AVRational{1, static_cast<int>(sample_rate)};
  // The AudioSpecificConfig comes out as extradata instead of in-band.
  ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int rc = avcodec_open2(ctx_, codec, nullptr); rc < 0) {
    close();
    return std::unexpected(av_failure("avcodec_open2", rc));
  }
  // Known only once the codec is open. send_frame() and packet_timestamp() both count in
  // FRAMES_PER_PACKET.
  if (ctx_->frame_size != static_cast<int>(FRAMES_PER_PACKET)) {
    const int size = ctx_->frame_size;
    close();
    return std::unexpected("the AAC encoder's frame size is " + std::to_string(size) + ", not 1024");
  }
  if (ctx_->extradata == nullptr || ctx_->extradata_size <= 0) {
    close();
    return std::unexpected(std::string("the AAC encoder gave no AudioSpecificConfig"));
  }
  // av_frame_get_buffer() sizes the planes from format, sample count and layout, so these come
  // first.
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->nb_samples = static_cast<int>(FRAMES_PER_PACKET);
  frame_->sample_rate = ctx_->sample_rate;
  if (const int rc = av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout); rc < 0) {
    close();
    return std::unexpected(av_failure("av_channel_layout_copy", rc));
  }
  if (const int rc = av_frame_get_buffer(frame_, 0); rc < 0) {
    close();
    return std::unexpected(av_failure("av_frame_get_buffer", rc));
  }
  channels_ = channels;
  return audio::Bytes(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
}

// One packet's worth of pending frames into the encoder; they leave
// `pending_` only once the encoder took them.
std::expected<void, std::string> AacEncoder::send_frame() {
  // The encoder may still hold a reference to the previous frame's buffer.
  if (const int rc = av_frame_make_writable(frame_); rc < 0) return std::unexpected(av_failure("av_frame_make_writable", rc));
  constexpr float kScale = 1.0f / 32768.0f;
  auto it = pending_.begin();
  for (std::uint32_t i = 0; i < FRAMES_PER_PACKET; ++i) {
    // Splits interleaved samples into planes: L0 R0 L1 R1 becomes L0 L1 and R0 R1.
    for (std::uint32_t c = 0; c < channels_; ++c, ++it) {
      reinterpret_cast<float*>(frame_->extended_data[c])[i] = static_cast<float>(*it) * kScale;
    }
  }
  frame_->pts = next_pts_;
  if (const int rc = avcodec_send_frame(ctx_, frame_); rc < 0) return std::unexpected(av_failure("avcodec_send_frame", rc));
  next_pts_ += FRAMES_PER_PACKET;
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t{FRAMES_PER_PACKET} * channels_);
  return {};
}

std::expected<std::vector<audio::EncodedAudio>, std::string> AacEncoder::encode(const traits::AudioChunk& chunk) {
  if (ctx_ == nullptr) return std::unexpected(std::string("audio encoder: encode() before configure()"));
  const auto samples = audio::pcm_f32le_to_i16(chunk.samples);
  // Only whole frames are queued: 5 stereo samples give 2 frames and the fifth is left out, which
  // keeps the channels aligned.
  if (samples.size() >= channels_) {
    const std::uint64_t frames = samples.size() / channels_;
    anchors_.emplace_back(frames_total_, chunk.timestamp_us);
    frames_total_ += frames;
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + std::ptrdiff_t(frames * channels_));
  }
  // Left by an earlier call that still had packets to return. This chunk is already queued, so the
  // next call encodes it.
  if (held_error_) {
    std::string error = std::move(*held_error_);
    held_error_.reset();
    return std::unexpected(std::move(error));
  }

  std::vector<audio::EncodedAudio> out;
  auto fail = [&](std::string error) -> std::expected<std::vector<audio::EncodedAudio>, std::string> {
    if (out.empty()) return std::unexpected(std::move(error));
    held_error_ = std::move(error);
    return std::move(out);
  };
  const std::size_t packet_samples = std::size_t{FRAMES_PER_PACKET} * channels_;
  for (;;) {
    int rc = avcodec_receive_packet(ctx_, packet_);
    // EAGAIN means the codec wants input; it may take more than one frame before a packet comes
    // out.
    while (rc == AVERROR(EAGAIN) && pending_.size() >= packet_samples) {
      if (auto sent = send_frame(); !sent) return fail(std::move(sent.error()));
      rc = avcodec_receive_packet(ctx_, packet_);
    }
    if (rc == AVERROR(EAGAIN)) break;
    if (rc < 0) return fail(av_failure("avcodec_receive_packet", rc));
    audio::EncodedAudio packet;
    packet.payload.assign(packet_->data, packet_->data + packet_->size);
    packet.timestamp_us = packet_timestamp(anchors_, packets_out_);
    ++packets_out_;
    av_packet_unref(packet_);
    out.push_back(std::move(packet));
  }
  return out;
}

}  // namespace corvane_host_linux::audio_encoder
