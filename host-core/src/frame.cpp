/*
 * Turns encoded video and audio packets into sealed wire frames ready to send. Each build call
 * first seals the codec configuration, if the packet has one, then the payload with an optional
 * timestamp in front, and framed() writes the header with the next sequence number. Video may be
 * split into fragments, depending on the peer's stated support and a fragment limit; audio is
 * always one frame. The sender keeps the sequence, the message id and the keyframe request between
 * calls, so frames should go out in the order they were built.
 */
#include "corvane_host_core/frame.h"

#include <cstring>

#include <fmt/format.h>

#include "corvane_core/logging.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_host_core::frame {

namespace {

namespace logging = corvane_core::logging;
namespace msg = corvane_proto::msg_type;
using corvane_core::crypto::FRAGMENT_CHUNK_LEN;
using corvane_core::crypto::SealedPayload;
using corvane_proto::FLAG_CODEC_CONFIG;
using corvane_proto::FLAG_FRAGMENT;
using corvane_proto::FLAG_KEYFRAME;
using corvane_proto::FLAG_TIMESTAMP;
using corvane_proto::FLAGS_SEALED;
using corvane_proto::FRAME_HEADER_LEN;

constexpr std::string_view kTarget = "corvane_host_core::frame";

}  // namespace


// Three states are kept because build_video() drops oversized frames only on an explicit No; a
// peer that said nothing still gets fragments.
void FrameSender::set_peer_fragmentation(std::optional<bool> accepts) noexcept {
  if (!accepts) {
    peer_fragmentation_ = PeerFragmentation::Unstated;
  } else {
    peer_fragmentation_ = *accepts ? PeerFragmentation::Yes : PeerFragmentation::No;
  }
}

// Expects a buffer sealed with FRAME_HEADER_LEN bytes of room, which the header fills. Each call
// uses up one sequence number, so it must run once per frame, in sending order.
Bytes FrameSender::framed(Bytes sealed_with_room, std::uint8_t msg_type, std::uint8_t flags) noexcept {
  corvane_proto::put_frame_header(sealed_with_room, msg_type, flags, take_sequence());
  return sealed_with_room;
}

// Returns a view, not a copy: into payload when timestamps are off, otherwise into storage, which
// then holds 8 big-endian timestamp bytes and the payload. Both must outlive the view.
std::span<const std::uint8_t> FrameSender::plaintext_of(const Bytes& payload, std::uint64_t timestamp_us,
                                                        Bytes& storage) const {
  if (!media_timestamps_) return payload;
  Bytes& out = storage;
  out.resize(8 + payload.size());
  corvane_proto::put_u64_be(out.data(), timestamp_us);
  if (!payload.empty()) std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

std::expected<Frames, Error> FrameSender::build_video(corvane_core::crypto::NoiseSession& session,
                                                      const traits::EncodedPacket& packet) {
  if (packet.payload.empty()) return std::unexpected(Error("build_video: empty packet"));
  Frames frames;
  if (packet.codec_config && !packet.codec_config->empty()) {
    auto sealed = session.encrypt_v2(*packet.codec_config, FRAME_HEADER_LEN);
    if (!sealed) return std::unexpected(Error(sealed.error()));
    frames.push_back(framed(std::move(*sealed), msg::VIDEO_FRAME, FLAGS_SEALED | FLAG_CODEC_CONFIG));
  }

  Bytes stamped;
  const auto plaintext = plaintext_of(packet.payload, packet.timestamp_us, stamped);
  if (plaintext.size() > FRAGMENT_CHUNK_LEN && peer_fragmentation_ == PeerFragmentation::No) {
    logging::warn(kTarget, "oversized frame dropped: peer advertises no fragmentation (never plaintext)",
                  {{"len", plaintext.size()}});
    // The frames built so far still go out, so a codec configuration reaches the peer even when
    // its picture is dropped.
    return frames;
  }

  // Rounds up: a plaintext one byte longer than FRAGMENT_CHUNK_LEN needs two fragments. The 8
  // timestamp bytes count towards the size.
  const std::size_t fragments = (plaintext.size() + FRAGMENT_CHUNK_LEN - 1) / FRAGMENT_CHUNK_LEN;
  if (fragments > MAX_VIDEO_FRAGMENTS) {
    // Set on each refusal, outside the log limiter, because later pictures may depend on the one
    // that is lost here.
    keyframe_wanted_ = true;
    if (const auto count = oversized_log_.admit()) {
      logging::warn(kTarget, "oversized video payload refused — more than 64 fragments; keyframe requested",
                    {{"len", plaintext.size()}, {"fragments", fragments}, {"refused_total", count->total}});
    }
    return frames;
  }

  // Taken after the drop checks, so a dropped packet uses up no message id.
  const std::uint32_t message_id = next_message_id_++;
  const std::uint8_t key = packet.keyframe ? FLAG_KEYFRAME : 0;
  const std::uint8_t kind = static_cast<std::uint8_t>((media_timestamps_ ? FLAG_TIMESTAMP : 0) | key);
  auto sealed = session.encrypt_v2_single_or_fragment(plaintext, message_id, kind, FRAME_HEADER_LEN);
  if (!sealed) return std::unexpected(Error(sealed.error()));

  if (sealed->kind == SealedPayload::Kind::Single) {
    frames.push_back(
        framed(std::move(sealed->pieces.front()), msg::VIDEO_FRAME, static_cast<std::uint8_t>(FLAGS_SEALED | kind)));
    return frames;
  }
  // The outer header of a fragment carries no timestamp flag; that flag travels in the kind handed
  // to the sealing call above.
  const auto fragment_flags = static_cast<std::uint8_t>(FLAGS_SEALED | FLAG_FRAGMENT | key);
  frames.reserve(frames.size() + sealed->pieces.size());
  for (Bytes& piece : sealed->pieces) frames.push_back(framed(std::move(piece), msg::VIDEO_FRAME, fragment_flags));
  return frames;
}

std::expected<Frames, Error> FrameSender::build_audio(corvane_core::crypto::NoiseSession& session,
                                                      const audio::EncodedAudio& packet) {
  if (packet.payload.empty()) return std::unexpected(Error("build_audio: empty packet"));
  Frames frames;
  if (packet.config && !packet.config->empty()) {
    auto sealed = session.encrypt_v2(*packet.config, FRAME_HEADER_LEN);
    if (!sealed) return std::unexpected(Error(sealed.error()));
    frames.push_back(framed(std::move(*sealed), msg::AUDIO_FRAME, FLAGS_SEALED | FLAG_CODEC_CONFIG));
  }
  Bytes stamped;
  const auto plaintext = plaintext_of(packet.payload, packet.timestamp_us, stamped);
  // An oversized packet is an error for the caller here, unlike in build_video(), which drops it
  // and returns what it has.
  if (plaintext.size() > FRAGMENT_CHUNK_LEN) {
    return std::unexpected(
        Error(fmt::format("build_audio: oversized audio packet ({} B) — never fragmented", plaintext.size())));
  }
  auto sealed = session.encrypt_v2(plaintext, FRAME_HEADER_LEN);
  if (!sealed) return std::unexpected(Error(sealed.error()));
  const auto flags = static_cast<std::uint8_t>(FLAGS_SEALED | (media_timestamps_ ? FLAG_TIMESTAMP : 0));
  frames.push_back(framed(std::move(*sealed), msg::AUDIO_FRAME, flags));
  return frames;
}

}  // namespace corvane_host_core::frame
