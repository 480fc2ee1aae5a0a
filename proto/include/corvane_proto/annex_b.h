// Annex B byte streams of H.264 and HEVC: NAL units behind start codes
// (00 00 01 or 00 00 00 01). Both roles use this module: the host rewrites
// its encoder's output to 4-byte start codes, the viewer splits what it
// receives into NAL units for its decoder. Plain functions on bytes; none
// fails or throws on what a peer sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane_proto::annex_b {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t START_CODE[4] = {0, 0, 0, 1};

// The NAL units of an Annex B stream, in order, each without its start code
// (the first byte is the NAL unit header). A start code is 00 00 01, or
// 00 00 00 01 when a zero byte precedes it. Bytes before the first start
// code and units of length 0 are dropped; zero bytes at the end of a unit
// stay part of it, except the one zero a following 4-byte start code takes.
// Input shorter than 3 bytes, or without a start code, gives no unit.
std::vector<Bytes> split_annex_b(ByteView bytes);

// The units joined behind 4-byte start codes, in order.
Bytes join_annex_b(const std::vector<Bytes>& units);
// `bytes` as Annex B again, with every start code 4 bytes long.
Bytes with_four_byte_start_codes(ByteView bytes);

// Length-prefixed NAL units (each behind a 4-byte big-endian length) as
// Annex B with 4-byte start codes. The walk stops at a length that runs
// past the end, or when fewer than 4 bytes remain; the units before it are
// kept.
Bytes to_annex_b(ByteView length_prefixed);

// True when `bytes` begins with a start code (3 or 4 bytes).
bool starts_with_start_code(ByteView bytes) noexcept;

enum class Codec : std::uint8_t { H264, Hevc };

// The codec of a configuration's NAL units: HEVC as soon as a video
// parameter set (first byte & 0x7E == 0x40) appears, even after H.264
// parameter sets; else H.264 when an H.264 sequence or picture parameter
// set (first byte & 0x1F is 7 or 8) appeared; else HEVC when a unit has the
// HEVC type 33 or 34 (sequence or picture parameter set); else nothing.
std::optional<Codec> detect_codec(const std::vector<Bytes>& units);

// Whether a unit (first byte = its header) is a parameter set of `codec`:
// H.264 types 7 and 8, HEVC types 32, 33 and 34.
bool is_parameter_set(Codec codec, ByteView unit) noexcept;

}  // namespace corvane_proto::annex_b
