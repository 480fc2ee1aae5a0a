// What the host's transports (the LAN server and the relay client) share:
// the item of the host runtime's inbound channel, its full-channel warning
// and a depth counter. The rules for putting items in are the inbound
// plane's (corvane_core/io/plane.h): a data frame that finds the channel
// full is dropped and counted (note_plane_drop) and the transport reads on.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/io/plane.h"
#include "corvane_core/variant_access.h"

namespace corvane_host_core::transport {

using Bytes = std::vector<std::uint8_t>;

// One item of the inbound channel from the transports to the host runtime.
struct HostInbound : corvane_core::VariantAccess<HostInbound> {
  // One binary WebSocket message (a whole frame) from a LAN connection.
  struct LanFrame {
    Bytes bytes;
    std::uint64_t conn_id = 0;
    friend bool operator==(const LanFrame&, const LanFrame&) = default;
  };
  // A LAN connection ended; its last item.
  struct LanClosed {
    std::uint64_t conn_id = 0;
    friend bool operator==(const LanClosed&, const LanClosed&) = default;
  };
  // One binary WebSocket message from the relay.
  struct RelayFrame {
    Bytes bytes;
    friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
  };
  // The relay connection is registered.
  struct RelayUp {
    friend bool operator==(const RelayUp&, const RelayUp&) = default;
  };
  // A registered relay connection ended, or the relay client is shutting down.
  struct RelayClosed {
    friend bool operator==(const RelayClosed&, const RelayClosed&) = default;
  };

  std::variant<LanFrame, LanClosed, RelayFrame, RelayUp, RelayClosed> value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  HostInbound(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)


  friend bool operator==(const HostInbound&, const HostInbound&) = default;
};

// The capacity the host runtime gives the inbound channel.
inline constexpr std::size_t INBOUND_CAPACITY = 1024;

using InboundSender = corvane_core::channel::Sender<HostInbound>;
using InboundReceiver = corvane_core::channel::Receiver<HostInbound>;

using corvane_core::plane::Offer;

// The full-channel warning: process-wide, one line per second at most,
// "control plane full — dropping inbound data frames (1s summary)" with the
// drops since the previous warning (tests reset it).
extern corvane_core::plane::DropWarning PLANE_DROP_WARNING;

// Offers a data frame without waiting; a drop is counted by note_plane_drop.
inline Offer offer_frame(InboundSender& inbound, HostInbound item) {
  return corvane_core::plane::offer_frame(inbound, std::move(item), PLANE_DROP_WARNING);
}

// Sends a connection notice, waiting for room; false when the receiver is gone.
using corvane_core::plane::send_notice;

// Counts one inbound data frame dropped for a full channel (the warning above).
inline void note_plane_drop() { PLANE_DROP_WARNING.note(); }
// note_plane_drop with the wall clock given (Unix milliseconds).
inline void note_plane_drop_at(std::uint64_t now_unix_ms) { PLANE_DROP_WARNING.note_at(now_unix_ms); }
// Data frames dropped since the last warning.
inline std::uint64_t plane_drops_snapshot() noexcept { return PLANE_DROP_WARNING.pending(); }

// Subtracts n from a byte counter, stopping at 0; returns (old, new).
std::pair<std::uint64_t, std::uint64_t> subtract_depth(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept;

}  // namespace corvane_host_core::transport
