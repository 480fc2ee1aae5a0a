// A bounded inbound channel for the relay client's tests: frames are offered
// without waiting and refused when full; the notices always get in. The
// test thread takes items in order with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "corvane_host_core/transport/relay.h"

namespace relay_test {

using corvane_host_core::transport::relay::RelayInbound;
using corvane_proto::Bytes;

class FakeInbound : public RelayInbound {
 public:
  enum class Kind { Frame, Up, Closed };
  struct Item {
    Kind kind;
    Bytes frame;
  };

  explicit FakeInbound(std::size_t capacity = 1024) : capacity_(capacity) {}

  Offer offer_frame(Bytes frame) override {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::Closed;
    if (frames_ >= capacity_) {
      ++dropped_;
      return Offer::Full;
    }
    ++frames_;
    items_.push_back({Kind::Frame, std::move(frame)});
    cv_.notify_all();
    return Offer::Queued;
  }
  boost::asio::awaitable<bool> relay_up() override { co_return push(Kind::Up); }
  boost::asio::awaitable<bool> relay_closed() override { co_return push(Kind::Closed); }

  // The next item, or nothing within the time-out.
  std::optional<Item> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.kind == Kind::Frame) --frames_;
    return item;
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
    std::lock_guard lock(mu_);
    frames_ = 0;
    return std::exchange(items_, {});
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::size_t dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  bool push(Kind kind) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back({kind, {}});
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::size_t capacity_;
  std::size_t frames_ = 0;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace relay_test
