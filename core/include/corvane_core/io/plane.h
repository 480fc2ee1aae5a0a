// An inbound plane: the one bounded channel through which a role's
// transports (LAN and relay) hand what they read to that role's one
// consumer. Each role has its own item type and warning text; the rules for
// putting items in are the same for both:
// - a data frame is offered without waiting: queued, or dropped and counted
//   by the plane's DropWarning when the channel is full, or, when the
//   consumer is gone, dropped and the transport ends;
// - a notice (connection up or closed) waits for room; when the consumer is
//   gone it is discarded;
// - a transport sends its items in the order it read them; its closed notice
//   is the last.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/logging.h"

namespace corvane_core::plane {

enum class Offer : std::uint8_t {
  Queued,
  Dropped,  // the channel was full; counted by the plane's DropWarning
  Closed,   // the consumer is gone: the transport ends
};

// A plane's full-channel warning: counts dropped data frames and warns
// `message` with `dropped` = the drops since the previous warning (this one
// included), at most once per second. One per plane, process-wide; `target`
// and `message` must outlive it (string literals).
class DropWarning {
 public:
  DropWarning(std::string_view target, std::string_view message) : target_(target), message_(message) {}

  // Counts one drop at the wall clock.
  void note();
  // The same with the wall clock given (Unix milliseconds); a clock behind
  // the last warning never warns.
  void note_at(std::uint64_t now_unix_ms);
  // Drops since the last warning.
  std::uint64_t pending() const noexcept { return limiter_.pending(); }
  // Back to a quiet plane: the next drop warns at once (for tests).
  void reset() { limiter_.reset(); }

 private:
  std::string_view target_;
  std::string_view message_;
  logging::RateLimitedLog limiter_{std::chrono::seconds(1)};
};

// Offers a data frame without waiting.
template <class T>
Offer offer_frame(channel::Sender<T>& plane, std::type_identity_t<T> item, DropWarning& full) {
  auto sent = plane.try_send(std::move(item));
  if (sent) return Offer::Queued;
  if (sent.error().kind == channel::TrySendError::Closed) return Offer::Closed;
  full.note();
  return Offer::Dropped;
}

// Sends a notice, waiting for room; false when the consumer is gone. Without
// waiting when there is room, so that what follows the notice runs before
// the consumer can see it.
template <class T>
boost::asio::awaitable<bool> send_notice(channel::Sender<T>& plane, std::type_identity_t<T> item) {
  auto sent = plane.try_send(std::move(item));
  if (sent) co_return true;
  if (sent.error().kind == channel::TrySendError::Closed) co_return false;
  co_return co_await plane.async_send(std::move(sent.error().value));
}

}  // namespace corvane_core::plane
