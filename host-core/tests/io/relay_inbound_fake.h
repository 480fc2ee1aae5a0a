// The host runtime's end of the inbound channel, for the relay client's
// tests: a bounded channel whose items the test thread takes in order with
// a time-out.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "corvane_core/channel.h"
#include "corvane_host_core/io/transport.h"

namespace relay_test {

using corvane_host_core::transport::HostInbound;
using corvane_host_core::transport::Bytes;

class InboundTap {
 public:
  enum class Kind { Frame, Up, Closed, Other };
  struct Item {
    Kind kind;
    Bytes frame;
  };

  explicit InboundTap(std::size_t capacity = corvane_host_core::transport::INBOUND_CAPACITY) {
    auto [tx, rx] = corvane_core::channel::bounded<HostInbound>(capacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // The sending end the relay client gets.
  corvane_host_core::transport::InboundSender sender() const { return tx_; }

  // The next item, or nothing within the time-out.
  std::optional<Item> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto got = rx_.recv_timeout(timeout);
    if (!got) return std::nullopt;
    return convert(std::move(*got));
  }
  // The next item of `kind`, skipping the others (frames whose type differs
  // from `type` too, when given).
  std::optional<Item> next_of(Kind kind, std::optional<std::uint8_t> type = std::nullopt,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto item = next(left);
      if (!item) return std::nullopt;
      if (item->kind != kind) continue;
      if (type && (item->frame.empty() || item->frame[0] != *type)) continue;
      return item;
    }
  }
  // Everything queued now, without waiting.
  std::deque<Item> drain() {
    std::deque<Item> out;
    while (auto got = rx_.try_recv()) out.push_back(convert(std::move(*got)));
    return out;
  }
  // The runtime goes away: the channel closes for the relay client.
  void close() { rx_.close(); }

 private:
  static Item convert(HostInbound in) {
    if (auto* f = std::get_if<HostInbound::RelayFrame>(&in.value)) return {Kind::Frame, std::move(f->bytes)};
    if (in.is<HostInbound::RelayUp>()) return {Kind::Up, {}};
    if (in.is<HostInbound::RelayClosed>()) return {Kind::Closed, {}};
    return {Kind::Other, {}};
  }

  corvane_host_core::transport::InboundSender tx_;
  corvane_core::channel::Receiver<HostInbound> rx_;
};

}  // namespace relay_test
