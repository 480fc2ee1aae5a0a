// The interval timers' duties, each run to its end when its timer fires.
#include <algorithm>
#include <cmath>

#include "corvane_core/logging.h"
#include "corvane_host_runtime/media_loop.h"
#include "corvane_proto/host_info.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;

// A capture that died three times since it last delivered a frame ends the
// session; hosting goes on.
void capture_health(LoopState& s) {
  const std::uint32_t failures = s.media->capture_failures.load();
  if (!capture_death_due(s.capture_death_latch, failures)) return;
  logging::error(LOG_TARGET, "screen capture will not restart — ending the session",
                 {{"consecutive_failures", failures}});
  auto batch = s.driver->fail_active_session("screen capture died after a successful start and did not recover");
  const bool ended = std::any_of(batch.begin(), batch.end(),
                                 [](const sd::Action& a) { return a.is<sd::Action::SessionEnded>(); });
  apply_actions(s, std::move(batch));
  flush_route_trace_after(s, ended);
}

// DISPLAY_INFO again when the capture extent or the display topology
// changed; a lost captured display moves capture to a surviving one.
void advertise_topology(LoopState& s) {
  const std::uint64_t size = s.media->capture_size.load();
  const auto w = static_cast<std::uint32_t>(size >> 32);
  const auto h = static_cast<std::uint32_t>(size & 0xffffffffu);
  const std::uint64_t gen = s.display_changes->load();
  const std::uint64_t frames = s.media->frames_captured.load();
  if (w == 0 || h == 0) return;
  if (s.advertised_extent == std::pair{w, h} && gen == s.advertised_generation) return;
  if (gen == s.advertised_generation && s.extent_pending && frames == s.frames_at_advertisement) return;
  std::pair<std::uint32_t, std::uint32_t> extent{w, h};
  if (gen != s.advertised_generation && s.displays) {
    const auto displays = s.displays->enumerate_displays();
    const std::uint32_t lost = s.media->current_display.load();
    const auto retarget = corvane_host_core::traits::retarget_after_display_loss(displays, lost);
    using Kind = corvane_host_core::traits::DisplayRetarget::Kind;
    if (retarget.kind == Kind::SwitchTo) {
      s.media->pending_display.exchange(retarget.display_id);
      s.media->selected_display.exchange(retarget.display_id);
      const auto g = s.displays->display_geometry(retarget.display_id, 0, 0);
      extent = extent_u32(capture_extent(g.width, g.height));
      logging::warn(LOG_TARGET, "[CV-HOST] captured display is gone — re-targeting capture to a surviving display",
                    {{"lost_display_id", lost},
                     {"display_id", retarget.display_id},
                     {"cap_w", extent.first},
                     {"cap_h", extent.second}});
    } else if (retarget.kind == Kind::NoDisplays) {
      logging::warn(LOG_TARGET, "[CV-HOST] no active display remains — keeping the session on the last advertised geometry",
                    {{"lost_display_id", lost}});
    }
  }
  if (s.displays) {
    auto info = build_topology_message(*s.displays, extent.first, extent.second, s.identity.host_name,
                                       s.media->selected_display.load());
    if (auto routed = s.driver->update_display_info(std::move(info))) {
      (void)route_frame(s, routed->route, std::move(routed->frame));
    }
  }
  s.advertised_extent = extent;
  s.extent_pending = extent != std::pair{w, h};
  s.frames_at_advertisement = frames;
  const bool topology_changed = gen != s.advertised_generation;
  s.advertised_generation = gen;
  logging::info(LOG_TARGET, "[CV-HOST] re-advertised DISPLAY_INFO (capture extent and/or display topology changed)",
                {{"cap_w", extent.first},
                 {"cap_h", extent.second},
                 {"cursor_x", extent.first * 0.5},
                 {"cursor_y", extent.second * 0.5},
                 {"topology_changed", topology_changed},
                 {"topology_gen", gen}});
}

// The host's cursor, in capture pixels, for a viewer that draws its own.
void sync_cursor(LoopState& s) {
  if (!s.driver->session_cursor_sync()) {
    s.last_cursor_sent.reset();
    return;
  }
  std::optional<std::pair<double, double>> position;
  if (s.displays) {
    if (auto global = s.displays->cursor_position()) {
      position = s.injector->remapping().geometry().to_capture(global->first, global->second);
    }
  }
  if (!position) {
    if (s.cursor_failures != UINT32_MAX) ++s.cursor_failures;
    if (s.cursor_failures == 1 || s.cursor_failures % 50 == 0) {
      logging::warn(LOG_TARGET, "[CV-HOST-CURSOR] cursor position unreadable — no cursor sync sent (desktop-scoped read?)",
                    {{"failures", s.cursor_failures}});
    }
    return;
  }
  if (s.cursor_failures > 0) {
    logging::info(LOG_TARGET, "[CV-HOST-CURSOR] cursor position readable again", {{"failures", s.cursor_failures}});
    s.cursor_failures = 0;
  }
  const auto [x, y] = *position;
  if (s.last_cursor_sent && std::abs(x - s.last_cursor_sent->first) <= 2.0 &&
      std::abs(y - s.last_cursor_sent->second) <= 2.0) {
    return;
  }
  if (auto routed = s.driver->build_cursor_sync_send(x, y)) {
    (void)route_frame(s, routed->route, std::move(routed->frame));
    s.last_cursor_sent = {x, y};
  }
}

}  // namespace

// Pairing-round expiry and the engine's own time-driven work (silent peers).
void on_timer_5s(LoopState& s, Instant now) {
  expire_pairing(s.pairing_round, *s.driver, now);
  run_batch(s, s.driver->tick(now));
}

// Display wake re-check and the desktop state (file capabilities are not
// re-advertised yet).
void on_timer_1s_wake(LoopState& s, Instant now) {
  if (!session_established(s)) return;
  bool recheck = false;
  {
    std::lock_guard lock(WAKE_ON_CONNECT.mu);
    recheck = WAKE_ON_CONNECT.value.recheck_due(now);
  }
  if (recheck) display_wake_on_connect_at(true, *s.injector, now);
  const bool locked = desktop_locked(s);
  if (!s.desktop_state_sent || *s.desktop_state_sent != locked) {
    s.desktop_state_sent = locked;
    const bool sent =
        route_frame(s, *s.driver->session_source(), corvane_proto::build_host_desktop_state(locked ? 1 : 0, ""));
    corvane_core::logging::info(LOG_TARGET, "[CV-HOST] desktop-state changed — re-emitted to viewer",
                                {{"state", locked}, {"sent", sent}});
  }
}

// The media snapshot for the status: not carried out yet.
void on_timer_1s_media(LoopState&, Instant) {}

// The audio-configuration recovery: not carried out yet.
void on_timer_25ms(LoopState&, Instant) {}

// The clipboard auto-sync poll: not carried out yet.
void on_timer_700ms(LoopState&, Instant) {}

// The blob and file pump: not carried out yet.
void on_timer_10ms(LoopState&, Instant) {}

// Capture health, the display topology and capture extent, the input
// geometry and the viewer's cursor.
void on_timer_100ms(LoopState& s, Instant) {
  capture_health(s);
  advertise_topology(s);
  follow_input_geometry(s);
  sync_cursor(s);
}

// Transport depth, keyframes, the send buffer and accounting: not carried
// out yet.
void on_timer_250ms(LoopState&, Instant) {}

}  // namespace corvane_host_runtime::host_runtime
