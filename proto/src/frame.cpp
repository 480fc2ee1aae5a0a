/*
 * Reads and writes frames: an 8-byte header with type, flags, 16-bit counter and 32-bit body
 * length, both numbers big-endian, followed by the body. It also judges whether the flags fit the
 * message type and splits a timestamp off media data.
 */
#include "corvane_proto/frame.h"

#include <cstring>
#include <limits>

#include "corvane_proto/message_type.h"

namespace corvane_proto {

std::optional<FrameHeader> parse_frame_header(ByteView frame) noexcept {
  if (frame.size() < FRAME_HEADER_LEN) return std::nullopt;
  FrameHeader h;
  h.msg_type = frame[0];
  h.flags = frame[1];
  // High byte first: bytes 01 02 give 258.
  h.counter = static_cast<std::uint16_t>((frame[2] << 8) | frame[3]);
  // Widened before shifting, because a byte promotes to int and shifting by 24 could reach the
  // sign bit.
  h.body_len = (static_cast<std::uint32_t>(frame[4]) << 24) | (static_cast<std::uint32_t>(frame[5]) << 16) |
               (static_cast<std::uint32_t>(frame[6]) << 8) | static_cast<std::uint32_t>(frame[7]);
  return h;
}

// The body is a view into the caller's buffer, which must outlive the Frame. Unless the rule is
// Exact, the body is all that follows the header, whatever body_len says.
std::optional<Frame> parse_frame(ByteView frame, BodyLength rule) noexcept {
  const auto header = parse_frame_header(frame);
  if (!header) return std::nullopt;
  const ByteView body = frame.subspan(FRAME_HEADER_LEN);
  if (rule == BodyLength::Exact && body.size() != header->body_len) return std::nullopt;
  return Frame{*header, body};
}

// The frame must already have its final size, header room included, since the length is derived
// from it.
void put_frame_header(Bytes& frame, std::uint8_t msg_type, std::uint8_t flags, std::uint16_t counter) noexcept {
  const auto len = static_cast<std::uint32_t>(frame.size() - FRAME_HEADER_LEN);
  frame[0] = msg_type;
  frame[1] = flags;
  frame[2] = static_cast<std::uint8_t>(counter >> 8);
  frame[3] = static_cast<std::uint8_t>(counter);
  frame[4] = static_cast<std::uint8_t>(len >> 24);
  frame[5] = static_cast<std::uint8_t>(len >> 16);
  frame[6] = static_cast<std::uint8_t>(len >> 8);
  frame[7] = static_cast<std::uint8_t>(len);
}

Bytes build_raw_message(std::uint8_t msg_type, std::uint8_t flags, std::uint16_t counter, ByteView body) {
  Bytes out(FRAME_HEADER_LEN + body.size());
  // An empty view may have a null pointer, which memcpy must not be given.
  if (!body.empty()) std::memcpy(out.data() + FRAME_HEADER_LEN, body.data(), body.size());
  put_frame_header(out, msg_type, flags, counter);
  return out;
}

std::expected<Bytes, EncodeError> build_message(std::uint8_t msg_type, const Value& value) {
  const std::size_t size = msgpack::encoded_size(value);
  // The header's length field has 32 bits.
  if (size > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(EncodeError::BodyTooLarge);
  // Encode straight behind a reserved header: one allocation, no second copy.
  const auto len = static_cast<std::uint32_t>(size);
  const std::uint8_t header[FRAME_HEADER_LEN] = {msg_type,
                                                 0,
                                                 0,
                                                 0,
                                                 static_cast<std::uint8_t>(len >> 24),
                                                 static_cast<std::uint8_t>(len >> 16),
                                                 static_cast<std::uint8_t>(len >> 8),
                                                 static_cast<std::uint8_t>(len)};
  msgpack::Writer w(FRAME_HEADER_LEN + size);
  w.append_raw(header).value(value);
  return std::move(w).take();
}

SealCheck check_sealing(std::uint8_t msg_type, std::uint8_t flags) noexcept {
  if ((flags & FLAG_ENCRYPTED) == 0) {
    // Lookup before "::" ignores variables, so this reaches the namespace although the parameter
    // has the same name.
    return msg_type::sealed_only(msg_type) ? SealCheck::MissingEncryptedFlag : SealCheck::Plain;
  }
  return (flags & FLAG_V2) != 0 ? SealCheck::Sealed : SealCheck::UnsupportedSealVersion;
}

MediaPayload split_media_plaintext(std::uint8_t flags, ByteView plaintext) noexcept {
  MediaPayload m;
  m.codec_config = (flags & FLAG_CODEC_CONFIG) != 0;
  m.keyframe = (flags & FLAG_KEYFRAME) != 0;
  m.payload = plaintext;
  // Codec config data keeps all its bytes even with the timestamp flag set. So does a plaintext
  // under 8 bytes, while exactly 8 leave an empty payload.
  if (!m.codec_config && (flags & FLAG_TIMESTAMP) != 0 && plaintext.size() >= 8) {
    m.capture_timestamp_us = get_u64_be(plaintext.data());
    m.payload = plaintext.subspan(8);
  }
  return m;
}

}  // namespace corvane_proto
