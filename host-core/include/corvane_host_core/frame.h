// Host media framing: one encoded video or audio packet becomes the list of
// sealed VIDEO_FRAME / AUDIO_FRAME frames to hand to the transport.
//
// Flags of the frames built here:
//   codec configuration (video or audio)   0x0d
//   whole video payload                    0x0c | 0x02 keyframe | 0x20 timestamp prefix
//   video fragment                         0x1c | 0x02 keyframe (the timestamp bit travels
//                                                 in the fragment header's flags byte)
//   audio payload                          0x0c | 0x20 timestamp prefix
// Every frame carries the next value of one wrapping u16 sequence shared by
// video and audio; every fragmented payload takes the next u32 message id.
// Payloads are never sent unsealed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/audio.h"
#include "corvane_host_core/error.h"
#include "corvane_host_core/platform/video_encoder.h"

namespace corvane_host_core::frame {

using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<Bytes>;

// The most fragments of one video payload the viewer reassembles (its
// reassembler's bound; tests/media_agreement_test.cpp checks that the two
// agree): a payload that would need more is never sent.
inline constexpr std::size_t MAX_VIDEO_FRAGMENTS = 64;

// Codec negotiation (host order wins) belongs to this module's callers as
// well; it lives with the codec values.
using traits::negotiate_codec;

class FrameSender {
 public:
  // The viewer's CLIENT_INFO answer on fragments.
  enum class PeerFragmentation : std::uint8_t { Unstated, Yes, No };

  // The frames for one video packet, in sending order: the configuration
  // frame when the packet carries parameter sets, then the payload as one
  // frame or as fragments. A plaintext over 65000 bytes towards a viewer
  // that refuses fragments is dropped with a warning (the configuration
  // frame, if any, is still returned). So is a plaintext that would need
  // more than 64 fragments, which no viewer reassembles (over 4,160,000
  // bytes): it is never sealed, a warning is logged at the 1st, 2nd, 4th
  // ... such payload, and take_keyframe_request() answers true once, so
  // that the caller asks the encoder for a keyframe (the stream cannot go on
  // without the lost payload). Fails on an empty payload or when sealing
  // fails.
  std::expected<Frames, Error> build_video(corvane_core::crypto::NoiseSession& session,
                                           const traits::EncodedPacket& packet);
  // Whether a video payload was refused as oversized since the last call;
  // resets the request.
  bool take_keyframe_request() noexcept { return std::exchange(keyframe_wanted_, false); }
  // The frames for one audio packet. Audio is never fragmented: a plaintext
  // over 65000 bytes fails and nothing is returned.
  std::expected<Frames, Error> build_audio(corvane_core::crypto::NoiseSession& session,
                                           const audio::EncodedAudio& packet);

  // CLIENT_INFO element 4, unchanged (absent: the viewer did not say).
  void set_peer_fragmentation(std::optional<bool> accepts) noexcept;
  // CLIENT_INFO element 5.
  void set_media_timestamps(bool enabled) noexcept { media_timestamps_ = enabled; }

  PeerFragmentation peer_fragmentation() const noexcept { return peer_fragmentation_; }
  bool media_timestamps() const noexcept { return media_timestamps_; }
  std::uint32_t next_message_id() const noexcept { return next_message_id_; }
  std::uint16_t next_sequence() const noexcept { return next_sequence_; }

 private:
  std::uint16_t take_sequence() noexcept { return next_sequence_++; }
  // A piece sealed behind 8 bytes of room as a frame with the next counter.
  Bytes framed(Bytes sealed_with_room, std::uint8_t msg_type, std::uint8_t flags) noexcept;
  // The payload, or the payload behind an 8-byte big-endian timestamp
  // built in `storage`.
  std::span<const std::uint8_t> plaintext_of(const Bytes& payload, std::uint64_t timestamp_us, Bytes& storage) const;

  std::uint32_t next_message_id_ = 0;
  std::uint16_t next_sequence_ = 0;
  PeerFragmentation peer_fragmentation_ = PeerFragmentation::Unstated;
  bool media_timestamps_ = false;
  bool keyframe_wanted_ = false;
  corvane_core::logging::RateLimitedLog oversized_log_{corvane_core::logging::RateLimitedLog::POWERS_OF_TWO};
};

}  // namespace corvane_host_core::frame
