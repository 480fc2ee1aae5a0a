#include "corvane_viewer_core/io/transport.h"

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"

namespace corvane_viewer_core::transport {

namespace logging = corvane_core::logging;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::transport";

}  // namespace

std::atomic<std::uint64_t> ARRIVAL_BYTES{0};
std::atomic<std::uint64_t> PLANE_DROPS{0};
std::atomic<std::uint64_t> LAST_DROP_WARN_MS{0};

Offer offer_frame(PlaneSender& plane, ViewerInbound item) {
  auto sent = plane.try_send(std::move(item));
  if (sent) return Offer::Queued;
  if (sent.error().kind == corvane_core::channel::TrySendError::Closed) return Offer::Closed;
  note_plane_drop();
  return Offer::Dropped;
}

boost::asio::awaitable<bool> send_notice(PlaneSender& plane, ViewerInbound item) {
  auto sent = plane.try_send(std::move(item));
  if (sent) co_return true;
  if (sent.error().kind == corvane_core::channel::TrySendError::Closed) co_return false;
  co_return co_await plane.async_send(std::move(sent.error().value));
}

void note_plane_drop() { note_plane_drop_at(corvane_core::clock::unix_now_ms()); }

void note_plane_drop_at(std::uint64_t now_unix_ms) {
  PLANE_DROPS.fetch_add(1);
  std::uint64_t last = LAST_DROP_WARN_MS.load();
  if ((now_unix_ms > last ? now_unix_ms - last : 0) < 1000) return;
  if (!LAST_DROP_WARN_MS.compare_exchange_strong(last, now_unix_ms)) return;
  const std::uint64_t dropped = PLANE_DROPS.exchange(0);
  logging::warn(kTarget, "viewer plane full \u2014 dropping inbound data frames (1s summary)", {{"dropped", dropped}});
}

std::uint64_t plane_drops_snapshot() noexcept { return PLANE_DROPS.load(); }

}  // namespace corvane_viewer_core::transport
