/*
 * Converts video streams between start-code and length-prefixed framing, and tells H.264 from HEVC
 * by the type bits in a unit's first byte. Splitting yields copied units without start codes,
 * which the joining, codec and parameter-set functions work on. Splitting and joining again gives
 * every unit the same start code.
 */
#include "corvane_proto/annex_b.h"

#include <cstddef>

namespace corvane_proto::annex_b {

namespace {

struct StartCode {
  std::size_t begin;  // first byte of the start code
  std::size_t end;    // first byte after it
};

}  // namespace

std::vector<Bytes> split_annex_b(ByteView bytes) {
  std::vector<Bytes> units;
  const std::size_t n = bytes.size();
  if (n < 3) return units;
  std::vector<StartCode> codes;
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      // A zero just before 00 00 01 belongs to the start code, not to the previous unit. In 00 00
      // 00 01 the match is at i = 1, so begin is 0 and end is 4. Bytes ahead of the first start
      // code are dropped.
      const bool four = i > 0 && bytes[i - 1] == 0;
      codes.push_back({four ? i - 1 : i, i + 3});
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t from = codes[k].end;
    const std::size_t to = k + 1 < codes.size() ? codes[k + 1].begin : n;
    // Back-to-back start codes leave an empty unit, which is dropped.
    if (to > from) units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return units;
}

Bytes join_annex_b(const std::vector<Bytes>& units) {
  std::size_t total = 0;
  for (const auto& u : units) total += 4 + u.size();
  Bytes out;
  out.reserve(total);
  for (const auto& u : units) {
    out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes with_four_byte_start_codes(ByteView bytes) { return join_annex_b(split_annex_b(bytes)); }

Bytes to_annex_b(ByteView length_prefixed) {
  Bytes out;
  out.reserve(length_prefixed.size() + 16);
  std::size_t offset = 0;
  const std::size_t n = length_prefixed.size();
  while (n - offset >= 4) {
    const std::uint64_t len = (std::uint64_t{length_prefixed[offset]} << 24) |
                              (std::uint64_t{length_prefixed[offset + 1]} << 16) |
                              (std::uint64_t{length_prefixed[offset + 2]} << 8) | length_prefixed[offset + 3];
    // A length running past the input ends the conversion and keeps the units already written.
    // This check also keeps offset within n, so the unsigned n - offset cannot wrap.
    if (len > n - offset - 4) break;
    out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
    const auto from = length_prefixed.begin() + static_cast<std::ptrdiff_t>(offset + 4);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(len));
    offset += 4 + static_cast<std::size_t>(len);
  }
  return out;
}

bool starts_with_start_code(ByteView b) noexcept {
  if (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) return true;
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

std::optional<Codec> detect_codec(const std::vector<Bytes>& units) {
  bool h264_sets = false;
  for (const auto& u : units) {
    if (u.empty()) continue;
    const std::uint8_t b = u[0];
    // The mask ignores the top bit and the lowest bit, leaving HEVC type 32 (VPS): 0x40 >> 1 = 32.
    // A match decides at once, even after an H.264 parameter set was seen.
    if ((b & 0x7E) == 0x40) return Codec::Hevc;
    const std::uint8_t t = b & 0x1F;
    if (t == 7 || t == 8) h264_sets = true;
  }
  if (h264_sets) return Codec::H264;
  // HEVC types 33 and 34 (SPS, PPS) count only when no unit looked like an H.264 set; 0x42 gives
  // 33.
  for (const auto& u : units) {
    if (u.empty()) continue;
    const std::uint8_t t = (u[0] >> 1) & 0x3F;
    if (t == 33 || t == 34) return Codec::Hevc;
  }
  return std::nullopt;
}

bool is_parameter_set(Codec codec, ByteView unit) noexcept {
  if (unit.empty()) return false;
  if (codec == Codec::H264) {
    const std::uint8_t t = unit[0] & 0x1F;
    return t == 7 || t == 8;
  }
  // HEVC keeps its type in bits 1 to 6, H.264 in the low five, so the codec must be known before
  // the byte is read.
  const std::uint8_t t = (unit[0] >> 1) & 0x3F;
  return t >= 32 && t <= 34;
}

}  // namespace corvane_proto::annex_b
