// The ends of a runtime: an orderly teardown, a loop ended by a closed
// input, and leaving the start state clear for the next start.
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace logging = corvane_core::logging;

namespace {

// What the media threads wait on goes: media stops and their channels
// close, so a thread waiting for room in its channel, idling for a session
// or retrying a backend leaves its loop within one wait (each is bounded).
void close_media_channels(LoopState& s) {
  if (s.media->running.load()) s.media->set_running(false, MediaReason::Teardown);
  s.video_rx.close();
  s.audio_rx.close();
  s.audio_live = false;
}

}  // namespace

LoopState::~LoopState() {
  if (!media_thread && !audio_thread) return;
  close_media_channels(*this);
  media_thread.reset();  // joins
  audio_thread.reset();
}

net::awaitable<void> end_media_threads(LoopState& s) {
  if (!s.media_thread && !s.audio_thread) co_return;
  close_media_channels(s);
  // The work shares the threads: a cancelled wait leaves them to be joined
  // there.
  struct Threads {
    std::unique_ptr<hp::Thread> media;
    std::unique_ptr<hp::Thread> audio;
  };
  auto threads = std::make_shared<Threads>(std::move(s.media_thread), std::move(s.audio_thread));
  auto join = [threads] {
    threads->media.reset();  // joins
    threads->audio.reset();
  };
  co_await corvane_core::runtime::spawn_blocking(corvane_core::runtime::shared().blocking_executor(), join);
  logging::info(LOG_TARGET, "[CV-HOST] media threads joined");
}

void stop_hosting(LoopState& s, MediaReason why, Instant now) {
  HOST_ACCEPTING.store(false);
  // The session's end goes straight to the executor.
  apply_actions(s, s.driver->end_active_session(), now);
  flush_route_trace_after(s, true);
  s.media->set_running(false, why);
  if (s.keep_awake) s.keep_awake->release();
  s.driver->disarm_pairing();
  s.pairing_round.reset();
  auto guard = status();
  guard->accepting = false;
  guard->pairing.reset();
  guard->session = {};
}

void begin_teardown(LoopState& s, corvane_core::channel::OneshotSender<std::monostate> done, Instant now) {
  s.pending_completion.emplace(std::move(done));
  logging::info(LOG_TARGET, "[CV-HOST] teardown requested — ending session, deregistering, releasing transports");
  stop_hosting(s, MediaReason::Teardown, now);
  {
    auto guard = status();
    guard->relay = RelayState::Disconnected;
    guard->relay_unreachable.reset();
  }
  s.teardown_requested = true;
  s.follow_up = [&s]() -> net::awaitable<void> {
    co_await release_transports(s);
    logging::info(LOG_TARGET, "[CV-HOST] teardown transports released — leaving the runtime loop");
  };
}

net::awaitable<void> release_transports(LoopState& s) {
  if (s.relay) s.relay->shutdown();
  if (s.lan) {
    // No connection is accepted once this returns.
    co_await s.lan->stop_accepting();
    s.lan->close_all();
  }
}

net::awaitable<std::expected<void, std::string>> leave_loop(LoopState& s) {
  // The route trace's last window goes out with the loop's end.
  flush_route_trace_after(s, true);
  if (s.closed_input) {
    // A closed input ends hosting as a teardown would, and says why; the
    // boot task records the error and clears the start latches, and the
    // slot is emptied here, so the next start boots afresh.
    stop_hosting(s, MediaReason::Teardown, s.clock->now());
    {
      auto guard = status();
      guard->relay = RelayState::Disconnected;
      guard->relay_unreachable.reset();
    }
    co_await release_transports(s);
    co_await end_media_threads(s);
    UI_CMD_TX.take();
    co_return std::unexpected("the " + *s.closed_input + " channel closed");
  }
  co_await end_media_threads(s);
  finalize_teardown(std::exchange(s.pending_completion, std::nullopt));
  co_return std::expected<void, std::string>();
}

void finalize_teardown(std::optional<corvane_core::channel::OneshotSender<std::monostate>> done) {
  if (!done) return;
  UI_CMD_TX.take();
  PAIR_ON_START.exchange(false);
  HOST_STARTED.exchange(false);
  logging::info(LOG_TARGET, "[CV-HOST] teardown finalized — start latch clear, a later start_host boots fresh");
  (void)done->send(std::monostate{});
}

}  // namespace corvane_host_runtime::host_runtime
