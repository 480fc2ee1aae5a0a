#include "corvane_viewer_core/io/transport.h"

#include "corvane_core/clock.h"
#include "corvane_core/io/task.h"
#include "corvane_core/logging.h"

namespace corvane_viewer_core::transport {

namespace logging = corvane_core::logging;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::transport";

}  // namespace

std::atomic<std::uint64_t> ARRIVAL_BYTES{0};
corvane_core::logging::RateLimitedLog PLANE_DROP_WARNING(std::chrono::seconds(1));

namespace {

boost::asio::awaitable<void> keep_cause(std::shared_ptr<std::optional<CloseCause>> slot,
                                        boost::asio::awaitable<std::optional<CloseCause>> body) {
  *slot = co_await std::move(body);
}

}  // namespace

corvane_core::ws::Options session_ws_options() {
  corvane_core::ws::Options o;
  o.max_message = MAX_MESSAGE_BYTES;
  o.write_buffer = WRITE_BUFFER_BYTES;
  o.no_delay = true;
  return o;
}

void spawn_transport(std::shared_ptr<TransportTask> task, const boost::asio::any_io_executor& strand,
                     std::string_view target, std::string name,
                     boost::asio::awaitable<std::optional<CloseCause>> body) {
  auto cause = std::make_shared<std::optional<CloseCause>>();
  corvane_core::task::spawn(strand, target, std::move(name), keep_cause(cause, std::move(body)),
                            [task, cause](const corvane_core::task::End& end) -> boost::asio::awaitable<void> {
                              if (end.panicked()) *cause = CloseCause::StreamError{"task panicked: " + end.error};
                              if (*cause && !task->aborted) {
                                (void)co_await send_notice(task->plane, task->closed_notice(std::move(**cause)));
                              }
                              task->finish();
                            });
}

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
  // The wall clock as an instant of the limiter's own.
  const auto now = corvane_core::clock::Instant{} + std::chrono::milliseconds(now_unix_ms);
  const auto count = PLANE_DROP_WARNING.admit(now);
  if (!count) return;
  logging::warn(kTarget, "viewer plane full \u2014 dropping inbound data frames (1s summary)",
                {{"dropped", count->suppressed + 1}});
}

std::uint64_t plane_drops_snapshot() noexcept { return PLANE_DROP_WARNING.pending(); }

}  // namespace corvane_viewer_core::transport
