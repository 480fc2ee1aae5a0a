/*
 * Builds the clock-trace ping and turns the matching pong into a round-trip time and clock offset.
 * A pong body goes through decode, then from_pong adds the local receive time t4. Either step
 * returns nullopt for input it cannot use.
 */
#include "corvane_proto/media_trace.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "corvane_proto/frame.h"

namespace corvane_proto::media_trace {

namespace {
constexpr std::uint8_t kMagic[4] = {'C', 'V', 'C', 'T'};
constexpr std::uint8_t kVersion = 0x01;
constexpr std::uint8_t kKindPing = 0x01;
constexpr std::uint8_t kKindPong = 0x02;
}  // namespace

Bytes ClockTracePing::encode(std::uint64_t t1) {
  Bytes out(CLOCK_TRACE_PING_LEN);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  out[5] = kKindPing;
  put_u64_be(out.data() + 6, t1);
  return out;
}

std::optional<ClockTracePong> ClockTracePong::decode(ByteView body) noexcept {
  if (body.size() != CLOCK_TRACE_PONG_LEN) return std::nullopt;
  if (std::memcmp(body.data(), kMagic, 4) != 0 || body[4] != kVersion || body[5] != kKindPong) return std::nullopt;
  return ClockTracePong{get_u64_be(body.data() + 6), get_u64_be(body.data() + 14), get_u64_be(body.data() + 22)};
}

// Takes t1 and t4 from the local clock, t2 and t3 from the peer's. With 100, 1150, 1160 and t4 =
// 130, the round trip is 30 - 10 = 20 and the offset (1050 + 1030) / 2 = 1040.
std::optional<ClockSample> ClockSample::from_pong(const ClockTracePong& pong, std::uint64_t t4) noexcept {
  const std::uint64_t t1 = pong.t1, t2 = pong.t2, t3 = pong.t3;
  // Reversed pairs would wrap the unsigned subtractions below.
  if (t4 < t1 || t3 < t2) return std::nullopt;
  const std::uint64_t local_span = t4 - t1;
  const std::uint64_t peer_span = t3 - t2;
  if (local_span < peer_span) return std::nullopt;

  // Each difference fits in 65 signed bits, their sum in 66.
  __extension__ typedef __int128 Wide;
  const Wide sum = (static_cast<Wide>(t2) - static_cast<Wide>(t1)) + (static_cast<Wide>(t3) - static_cast<Wide>(t4));
  const Wide half = sum / 2;  // truncates toward zero
  if (half > std::numeric_limits<std::int64_t>::max() || half < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }

  ClockSample s;
  s.rtt_us = local_span - peer_span;
  s.offset_us = static_cast<std::int64_t>(half);
  // Averages without overflow: shared bits plus half the differing ones, rounded down.
  s.peer_mid_us = (t2 & t3) + ((t2 ^ t3) >> 1);
  s.local_mid_us = (t1 & t4) + ((t1 ^ t4) >> 1);
  return s;
}

// Without tracing, the payload is just ping_time as eight big-endian bytes, with no header.
Bytes viewer_clock_ping_payload(bool clock_trace, std::uint64_t ping_time, std::uint64_t trace_time) {
  if (clock_trace) return ClockTracePing::encode(trace_time);
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ping_time >> (56 - 8 * i));
  return out;
}

}  // namespace corvane_proto::media_trace
