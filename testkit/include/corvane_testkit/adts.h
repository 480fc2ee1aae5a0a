// ADTS, the framing in which the ffmpeg program reads and writes raw AAC:
// the audio tests split ffmpeg's AAC into the packets and AudioSpecificConfig
// a host sends, and frame our packets for ffmpeg to decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane_testkit::adts {

using Bytes = std::vector<std::uint8_t>;

struct Stream {
  Bytes audio_specific_config;  // from the first header
  std::vector<Bytes> packets;   // raw access units, headers removed
};

// Splits an ADTS stream; nothing when a header is malformed.
inline std::optional<Stream> split(std::span<const std::uint8_t> bytes) {
  Stream s;
  std::size_t p = 0;
  while (p + 7 <= bytes.size()) {
    const std::uint8_t* h = bytes.data() + p;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return std::nullopt;
    const bool protection_absent = (h[1] & 0x01) != 0;
    const std::size_t header = protection_absent ? 7 : 9;
    const std::size_t length = ((h[3] & 0x03u) << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
    if (length < header || p + length > bytes.size()) return std::nullopt;
    if (s.packets.empty()) {
      const unsigned object_type = ((h[2] >> 6) & 0x03u) + 1;
      const unsigned index = (h[2] >> 2) & 0x0Fu;
      const unsigned channels = ((h[2] & 0x01u) << 2) | (h[3] >> 6);
      s.audio_specific_config = {static_cast<std::uint8_t>((object_type << 3) | (index >> 1)),
                                 static_cast<std::uint8_t>(((index & 1u) << 7) | (channels << 3))};
    }
    s.packets.emplace_back(h + header, h + length);
    p += length;
  }
  if (p != bytes.size()) return std::nullopt;
  return s;
}

// One raw packet framed for the two-byte AudioSpecificConfig `asc`.
inline Bytes frame(std::span<const std::uint8_t> asc, std::span<const std::uint8_t> packet) {
  const unsigned object_type = asc[0] >> 3;
  const unsigned index = ((asc[0] & 0x07u) << 1) | (asc[1] >> 7);
  const unsigned channels = (asc[1] >> 3) & 0x0Fu;
  const std::size_t length = packet.size() + 7;
  Bytes out = {0xFF,
               0xF1,
               static_cast<std::uint8_t>(((object_type - 1) << 6) | (index << 2) | (channels >> 2)),
               static_cast<std::uint8_t>(((channels & 3u) << 6) | ((length >> 11) & 0x03u)),
               static_cast<std::uint8_t>((length >> 3) & 0xFFu),
               static_cast<std::uint8_t>(((length & 0x07u) << 5) | 0x1F),
               0xFC};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

}  // namespace corvane_testkit::adts
