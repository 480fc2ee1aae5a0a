// A four-timestamp clock probe carried in the sealed E2E_PING and E2E_PONG
// bodies: the round trip and the offset between the local clock and the
// peer's, so that media timestamps of two machines can be lined up in
// diagnostics.
//
//   ping, 14 bytes: "CVCT" 0x01 0x01 t1
//   pong, 30 bytes: "CVCT" 0x01 0x02 t1 t2 t3
//
// Timestamps are u64 big-endian microseconds, each side on its own monotonic
// clock: t1 the pinger sends, t2 the peer receives, t3 the peer answers, t4
// the pinger receives the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane_proto/codec.h"

namespace corvane_proto::media_trace {

inline constexpr std::size_t CLOCK_TRACE_PING_LEN = 14;
inline constexpr std::size_t CLOCK_TRACE_PONG_LEN = 30;

// The variable that switches media tracing on. Each role's runtime reads it
// at start (the viewer's in settings::ViewerSettings) and hands the answer
// of media_trace_from to the parts that trace.
inline constexpr std::string_view MEDIA_TRACE_ENV = "CORVANE_MEDIA_TRACE";

// True exactly when the variable's text is the one character "1"; unset
// (none), empty, "0", "true", "11", "1 " and every other text give false.
constexpr bool media_trace_from(std::optional<std::string_view> value) noexcept { return value && *value == "1"; }

struct ClockTracePing {
  std::uint64_t t1 = 0;

  static Bytes encode(std::uint64_t t1);
};

struct ClockTracePong {
  std::uint64_t t1 = 0;
  std::uint64_t t2 = 0;
  std::uint64_t t3 = 0;

  // Nothing unless `body` is exactly 30 bytes starting "CVCT" 0x01 0x02.
  static std::optional<ClockTracePong> decode(ByteView body) noexcept;

  friend bool operator==(const ClockTracePong&, const ClockTracePong&) = default;
};

struct ClockSample {
  std::uint64_t rtt_us = 0;       // (t4 - t1) - (t3 - t2)
  std::int64_t offset_us = 0;     // ((t2 - t1) + (t3 - t4)) / 2, toward zero: peer minus local
  std::uint64_t peer_mid_us = 0;  // floor of the mean of t2 and t3
  std::uint64_t local_mid_us = 0; // floor of the mean of t1 and t4

  // Nothing unless t4 >= t1, t3 >= t2 and t4 - t1 >= t3 - t2, and the
  // offset fits in i64.
  static std::optional<ClockSample> from_pong(const ClockTracePong& pong, std::uint64_t t4) noexcept;

  friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

// The viewer's end-to-end ping payload: with the clock trace on, the
// 14-byte "CVCT" ping for `trace_time`; otherwise `ping_time` as 8
// big-endian bytes.
Bytes viewer_clock_ping_payload(bool clock_trace, std::uint64_t ping_time, std::uint64_t trace_time);

}  // namespace corvane_proto::media_trace
