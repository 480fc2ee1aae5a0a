#include "corvane_host_core/io/transport.h"

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"

namespace corvane_host_core::transport {

namespace {

namespace logging = corvane_core::logging;
using corvane_core::channel::TrySendError;

constexpr std::string_view kTarget = "corvane_host_core::transport";

}  // namespace

corvane_core::logging::RateLimitedLog PLANE_DROP_WARNING(std::chrono::seconds(1));

Offer offer_frame(InboundSender& inbound, HostInbound item) {
  auto sent = inbound.try_send(std::move(item));
  if (sent) return Offer::Queued;
  if (sent.error().kind == TrySendError::Closed) return Offer::Closed;
  note_plane_drop();
  return Offer::Dropped;
}

boost::asio::awaitable<bool> send_notice(InboundSender& inbound, HostInbound item) {
  // Without waiting when there is room, so that what follows the notice
  // runs before the consumer can see it.
  auto sent = inbound.try_send(std::move(item));
  if (sent) co_return true;
  if (sent.error().kind == TrySendError::Closed) co_return false;
  co_return co_await inbound.async_send(std::move(sent.error().value));
}

void note_plane_drop() { note_plane_drop_at(corvane_core::clock::unix_now_ms()); }

void note_plane_drop_at(std::uint64_t now_unix_ms) {
  // The wall clock as an instant of the limiter's own.
  const auto now = corvane_core::clock::Instant{} + std::chrono::milliseconds(now_unix_ms);
  const auto count = PLANE_DROP_WARNING.admit(now);
  if (!count) return;
  logging::warn(kTarget, "control plane full — dropping inbound data frames (1s summary)",
                {{"dropped", count->suppressed + 1}});
}

std::uint64_t plane_drops_snapshot() noexcept { return PLANE_DROP_WARNING.pending(); }

std::pair<std::uint64_t, std::uint64_t> subtract_depth(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
  std::uint64_t old = counter.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = old > n ? old - n : 0;
  } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return {old, next};
}

}  // namespace corvane_host_core::transport
