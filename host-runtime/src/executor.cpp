// Carrying out the engine's actions: the executor's frame (strictly in list
// order, no action failing the batch), the bookkeeping before it, routing
// frames to the session's transport, and handing inbound frames to the
// engine.
#include <algorithm>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/control.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
using Action = sd::Action;

// True when at least one action in the list is a T; an empty list gives false. It only looks, so
// it has to run while the list still holds its actions, before a move hands them on.
template <class T>
bool holds(const sd::Actions& actions) {
  return std::any_of(actions.begin(), actions.end(), [](const Action& a) { return a.is<T>(); });
}

// "h264" or "hevc" for a codec code.
std::string_view codec_word(std::uint8_t codec) noexcept { return codec == 1 ? "hevc" : "h264"; }

// One action carried out, completely, before the next.
struct Executor {
  // Held by reference, so the const call operators still change the loop's state, and the state
  // must outlive the executor.
  LoopState& s;
  // One instant for the whole batch: each handler that takes a time gets this one, however long
  // the actions before it took.
  Instant now;

  // The frame is moved out of the action, which is spent afterwards. The send result is dropped on
  // purpose: a route that refuses the frame must not stop the actions behind it.
  void operator()(Action::Send& send) const { (void)route_frame(s, send.route, std::move(send.frame)); }

  // Pairing, the roster and the direct paths (pairing_actions.cpp).
  void operator()(Action::SendHostDirectPaths&) const { send_host_direct_paths(s); }
  void operator()(Action::Reregister&) const { reregister_with_roster(s); }
  void operator()(Action::Paired& paired) const { on_paired(s, paired); }
  void operator()(Action::HoldPairingConfirm& held) const { hold_pairing_confirm(s, held); }
  void operator()(Action::TailnetVerifyRequest& request) const { drop_unresolved_tailnet_request(request); }
  void operator()(Action::RosterChanged&) const { roster_changed(); }

  // By the time this runs, post_actions has already emptied the video queue for the whole batch,
  // so session_start does not begin with packets queued before it.
  void operator()(Action::SessionEstablished& established) const { session_start(s, established, now); }

  // Ends the session in its place in the list. The route trace is flushed later, by run_batch, so
  // actions that follow this one are still carried out before the flush.
  void operator()(Action::SessionEnded& ended) const { session_end(s, ended); }

  void operator()(Action::ReleaseHeldInput&) const {
    // A failed release is logged and nothing more; the batch goes on with the next action.
    if (auto released = s.injector->release_held_input(); !released) {
      limited_line(s.session_lines, now, logging::Level::Warn, "[CV-HOST-INPUT] could not release held modifiers",
                   {{"error", released.error().message()}});
    } else {
      limited_line(s.session_lines, now, logging::Level::Info,
                   "[CV-HOST-INPUT] released held modifiers (injection gate closed)");
    }
  }

  void operator()(Action::SendVirtualDisplayStatus&) const {
    send_routed(s.driver->virtual_display_status(std::nullopt, corvane_host_core::control::viewer_added_slots()));
  }

  void operator()(Action::RequestKeyframe&) const {
    // Set before the keyframe flag: a thread that sees the request stored below can then also see
    // that the config is to be sent again. In the other order it could take up the keyframe
    // request and miss the config.
    s.media->resend_config.store(true);
    s.media->keyframe_requested.store(true);
  }

  void operator()(Action::SetAudioMuted& muted) const {
    s.media->audio_muted.store(muted.muted);
    // One kind per value here and below: a change always gets its line.
    s.session_lines.log_as(muted.muted ? "audio muted" : "audio unmuted", now,
                           logging::Level::Info, LOG_TARGET, "[CV-HOST] viewer audio mute applied",
                           {{"muted", muted.muted}});
  }

  void operator()(Action::SelectDisplay& select) const { select_display(s, select.index, now); }

  void operator()(Action::AddVirtualDisplay&) const {
    limited_line(s.session_lines, now, logging::Level::Warn,
                 "[CV-HOST-VDD] a viewer asked for a virtual monitor; not supported on this platform");
  }

  // Nothing to undo: a request to add a virtual monitor is only logged above, so none is created
  // here.
  void operator()(Action::RemoveVirtualDisplay&) const {}

  void operator()(Action::InputInjected&) const {
    // The next four frames bypass the pacer; never lowered here.
    std::uint32_t burst = s.media->input_burst.load();
    // Raises the counter to 4 unless it is already there. From 1 the exchange writes 4; from 6 the
    // loop does not run and 6 stays. When another thread changes the value in between, the failed
    // exchange reloads burst and the test is made again, so a higher value is not overwritten.
    while (burst < 4 && !s.media->input_burst.compare_exchange_weak(burst, 4)) {
    }
  }

  void operator()(Action::ReceiverReport& report) const {
    // Without a report there is nothing to allocate or log. A report without frame figures still
    // reaches the bitrate control and only skips the log line further down.
    if (!report.report) return;
    if (s.abr) {
      s.abr->apply_allocation(*s.media, *report.report, now, corvane_core::clock::unix_now_ms());
    }
    // Comes after apply_allocation so that a frame left pending by this report goes out now and
    // does not wait for the next one.
    send_pending_abr_frames(s);
    if (!report.report->frames) return;
    const auto& f = *report.report->frames;
    s.report_line.log(now, logging::Level::Info, LOG_TARGET, "[CV-HOST] report-v2",
                      {{"skips", f.skips},
                       {"jitter_ms", fmt::format("{}", f.jitter_ms)},
                       {"depth", f.depth},
                       {"decode_fps", fmt::format("{}", f.decode_fps)},
                       {"max_gap_ms", fmt::format("{}", f.max_gap_ms)}});
  }

  // The viewer's link facts may move a relayed session's class.
  void operator()(Action::ClassifyTransport& link) const {
    if (!s.abr) return;
    s.abr->set_client_link(*s.media, link.link, link.platform, now,
                           static_cast<std::int64_t>(corvane_core::clock::unix_now_secs()));
    send_pending_abr_frames(s);
  }

  void operator()(Action::AudioConfigRetry&) const { s.audio_recovery.on_retry(now); }

  void operator()(Action::RelayCongestion& congestion) const {
    if (s.abr) s.abr->on_relay_congestion(*s.media, congestion.value, now);
  }

  void operator()(Action::CodecNegotiated& negotiated) const {
    // Stored as the code plus one: h264, code 0, becomes 1 and hevc, code 1, becomes 2. Readers of
    // this field must allow for the offset; codec_word takes the plain code. The store precedes
    // wake_idle so that the woken thread finds the codec in place.
    s.media->codec.store(static_cast<std::uint8_t>(negotiated.codec + 1));
    s.session_lines.log_as(codec_word(negotiated.codec), now, logging::Level::Info,
                           LOG_TARGET, "[CV-HOST] codec negotiated for session",
                           {{"codec", codec_word(negotiated.codec)}});
    // The viewer's client info is applied (its cursor and then its codec):
    // the media thread, idle since the last session, starts now rather than
    // at the end of its idle wait.
    s.media->wake_idle();
  }

  void operator()(Action::SetPeerFragmentation& fragmentation) const {
    s.frame_sender.set_peer_fragmentation(fragmentation.accepts);
  }

  void operator()(Action::SetMediaTimestamps& timestamps) const {
    s.frame_sender.set_media_timestamps(timestamps.enabled);
  }

  void operator()(Action::LocalCursorNegotiated& cursor) const {
    // The previous value is not used, so this acts as a plain store.
    s.media->hide_cursor.exchange(cursor.local_cursor);
    s.session_lines.log_as(cursor.local_cursor ? "local cursor" : "host cursor", now,
                           logging::Level::Info, LOG_TARGET, "[CV-HOST] local-cursor negotiated",
                           {{"local_cursor", cursor.local_cursor}});
  }

  void operator()(Action::E2ePing& ping) const { send_routed(s.driver->build_e2e_pong_send(ping.body)); }

  void operator()(Action::RequestSas&) const {
    // The handler is optional. When it is not set, the request ends in a log line and the viewer
    // gets no reply from here.
    if (s.config.sas_handler) {
      limited_line(s.session_lines, now, logging::Level::Info, "MSG_REQUEST_SAS — invoking the host's SAS handler");
      s.config.sas_handler();
    } else {
      limited_line(s.session_lines, now, logging::Level::Info,
                   "MSG_REQUEST_SAS ignored — this host is not the secure-desktop SYSTEM helper");
    }
  }

  // Clipboard, blob and file frames (files_clipboard.cpp).
  void operator()(Action::ClipboardInbound& inbound) const { on_clipboard_inbound(s, inbound, now); }
  void operator()(Action::BlobFrame& blob) const { on_blob_frame(s, blob, now); }
  void operator()(Action::FsFrame& request) const { on_fs_frame(s, request, now); }
  void operator()(Action::FsRefused& refused) const { on_fs_refused(s, refused, now); }

  // The relay's side requests (relay_actions.cpp).
  void operator()(Action::WolForward& forward) const { dispatch_wol_forward(s, forward.target, forward.mac, now); }
  void operator()(Action::SendWakeInfo&) const { send_wake_info(s, false); }
  void operator()(Action::UpdatePush& push) const { on_update_push(s, push.update, now); }
  void operator()(Action::EvidenceRequest& request) const { on_evidence_request(s, std::move(request.request), now); }

  // Not carried out yet: congestion and the audio re-delivery.
  template <class Other>
  void operator()(Other&) const {}

  // For frames the driver may decline to build: an empty optional sends nothing, and as with Send
  // a failed route is ignored.
  void send_routed(std::optional<sd::RoutedFrame> routed) const {
    if (routed) (void)route_frame(s, routed->route, std::move(routed->frame));
  }
};

}  // namespace

// Picks the transport from the source alone. The connection id is read only for a source that is
// not the relay. The result is whatever the chosen transport reports for the send.
bool route(corvane_host_core::transport::lan::LanServer& lan,
           const corvane_host_core::transport::relay::RelayClient& relay, const sd::Source& source, Frame bytes) {
  if (source.is_relay()) return relay.send(std::move(bytes));
  return lan.send_to(source.conn_id(), std::move(bytes));
}

// Both pending frames are taken out before the session is checked, so with no source or no
// established session they are dropped here and cannot reach a later session. When both are
// present the class frame goes first.
void send_pending_abr_frames(LoopState& s) {
  if (!s.abr) return;
  auto class_frame = std::exchange(s.abr->pending_class_frame, std::nullopt);
  auto busy_frame = std::exchange(s.abr->pending_busy_frame, std::nullopt);
  const auto source = s.driver->session_source();
  if (!source || !session_established(s)) return;
  if (class_frame) (void)route_frame(s, *source, std::move(*class_frame));
  if (busy_frame) (void)route_frame(s, *source, std::move(*busy_frame));
}

bool route_frame(LoopState& s, const sd::Source& source, Frame bytes) {
  return route(*s.lan, *s.relay, source, std::move(bytes));
}

void select_display(LoopState& s, std::uint64_t index, Instant now) {
  const auto displays = s.displays ? s.displays->enumerate_displays() : std::vector<corvane_host_core::traits::DisplayEntry>{};
  // A missing display provider gives an empty list, so every index is refused here and the use of
  // s.displays below is reached only when it is set. With two displays, 0 and 1 pass and 2 is
  // refused.
  if (index >= displays.size()) {
    limited_line(s.session_lines, now, logging::Level::Warn,
                 "[CV-HOST] viewer selected a display index that no longer exists — ignoring",
                 {{"index", index}, {"available", displays.size()}});
    return;
  }
  const auto& chosen = displays[static_cast<std::size_t>(index)];
  // The media side gets the display's id, not its list index: the index only has meaning for the
  // list enumerated in this call.
  s.media->pending_display.exchange(chosen.id);
  s.media->selected_display.exchange(chosen.id);
  const auto g = s.displays->display_geometry(chosen.id, 0, 0);
  const auto [width, height] = extent_u32(capture_extent(g.width, g.height));
  std::vector<corvane_host_core::control::DisplayEntry> list;
  list.reserve(displays.size());
  for (const auto& d : displays) list.push_back({d.name, d.is_main});
  // The last two arguments are half the extent, so 1920 by 1080 gives 960 and 540. The viewer's
  // index goes in unchanged, which fits because the list was built in the same order as displays.
  auto info = corvane_host_core::control::build_display_info_multi(width, height, list, index, width * 0.5,
                                                                   height * 0.5);
  // One kind per display: a switch always gets its line.
  s.session_lines.log_as(fmt::format("display {}", index), now, logging::Level::Info,
                         LOG_TARGET, "[CV-HOST] viewer selected a display",
                         {{"index", index}, {"display_id", chosen.id}, {"name", chosen.name}});
  if (auto routed = s.driver->update_display_info(std::move(info))) {
    (void)route_frame(s, routed->route, std::move(routed->frame));
  }
}

// Takes packets until the queue is empty and returns the count. Three waiting packets give 3 and
// one log line; an empty queue gives 0 and no line.
std::size_t drain_stale_media(corvane_core::channel::Receiver<corvane_host_core::traits::EncodedPacket>& packets) {
  std::size_t drained = 0;
  while (packets.try_recv()) ++drained;
  if (drained > 0) logging::info(LOG_TARGET, "dropped stale pre-establish media packets", {{"drained", drained}});
  return drained;
}

// Runs once over the whole list before the first action is carried out, wherever in the list the
// matching action stands. The list itself is left as it is.
void post_actions(LoopState& s, sd::Actions& actions) {
  if (holds<Action::Paired>(actions)) {
    s.pairing_round.reset();
    // Loaded before the status guard is taken, so the guard is held only for the three assignments
    // and not for the load.
    auto rows = load_clients_view();
    auto guard = status();
    guard->pairing.reset();
    guard->last_error.reset();
    guard->paired_clients = std::move(rows);
  }
  if (holds<Action::SessionEstablished>(actions)) {
    (void)drain_stale_media(s.video_rx);
  }
}

void apply_actions(LoopState& s, sd::Actions actions, Instant now) {
  Executor executor{s, now};
  // Visits each action as an lvalue, so a handler can move its payload out; the list is this
  // function's own. One handler returns before the next begins, which keeps the list order.
  for (auto& action : actions) std::visit(executor, action.value);
}

sd::Actions dispatch_inbound_frame(LoopState& s, const sd::Source& source, std::span<const std::uint8_t> frame,
                                   Instant now) {
  // Must come before handle_frame, so that the engine handles a session request with the gate
  // already brought up to date. The returned actions are not yet carried out; that is left to the
  // caller.
  regate_before_session_request(s, frame);
  return s.driver->handle_frame(source, frame, *s.injector, now);
}

bool carry_out(LoopState& s, sd::Actions actions, Instant now) {
  // Read before the list is moved into apply_actions; afterwards the list could no longer answer
  // the question.
  const bool ended = holds<Action::SessionEnded>(actions);
  post_actions(s, actions);
  apply_actions(s, std::move(actions), now);
  return ended;
}

void flush_route_trace_after(LoopState& s, bool session_ended) {
  if (s.media_trace && session_ended) flush_host_route_trace(s.route_trace);
}

// The usual way to carry out a list: bookkeeping, then the actions, then the trace flush if the
// session ended. Callers of carry_out alone must do the flush themselves with its result.
void run_batch(LoopState& s, sd::Actions actions, Instant now) {
  const bool ended = carry_out(s, std::move(actions), now);
  flush_route_trace_after(s, ended);
}

}  // namespace corvane_host_runtime::host_runtime
