// The viewer's inbound plane: the item every viewer transport (the LAN
// client and the relay client) hands its one consumer through one bounded
// channel, the reasons a connection ends and the session establish budget.
// How the transports put items in, and the plane's process-wide counters,
// are on the I/O side (io/transport.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <string_view>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/instant.h"
#include "corvane_core/variant_access.h"

namespace corvane_viewer_core::transport {

using Bytes = std::vector<std::uint8_t>;
using Instant = corvane_core::clock::Instant;

// Why a viewer transport's connection ended.
struct CloseCause : corvane_core::VariantAccess<CloseCause> {
  // The peer's close frame arrived (an empty reason when it gave none).
  struct PeerClose {
    std::optional<std::uint16_t> code;
    std::string reason;
    friend bool operator==(const PeerClose&, const PeerClose&) = default;
  };
  // The stream ended without a close frame.
  struct StreamEnded {
    friend bool operator==(const StreamEnded&, const StreamEnded&) = default;
  };
  // After the relay client's own close request.
  struct ClosedByUs {
    std::optional<std::string> text;
    friend bool operator==(const ClosedByUs&, const ClosedByUs&) = default;
  };
  struct StreamError {
    std::string text;
    friend bool operator==(const StreamError&, const StreamError&) = default;
  };
  struct SendFailed {
    std::string text;
    friend bool operator==(const SendFailed&, const SendFailed&) = default;
  };
  struct ConnectFailed {
    std::string text;
    friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
  };
  struct ConnectTimedOut {
    std::uint64_t ms = 0;
    friend bool operator==(const ConnectTimedOut&, const ConnectTimedOut&) = default;
  };
  // Built by the viewer session when the establish budget passed first.
  struct HostSilent {
    std::uint64_t ms = 0;
    friend bool operator==(const HostSilent&, const HostSilent&) = default;
  };

  std::variant<PeerClose, StreamEnded, ClosedByUs, StreamError, SendFailed, ConnectFailed, ConnectTimedOut, HostSilent>
      value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  CloseCause(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)


  // The display form: "peer close (code 1000: bye)", "stream ended without a
  // close frame", "closed by us", "stream error: ...", "outbound send failed:
  // ...", "connect failed: ...", "connect timed out after 5000ms",
  // "connected but the host did not answer within 15000ms".
  std::string display() const;

  friend bool operator==(const CloseCause&, const CloseCause&) = default;
};

// One item of the inbound plane.
struct ViewerInbound : corvane_core::VariantAccess<ViewerInbound> {
  // A whole binary WebSocket message (frame header and body) the LAN client
  // read at `at`.
  struct LanFrame {
    Instant at;
    Bytes bytes;
    friend bool operator==(const LanFrame&, const LanFrame&) = default;
  };
  struct LanClosed {
    CloseCause cause;
    friend bool operator==(const LanClosed&, const LanClosed&) = default;
  };
  struct RelayFrame {
    Instant at;
    Bytes bytes;
    friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
  };
  // The relay WebSocket is open; before any RelayFrame.
  struct RelayUp {
    friend bool operator==(const RelayUp&, const RelayUp&) = default;
  };
  struct RelayClosed {
    CloseCause cause;
    friend bool operator==(const RelayClosed&, const RelayClosed&) = default;
  };

  std::variant<LanFrame, LanClosed, RelayFrame, RelayUp, RelayClosed> value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  ViewerInbound(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)


  friend bool operator==(const ViewerInbound&, const ViewerInbound&) = default;
};

// The sending end a transport holds; the consumer holds the receiver.
using PlaneSender = corvane_core::channel::Sender<ViewerInbound>;
using PlaneReceiver = corvane_core::channel::Receiver<ViewerInbound>;

// Plane capacities by creator.
inline constexpr std::size_t SESSION_PLANE_CAPACITY = 1024;  // sessions and pairing exchanges
inline constexpr std::size_t DIAL_PLANE_CAPACITY = 64;       // relay presence and wake dials

inline constexpr std::string_view ESTABLISH_TIMEOUT_ENV = "CORVANE_SESSION_ESTABLISH_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds DEFAULT_ESTABLISH_TIMEOUT{15000};

// The session establish budget from the text of
// CORVANE_SESSION_ESTABLISH_TIMEOUT_MS (none: unset or not UTF-8; read by
// settings::ViewerSettings): the value when it is a decimal integer
// (surrounding white space and one leading "+" allowed) from 1000 to
// 600000, else 15 s.
std::chrono::milliseconds establish_timeout_from(std::optional<std::string_view> value);

}  // namespace corvane_viewer_core::transport
