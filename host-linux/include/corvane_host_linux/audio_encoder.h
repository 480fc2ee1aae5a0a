// The host's AAC encoder on FFmpeg: AacEncoder compresses captured system
// audio with libavcodec's native "aac" encoder (AAC LC, packets of 1024
// frames). Each chunk is first taken to 16-bit samples (pcm_f32le_to_i16,
// which clips at full scale), queued, and handed to the encoder as planar
// float 1024 frames at a time; every packet that completes during a call is
// returned, oldest first.
//
// configure answers the encoder's extradata, which for AAC is the
// AudioSpecificConfig a receiver decodes with: 11 90 for 48 kHz stereo LC,
// followed by FFmpeg's explicit "no SBR" extension (56 E5 00).
//
// Packet timestamps come from the chunks' own: one anchor per accepted
// chunk (the index of its first frame and its timestamp), and packet n takes
// the timestamp of the last chunk that starts at or before frame n x 1024
// (packet_timestamp). With 480-frame chunks stamped t0, t1, t2 ... the
// packets get t0, t2, t4 ...
//
// A fill that fails after packets came out of the same call does not lose
// them: they are returned, and the failure is the answer of the next call
// (which still accepts its chunk). Nothing is logged here; the owner logs.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_host_core/platform/audio_encoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace corvane_host_linux::audio_encoder {

namespace audio = corvane_host_core::audio;
namespace traits = corvane_host_core::traits;

inline constexpr std::uint32_t FRAMES_PER_PACKET = 1024;

// (index of a chunk's first frame, the chunk's timestamp in microseconds).
using Anchor = std::pair<std::uint64_t, std::uint64_t>;

// The timestamp of packet number `packets_out`: drops the anchors that a
// later anchor at or before its first frame replaces, then answers the
// first one's timestamp (0 when there is none).
std::uint64_t packet_timestamp(std::deque<Anchor>& anchors, std::uint64_t packets_out);

// Whether this FFmpeg has the native AAC encoder.
bool aac_encoder_available();

class AacEncoder final : public audio::AudioEncoder {
 public:
  AacEncoder() = default;
  ~AacEncoder() override;
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // Opens the encoder (a second call opens a new one and starts counting
  // afresh); the AudioSpecificConfig or the failing call's text.
  std::expected<audio::Bytes, std::string> configure(std::uint32_t sample_rate, std::uint16_t channels,
                                                     std::uint32_t bit_rate) override;
  std::expected<std::vector<audio::EncodedAudio>, std::string> encode(const traits::AudioChunk& chunk) override;

  std::uint64_t frames_total() const noexcept { return frames_total_; }
  std::uint64_t packets_out() const noexcept { return packets_out_; }
  const std::deque<std::int16_t>& pending() const noexcept { return pending_; }
  const std::deque<Anchor>& anchors() const noexcept { return anchors_; }

 private:
  std::expected<void, std::string> send_frame();
  void close();

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::deque<std::int16_t> pending_;
  std::deque<Anchor> anchors_;
  std::uint64_t frames_total_ = 0;
  std::uint64_t packets_out_ = 0;
  std::int64_t next_pts_ = 0;
  std::uint32_t channels_ = 0;
  std::optional<std::string> held_error_;  // a failure after packets came out, for the next call
};

}  // namespace corvane_host_linux::audio_encoder
