/*
 * Holds what the viewer's transports share: a counter, a drop warning, the session's WebSocket
 * options and spawn_transport. The last runs a transport's coroutine on its strand and, when it
 * ends, reports the cause to the viewer's plane before marking the task finished.
 */
#include "corvane_viewer_core/io/transport.h"

#include "corvane_core/io/task.h"

namespace corvane_viewer_core::transport {

std::atomic<std::uint64_t> ARRIVAL_BYTES{0};
corvane_core::plane::DropWarning PLANE_DROP_WARNING("corvane_viewer_core::transport",
                                                    "viewer plane full \u2014 dropping inbound data frames (1s summary)");

namespace {

// The slot is filled when the body returns; if the body throws, it stays empty and the end handler
// fills it.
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
                              // A body that returned no cause, or a task that was aborted, ends
                              // without a notice. The notice is awaited before finish, so it has
                              // been attempted by the time the task counts as finished.
                              if (*cause && !task->aborted) {
                                (void)co_await send_notice(task->plane, task->closed_notice(std::move(**cause)));
                              }
                              task->finish();
                            });
}

}  // namespace corvane_viewer_core::transport
