// The message frame: an 8-byte header, then the body.
//
//   [u8 msg_type][u8 flags][u16 BE counter][u32 BE body_len][body_len bytes]
//
// One frame is one WebSocket message. The counter numbers the frames of a
// media stream (codec configuration and every fragment included) and is 0 on
// every other frame.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "corvane_proto/codec.h"

namespace corvane_proto {

inline constexpr std::size_t FRAME_HEADER_LEN = 8;

// Flag bits. Bits 6 and 7 are never set; receivers ignore bits they do not test.
inline constexpr std::uint8_t FLAG_CODEC_CONFIG = 0x01;  // codec configuration, not a media packet
inline constexpr std::uint8_t FLAG_KEYFRAME = 0x02;
inline constexpr std::uint8_t FLAG_ENCRYPTED = 0x04;     // sealed with the session keys
inline constexpr std::uint8_t FLAG_V2 = 0x08;            // the only sealing version; always with 0x04
inline constexpr std::uint8_t FLAG_FRAGMENT = 0x10;      // one sealed fragment of a larger video frame
inline constexpr std::uint8_t FLAG_TIMESTAMP = 0x20;     // plaintext starts with a u64 BE capture time (µs)

// Flags of a sealed frame: 0x0c.
inline constexpr std::uint8_t FLAGS_SEALED = FLAG_ENCRYPTED | FLAG_V2;

struct FrameHeader {
  std::uint8_t msg_type = 0;
  std::uint8_t flags = 0;
  std::uint16_t counter = 0;
  std::uint32_t body_len = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// The header of a frame; absent when fewer than 8 bytes are present.
std::optional<FrameHeader> parse_frame_header(ByteView frame) noexcept;

// How a receiver treats a body length that differs from the bytes present.
enum class BodyLength : std::uint8_t {
  Exact,      // the frame is dropped (the host's rule)
  AsPresent,  // every byte after the header is the body (the viewer's rule)
};

struct Frame {
  FrameHeader header;
  ByteView body;  // a view into the frame's bytes
};

// Absent for a frame shorter than 8 bytes, and under BodyLength::Exact for
// one whose body_len differs from the bytes after the header.
std::optional<Frame> parse_frame(ByteView frame, BodyLength rule) noexcept;
std::optional<Frame> parse_frame(Bytes&& frame, BodyLength rule) = delete;  // the body view would dangle

// A frame built with one allocation of exactly 8 + body bytes. The body must
// be shorter than 4 GiB.
Bytes build_raw_message(std::uint8_t msg_type, std::uint8_t flags, std::uint16_t counter, ByteView body);

// Turns `frame`, whose body already follows 8 bytes of room, into a complete
// frame by writing the header there (the body length is the rest). The frame
// must hold at least 8 bytes and less than 4 GiB.
void put_frame_header(Bytes& frame, std::uint8_t msg_type, std::uint8_t flags, std::uint16_t counter) noexcept;

enum class EncodeError : std::uint8_t {
  BodyTooLarge,  // the encoded value would not fit the u32 body length
};

// `value` as a MessagePack body in a plain frame (flags 0, counter 0).
std::expected<Bytes, EncodeError> build_message(std::uint8_t msg_type, const Value& value);

// What the flags say about a frame's sealing, for the given type.
enum class SealCheck : std::uint8_t {
  Plain,                   // flags without 0x04, on a type that may travel plain
  Sealed,                  // 0x04 with 0x08: open with the session keys
  MissingEncryptedFlag,    // a type that only travels sealed, without 0x04
  UnsupportedSealVersion,  // 0x04 without 0x08
};

SealCheck check_sealing(std::uint8_t msg_type, std::uint8_t flags) noexcept;

// The parts of an opened media plaintext (video or audio).
struct MediaPayload {
  bool codec_config = false;
  bool keyframe = false;
  std::optional<std::uint64_t> capture_timestamp_us;
  ByteView payload;
};

// A codec-configuration plaintext is taken whole. Otherwise, with 0x20 set
// and at least 8 bytes present, the first 8 bytes are the timestamp and the
// rest (possibly empty) is the payload.
MediaPayload split_media_plaintext(std::uint8_t flags, ByteView plaintext) noexcept;

// Writes `v` as 8 big-endian bytes at `out`.
inline void put_u64_be(std::uint8_t* out, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}
inline std::uint64_t get_u64_be(const std::uint8_t* in) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace corvane_proto
