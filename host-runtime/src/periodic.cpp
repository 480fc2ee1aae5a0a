// The interval timers' duties, each run to its end when its timer fires.
#include <algorithm>
#include <cmath>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_host_runtime/media_loop.h"
#include "corvane_proto/acct.h"
#include "corvane_proto/host_info.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;

// A capture that died three times since it last delivered a frame ends the
// session; hosting goes on.
void capture_health(LoopState& s, Instant now) {
  const std::uint32_t failures = s.media->capture_failures.load();
  // The latch lives in the loop state, so the decision can take earlier ticks into account and not
  // just the present count.
  if (!capture_death_due(s.capture_death_latch, failures)) return;
  logging::error(LOG_TARGET, "screen capture will not restart — ending the session",
                 {{"consecutive_failures", failures}});
  auto batch = s.driver->fail_active_session("screen capture died after a successful start and did not recover");
  // Looked up before the batch is moved away. The route trace is flushed after the actions have
  // run and needs to know whether one of them ended the session.
  const bool ended = std::any_of(batch.begin(), batch.end(),
                                 [](const sd::Action& a) { return a.is<sd::Action::SessionEnded>(); });
  apply_actions(s, std::move(batch), now);
  flush_route_trace_after(s, ended);
}

// DISPLAY_INFO again when the capture extent or the display topology
// changed; a lost captured display moves capture to a surviving one.
void advertise_topology(LoopState& s) {
  // Width and height share one atomic, width in the upper 32 bits, so a single load gives a pair
  // that belongs together. For 1920x1080 the shift yields 1920 and the mask 1080.
  const std::uint64_t size = s.media->capture_size.load();
  const auto w = static_cast<std::uint32_t>(size >> 32);
  const auto h = static_cast<std::uint32_t>(size & 0xffffffffu);
  // Read before the displays are enumerated. A change that arrives during the work below makes the
  // counter differ from the stored generation, and the next tick handles it.
  const std::uint64_t gen = s.display_changes->load();
  const std::uint64_t frames = s.media->frames_captured.load();
  // There is no capture extent yet. The generation is not recorded, so a display change seen now
  // is still handled once an extent exists.
  if (w == 0 || h == 0) return;
  if (s.advertised_extent == std::pair{w, h} && gen == s.advertised_generation) return;
  // After a switch to another display the advertised extent runs ahead of the capture. Say
  // 2560x1440 was advertised while capture_size still says 1920x1080: until the frame counter
  // moves, that difference is old news. Without this line the next tick would advertise the old
  // size again.
  if (gen == s.advertised_generation && s.extent_pending && frames == s.frames_at_advertisement) return;
  std::pair<std::uint32_t, std::uint32_t> extent{w, h};
  // Only a topology change can mean a lost display. A mere change of extent goes straight to the
  // message with the captured size.
  if (gen != s.advertised_generation && s.displays) {
    const auto displays = s.displays->enumerate_displays();
    const std::uint32_t lost = s.media->current_display.load();
    const auto retarget = corvane_host_core::traits::retarget_after_display_loss(displays, lost);
    using Kind = corvane_host_core::traits::DisplayRetarget::Kind;
    if (retarget.kind == Kind::SwitchTo) {
      // Both are set before the message is built: pending_display carries the switch to the
      // capture side, and selected_display is read again below for the topology message.
      s.media->pending_display.exchange(retarget.display_id);
      s.media->selected_display.exchange(retarget.display_id);
      // No frame from the new display exists yet, so its extent is worked out from its geometry
      // and replaces the captured size.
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
    // The driver may have nothing to send. The bookkeeping below is updated all the same, so one
    // change is not worked through again on every tick.
    if (auto routed = s.driver->update_display_info(std::move(info))) {
      (void)route_frame(s, routed->route, std::move(routed->frame));
    }
  }
  s.advertised_extent = extent;
  // True only when the advertised extent was computed for a new display and the capture has not
  // reached it. Together with the frame count on the next line it drives the early return above.
  s.extent_pending = extent != std::pair{w, h};
  s.frames_at_advertisement = frames;
  // Has to be compared before the stored generation is overwritten.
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
    // Forgetting the last position makes the first cursor message go out at once when syncing
    // resumes, even if the cursor has not moved.
    s.last_cursor_sent.reset();
    return;
  }
  std::optional<std::pair<double, double>> position;
  if (s.displays) {
    if (auto global = s.displays->cursor_position()) {
      // The conversion can also come back empty. That counts as unreadable below, just like a
      // failed read.
      position = s.injector->remapping().geometry().to_capture(global->first, global->second);
    }
  }
  if (!position) {
    // The counter stops at its maximum. Wrapping to 0 would make the next failure look like the
    // first one.
    if (s.cursor_failures != UINT32_MAX) ++s.cursor_failures;
    // Logs failures 1, 50, 100 and so on. At ten ticks a second that is one line at the start and
    // then one about every five seconds.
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
  // Measured against the position last sent, not the one last read, so slow drift adds up. From a
  // sent x of 100, readings of 101 and 102 are skipped and 103 is sent.
  if (s.last_cursor_sent && std::abs(x - s.last_cursor_sent->first) <= 2.0 &&
      std::abs(y - s.last_cursor_sent->second) <= 2.0) {
    return;
  }
  if (auto routed = s.driver->build_cursor_sync_send(x, y)) {
    (void)route_frame(s, routed->route, std::move(routed->frame));
    // Remembered only when the driver built a message. Otherwise the next tick tries this position
    // again.
    s.last_cursor_sent = {x, y};
  }
}

}  // namespace

// Pairing-round expiry and the engine's own time-driven work (silent peers).
void on_timer_5s(LoopState& s, Instant now) {
  expire_pairing(s.pairing_round, *s.driver, now);
  // Whether the relay answers, as the panel shows it.
  std::optional<RelayUnreachable> unreachable;
  // The relay is asked before the status is taken, so the guard is held only for the comparison
  // and the write.
  if (auto u = s.relay ? s.relay->unreachable() : std::nullopt) unreachable = RelayUnreachable{s.relay_url, u->error, u->since_unix};
  auto guard = status();
  // While the relay is connected this timer leaves the field alone. In other states an empty
  // answer also counts as a difference and clears an older entry.
  if (guard->relay != RelayState::Connected && guard->relay_unreachable != unreachable) {
    guard->relay_unreachable = std::move(unreachable);
  }
}

// A silent session reaped, the direct paths repeated: whatever the driver
// said it next has to do.
void on_driver_deadline(LoopState& s, Instant now) { run_batch(s, s.driver->tick(now), now); }

// Display wake re-check, the desktop state and the file capabilities.
void on_timer_1s_wake(LoopState& s, Instant now) {
  if (!session_established(s)) return;
  bool recheck = false;
  {
    // The lock covers just the question. The wake itself runs after it is released, so others who
    // need this state are not held up by it.
    std::lock_guard lock(WAKE_ON_CONNECT.mu);
    recheck = WAKE_ON_CONNECT.value.recheck_due(now);
  }
  if (recheck) display_wake_on_connect_at(true, *s.injector, now);
  const bool locked = desktop_locked(s);
  // Unset means the viewer has not been told a state yet, so the first tick of a session sends it
  // whether locked or not.
  if (!s.desktop_state_sent || *s.desktop_state_sent != locked) {
    s.desktop_state_sent = locked;
    const bool sent =
        route_frame(s, *s.driver->session_source(), corvane_proto::build_host_desktop_state(locked ? 1 : 0, ""));
    corvane_core::logging::info(LOG_TARGET, "[CV-HOST] desktop-state changed — re-emitted to viewer",
                                {{"state", locked}, {"sent", sent}});
  }
  // Runs on every tick of an established session, not just when the lock state changed.
  refresh_file_caps(s, locked);
}

// The media snapshot for the status, written only when it changed.
void on_timer_1s_media(LoopState& s, Instant now) {
  // The guard is a temporary that goes at the end of this statement, so the sampling below runs
  // without holding the status. It is taken again for the write.
  const bool streaming = std::holds_alternative<SessionStatus::Streaming>(status()->session.value);
  auto media = s.media_sampler.sample(*s.media, streaming, s.abr ? s.abr->abr_snapshot() : std::nullopt, now);
  if (!media) return;
  auto guard = status();
  if (guard->media != media) guard->media = std::move(media);
}

// The audio-configuration recovery.
void on_timer_25ms(LoopState& s, Instant now) { s.audio_recovery.tick(now, *s.audio_config_resend); }

// Capture health, the display topology and capture extent, the input
// geometry and the viewer's cursor.
void on_timer_100ms(LoopState& s, Instant now) {
  // Health comes first because it may end the session the other steps work on. The cursor comes
  // last because it is mapped through the input geometry, which the step before it brings up to
  // date.
  capture_health(s, now);
  advertise_topology(s);
  follow_input_geometry(s);
  sync_cursor(s);
}

// Takes the current counters as the baseline for the next accounting window. They are running
// totals that do not start at zero here, so without this the first heartbeat would report earlier
// traffic as its own.
void restart_heartbeat(LoopState& s, Instant now) {
  auto& hb = s.heartbeat;
  hb.peak_depth = 0;
  hb.depth_ticks = 0;
  hb.at = now;
  hb.encoded_bytes = s.media->encoded_bytes.load();
  hb.encoded_packets = s.media->encoded_packets.load();
  const auto source = s.driver->session_source();
  // With no session source there is no transport to read, and the transport baselines keep their
  // previous values.
  if (!source) return;
  if (source->is_relay()) {
    // The baseline must come from the same transport that on_timer_250ms reads, or its differences
    // would mix two unrelated totals. Only the relay needs one for drops, since the direct path's
    // drop counts are not differenced.
    std::tie(hb.written, hb.blocked) = s.relay->write_progress();
    hb.stale_drops = s.relay->stale_video_dropped();
  } else {
    std::tie(hb.written, hb.blocked) = s.lan->write_progress(source->conn_id());
  }
}

// Transport depth, keyframe requests, the relay send buffer and, every
// fourth tick, the accounting heartbeat.
void on_timer_250ms(LoopState& s, Instant now) {
  auto& hb = s.heartbeat;
  const auto source = s.driver->session_source();
  // Without an established session the window is thrown away, so the next one again spans four
  // full ticks.
  if (!source || !session_established(s)) {
    hb.peak_depth = 0;
    hb.depth_ticks = 0;
    return;
  }
  // Null when there is no bitrate control or it holds no session. raise_queue then does nothing.
  auto* abr = s.abr && s.abr->session_abr ? &*s.abr->session_abr : nullptr;
  const auto raise_queue = [&](double age_ms) {
    // Only ever raised here, so it holds the worst queue age seen since it was last cleared.
    if (abr && age_ms > abr->local_queue_max_ms) abr->local_queue_max_ms = age_ms;
  };
  const bool relayed = source->is_relay();
  std::uint64_t depth = 0;
  if (relayed) {
    depth = s.relay->outbound_depth();
    raise_queue(std::chrono::duration<double, std::milli>(s.relay->outbound_queue_age()).count());
    // On the relay path a keyframe request goes through idr_recovery and so needs abr. On the
    // direct path the connection's own request is taken and applied to the media state.
    if (s.relay->needs_keyframe() && s.abr) (void)s.abr->idr_recovery.request(*s.media, now);
    if (auto video = s.abr ? s.abr->send_buffer_video_bps() : std::nullopt) s.relay->size_send_buffer(*video, 0);
  } else {
    depth = s.lan->outbound_depth(source->conn_id());
    raise_queue(s.lan->outbound_queue_ms(source->conn_id()));
    (void)apply_direct_keyframe_request(s.lan->take_keyframe_request(source->conn_id()), *s.media);
  }
  hb.peak_depth = std::max(hb.peak_depth, depth);
  // Ticks one to three stop here after updating the peak; the fourth goes on, about once a second.
  // The peak is the largest of four samples, so a spike between two ticks is not seen.
  if (++hb.depth_ticks < 4) return;

  // The heartbeat.
  std::uint64_t written = 0;
  std::uint64_t blocked = 0;
  double queue_age_ms = 0;
  // The direct branch does not fill these two, so its heartbeat line shows a queue age of 0 and no
  // dropping. Its queue age reaches the bitrate control through raise_queue instead.
  bool dropping = false;
  if (relayed) {
    std::tie(written, blocked) = s.relay->write_progress();
    std::tie(dropping, queue_age_ms) = s.relay->take_queue_receipt();
  } else {
    std::tie(written, blocked) = s.lan->write_progress(source->conn_id());
  }
  // A counter that went backwards counts as no progress instead of wrapping to a huge number. From
  // 400 to 500 gives 100; from 400 to 100 gives 0.
  const auto delta = [](std::uint64_t now_value, std::uint64_t last) { return now_value > last ? now_value - last : 0; };
  corvane_core::logging::info(LOG_TARGET, "[CV-HOST] outbound-depth heartbeat",
                              {{"writer_queue_age_ms", queue_age_ms},
                               {"dropping_until_keyframe", dropping},
                               {"peak_depth_bytes", hb.peak_depth},
                               {"high_water", 65536},
                               {"target_fps", s.media->target_fps.load()},
                               {"written_bytes_delta", delta(written, hb.written)},
                               {"write_blocked_ms_delta", delta(blocked, hb.blocked)}});
  // Taken before the baselines move on the next lines, because the evidence record further down
  // needs them too.
  const std::uint64_t written_delta = delta(written, hb.written);
  const std::uint64_t blocked_delta = delta(blocked, hb.blocked);
  hb.written = written;
  hb.blocked = blocked;
  // Measured from the previous heartbeat or restart, not assumed to be one second, so rates stay
  // right when a timer fires late.
  const auto window_us = std::chrono::duration_cast<std::chrono::microseconds>(now - hb.at).count();
  hb.at = now;
  const std::uint64_t enc_bytes = s.media->encoded_bytes.load();
  const std::uint64_t enc_packets = s.media->encoded_packets.load();
  std::uint64_t dropped = 0;
  corvane_proto::acct::ByteTally wire;
  if (relayed) {
    // The relay reports a running total, so the difference to the last window is taken. The direct
    // path hands over two counts that are added up as they are.
    const std::uint64_t stale = s.relay->stale_video_dropped();
    dropped = delta(stale, hb.stale_drops);
    hb.stale_drops = stale;
    wire = s.relay->take_wire_accounting();
  } else {
    const auto [a, b] = s.lan->take_video_drops(source->conn_id());
    dropped = a + b;
    // If the connection gives no tally, an empty one is used and the line still goes out with
    // zeros.
    wire = s.lan->take_wire_accounting(source->conn_id()).value_or(corvane_proto::acct::ByteTally{});
  }
  // -1 marks a window with no video sequence number, which keeps it apart from a real number 0.
  const std::int64_t vseq_lo = wire.vseq_lo ? *wire.vseq_lo : -1;
  const std::int64_t vseq_hi = wire.vseq_hi ? *wire.vseq_hi : -1;
  corvane_core::logging::info(LOG_TARGET, "[CV-ACCT-HOST] producer-vs-drain",
                              {{"acct_schema", 1},
                               {"path", relayed ? "relay" : "direct"},
                               {"t_mono_us", corvane_core::clock::mono_us()},
                               {"window_us", window_us > 0 ? window_us : 0},
                               {"enc_bytes", delta(enc_bytes, hb.encoded_bytes)},
                               {"enc_frames", delta(enc_packets, hb.encoded_packets)},
                               {"wire_video_bytes", wire.video_bytes},
                               {"wire_video_msgs", wire.video_msgs},
                               {"wire_audio_bytes", wire.audio_bytes},
                               {"wire_audio_msgs", wire.audio_msgs},
                               {"wire_other_bytes", wire.other_bytes},
                               {"wire_other_msgs", wire.other_msgs},
                               {"vseq_lo", vseq_lo},
                               {"vseq_hi", vseq_hi},
                               {"wire_video_dropped", dropped}});
  // The evidence gets the same window's figures as the log lines, so the two can be compared.
  if (s.abr) {
    evidence::HeartbeatCounters counters;
    counters.accounting = evidence::HeartbeatCounters::Accounting{
        delta(enc_bytes, hb.encoded_bytes), delta(enc_packets, hb.encoded_packets), wire.video_bytes, wire.video_msgs,
        wire.audio_bytes, wire.other_bytes, vseq_lo, vseq_hi};
    counters.depth_peak_b = hb.peak_depth;
    counters.written_bytes = written_delta;
    counters.write_blocked_ms = blocked_delta;
    s.abr->evidence.note_heartbeat(counters);
  }
  // The encoder baselines move only now, because both the log line and the evidence record above
  // take their differences from the old ones.
  hb.encoded_bytes = enc_bytes;
  hb.encoded_packets = enc_packets;
  hb.peak_depth = 0;
  hb.depth_ticks = 0;
}

}  // namespace corvane_host_runtime::host_runtime
