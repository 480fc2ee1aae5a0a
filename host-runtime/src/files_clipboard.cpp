// The loop's side of files and the clipboard: the executor's clipboard,
// blob and file-system actions, the file gate re-checked before a session
// request, what a session opens and closes of both services, the clipboard
// poll, the transfer pump, the capability re-advertisement on a lock change
// and the settings commands.
#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_media_policy/transport.h"
#include "corvane_proto/message_type.h"
#include "loop_state.h"


namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace mt = corvane_proto::msg_type;
using corvane_proto::fs::FsErrorCode;

// The refusal's name in the log line.
std::string_view fs_error_name(FsErrorCode code) noexcept {
  // The switch has no default, so a code outside the listed enumerators falls through to "Unknown"
  // below, and the log line still gets a reason.
  switch (code) {
    case FsErrorCode::NotFound: return "NotFound";
    case FsErrorCode::PermissionDenied: return "PermissionDenied";
    case FsErrorCode::NotADirectory: return "NotADirectory";
    case FsErrorCode::OutsideRoot: return "OutsideRoot";
    case FsErrorCode::IoError: return "IoError";
    case FsErrorCode::TooLarge: return "TooLarge";
    case FsErrorCode::NoInteractiveUser: return "NoInteractiveUser";
    case FsErrorCode::DisabledBySetting: return "DisabledBySetting";
    case FsErrorCode::ViewOnlySession: return "ViewOnlySession";
    case FsErrorCode::Unsupported: return "Unsupported";
    case FsErrorCode::Busy: return "Busy";
  }
  return "Unknown";
}

// The range test relies on the message types from FS_ROOTS_REQ to FS_CREATE_RESP being numbered
// without foreign types between them. The delete pair is tested by name because the range does not
// cover it. A type missed here would be sealed by send_answers as a blob message.
bool is_fs_type(std::uint8_t type) noexcept {
  return (type >= mt::FS_ROOTS_REQ && type <= mt::FS_CREATE_RESP) || type == mt::MSG_FS_DELETE_REQ ||
         type == mt::FS_DELETE_RESP;
}

// An empty optional means the driver built no frame, and then nothing is routed. The result of
// route_frame is dropped, so a caller that must know whether the frame went out calls route_frame
// itself, as refresh_file_caps does.
void send_routed(LoopState& s, std::optional<sd::RoutedFrame> routed) {
  if (routed) (void)route_frame(s, routed->route, std::move(routed->frame));
}

// Seals every answer (file-system types as such, the rest as blob
// messages) and routes it.
void send_answers(LoopState& s, const blob_files::Outbound& out) {
  for (const auto& [type, body] : out) {
    send_routed(s, is_fs_type(type) ? s.driver->build_fs_send(type, body) : s.driver->build_blob_send(type, body));
  }
}

// Dereferences s.clipboard_blobs without a test, so the caller must have checked that the exchange
// exists. Images need a clipboard that supports them and auto-sync switched on; if either is
// lacking, the limits are derived for images off.
void set_image_limits(LoopState& s) {
  const bool images = s.clipboard && s.clipboard->supports_images() && CLIPBOARD_AUTO_SYNC.load();
  s.clipboard_blobs->set_limits(blob_clipboard::image_limits(images));
}

// The caps and the service are read from the state at the time of the call, so call this after a
// setting has been applied. With std::nullopt for `sent` the line leaves that field out, for
// callers that routed no frame. The "desktop_state" field carries the lock flag.
void log_fields_of(std::string_view message, LoopState& s, bool locked, const FileFlags& flags,
                   std::optional<bool> sent) {
  const auto caps = static_cast<unsigned>(s.driver->config().file_caps);
  const bool service = s.file_service.has_value();
  if (sent) {
    logging::info(LOG_TARGET, std::string(message),
                  {{"desktop_state", locked}, {"interactive_user", flags.gate}, {"fs_browse", flags.all()},
                   {"blob_caps", caps}, {"file_service", service}, {"sent", *sent}});
  } else {
    logging::info(LOG_TARGET, std::string(message),
                  {{"desktop_state", locked}, {"interactive_user", flags.gate}, {"fs_browse", flags.all()},
                   {"blob_caps", caps}, {"file_service", service}});
  }
}

}  // namespace

HostFileFacts file_facts(const LoopState& s) {
  return {s.clipboard_images, s.service_host, s.user_session_worker};
}

std::uint8_t session_transport_class(const LoopState& s) {
  // The session's media policy decides the class; without one it is Lan.
  if (s.abr && s.abr->session_abr) return static_cast<std::uint8_t>(s.abr->session_abr->session_policy.transport_class());
  return static_cast<std::uint8_t>(corvane_media_policy::transport::TransportClass::Lan);
}

// Gives 0 until a session is established, so a caller that runs too early sees a peer with no blob
// capability at all.
std::uint8_t peer_blob_caps(const LoopState& s) {
  return session_established(s) ? s.driver->session_peer_blob_level() : 0;
}

// ---------------------------------------------------------------- bring-up

void apply_file_settings_at_start(LoopState& s, bool allow_file_transfer) {
  // The log line below reads the caps and the service after this call, so it shows what the
  // setting left behind and not what was there before.
  const auto flags = apply_file_transfer_setting(allow_file_transfer, file_facts(s), desktop_locked(s),
                                                 *s.driver, s.file_provider, s.file_service);
  logging::info(LOG_TARGET, "[CV-HOST] clipboard-image capability advertised",
                {{"blob_caps", static_cast<unsigned>(s.driver->config().file_caps)},
                 {"file_transfer_allowed", flags.allow},
                 {"fs_browse", flags.all()},
                 {"file_service", s.file_service.has_value()}});
}

// ---------------------------------------------------------------- the executor

void on_clipboard_inbound(LoopState& s, const sd::Action::ClipboardInbound& inbound, Instant now) {
  // With auto-sync off or no clipboard the text is dropped without a log line or an answer to the
  // peer.
  if (!CLIPBOARD_AUTO_SYNC.load() || !s.clipboard) return;
  s.clipboard->write_text_marked(inbound.text, inbound.sensitive);
  limited_line(s.session_lines, now, logging::Level::Info, "[CV-HOST] clipboard applied (inbound)",
               {{"bytes", inbound.text.size()}, {"sensitive", inbound.sensitive}});
}

namespace {

// Bytes queued on the session's connection and not yet written (0 without
// a session).
std::uint64_t session_outbound_depth(LoopState& s) {
  // This test must come first: session_source() is dereferenced on the next line. The relay is
  // asked for one depth as a whole, while the LAN side is asked for the depth of this session's
  // own connection.
  if (!session_established(s)) return 0;
  const auto source = *s.driver->session_source();
  return source.is_relay() ? s.relay->outbound_depth() : s.lan->outbound_depth(source.conn_id());
}

}  // namespace

void on_blob_frame(LoopState& s, const sd::Action::BlobFrame& blob, Instant now) {
  // 1-2. The file service's first; one with a transfer in flight keeps it.
  if (s.file_service) {
    // An acknowledgement may send chunks at once: they go by the queue as
    // it is now, not as the last tick saw it.
    s.file_service->set_backlog(session_outbound_depth(s));
    auto out = s.file_service->on_blob_at(blob.frame, now);
    // A non-empty answer shows that the file service took the frame, so the clipboard exchange
    // must not see it as well.
    if (!out.empty()) {
      send_answers(s, out);
      return;
    }
    // An empty answer does not prove that the frame was for someone else, since a frame may need
    // no reply. While a send or a receive is present the frame therefore stops here, and clipboard
    // image frames do not reach their exchange during a file transfer.
    if (s.file_service->send_present() || s.file_service->recv_present()) return;
  }
  // 3-5. The clipboard image exchange.
  if (!s.clipboard_blobs) {
    limited_line(s.session_lines, now, logging::Level::Debug, "blob frame with no session state — dropped");
    return;
  }
  // The limits set at session start can be out of date, because auto-sync may have been toggled
  // since. They are derived again for each frame before the exchange judges it.
  set_image_limits(s);
  auto result = s.clipboard_blobs->on_frame(blob.frame, now);
  // The answers go out before the image is applied and do not depend on it, so the peer is
  // answered even when there is no local clipboard to write to.
  send_answers(s, result.out);
  if (result.png) {
    // The sensitive mark is kept by the exchange and is not part of the result, so it is read
    // right after on_frame, before another frame can be handled.
    const bool sensitive = s.clipboard_blobs->last_received_sensitive();
    if (s.clipboard) s.clipboard->write_image_png_marked(*result.png, sensitive);
    limited_line(s.session_lines, now, logging::Level::Info, "[CV-HOST] clipboard image applied (inbound)",
                 {{"bytes", result.png->size()}, {"sensitive", sensitive}});
  }
}

// Without a file service the request is dropped and the peer gets no FS_ERROR from here; refusals
// that carry an error body go through on_fs_refused instead.
void on_fs_frame(LoopState& s, const sd::Action::FsFrame& request, Instant now) {
  if (!s.file_service) {
    limited_line(s.session_lines, now, logging::Level::Warn,
                 "[CV-HOST-FS] browse request with no file service — dropped");
    return;
  }
  // The transport class and the peer's caps are handed over before each request, so that the
  // answer follows the session as it is now and not as it was when the service began.
  s.file_service->set_class(session_transport_class(s));
  s.file_service->set_peer_caps(peer_blob_caps(s));
  send_answers(s, s.file_service->on_request(request.frame));
}

void on_fs_refused(LoopState& s, const sd::Action::FsRefused& refused, Instant now) {
  // One kind per refusal code: each code's first refusal is written.
  s.session_lines.log_as(fmt::format("request refused {}", static_cast<unsigned>(refused.code)),
                         now, logging::Level::Info, LOG_TARGET,
                         "[CV-HOST-FS] request refused",
                         {{"code", static_cast<unsigned>(refused.code)}, {"reason", fs_error_name(refused.code)}});
  // Only the log line is limited; the answer goes out for each refusal. It uses the driver alone,
  // so it also works when there is no file service.
  send_routed(s, s.driver->build_fs_send(mt::FS_ERROR, refused.body));
}

// Runs the file gate again when the lock state it was derived from no longer holds. Only frames
// whose first byte is 4 or 5 get that far, and the empty test must precede the index, since
// frame[0] on an empty span is undefined.
void regate_before_session_request(LoopState& s, std::span<const std::uint8_t> frame) {
  if (frame.empty() || (frame[0] != 4 && frame[0] != 5)) return;
  const bool locked = desktop_locked(s);
  const auto facts = file_facts(s);
  // When the gate still matches the facts and the lock state, the setting is not applied again and
  // the existing service is left alone.
  if (!file_gate_stale(facts, locked, *s.driver)) return;
  // The permission itself is passed unchanged from the live switch, so this call does not alter
  // what the user has allowed.
  const auto flags = apply_file_transfer_setting(blob_files::ALLOW_FILE_TRANSFER.load(), facts, locked, *s.driver,
                                                 s.file_provider, s.file_service);
  // apply_file_transfer_setting takes no transport class, unlike its live variant, so the class is
  // handed to whatever service exists after the call.
  if (s.file_service) s.file_service->set_class(session_transport_class(s));
  log_fields_of("[CV-HOST-FS] file gate re-derived for a new session — desktop lock state changed since it was last "
                "applied",
                s, locked, flags, std::nullopt);
}

// ---------------------------------------------------------------- sessions

void files_session_start(LoopState& s, const std::string& session_id) {
  // The same condition as in set_image_limits, repeated because that function needs an exchange
  // that already exists. The emplace below destroys an exchange left from an earlier session and
  // starts a new one under this id.
  const bool images = s.clipboard && s.clipboard->supports_images() && CLIPBOARD_AUTO_SYNC.load();
  s.clipboard_blobs.emplace(session_id, blob_clipboard::image_limits(images));
}

// Call this once the session is established: before that peer_blob_caps returns 0, and the service
// would begin with a peer that can do nothing.
void files_session_begin_service(LoopState& s, const std::string& session_id) {
  if (s.file_service) s.file_service->begin_session(session_id, session_transport_class(s), peer_blob_caps(s));
}

// The service is shut down but the object stays in s.file_service, ready for the next
// begin_session. The clipboard exchange is different: files_session_end destroys it.
void files_session_end_service(LoopState& s) {
  if (s.file_service) s.file_service->shutdown();
}

void files_session_end(LoopState& s) { s.clipboard_blobs.reset(); }

// ---------------------------------------------------------------- periodic duties

void refresh_file_caps(LoopState& s, bool locked) {
  auto refreshed = refresh_caps_for_desktop_state(file_facts(s), locked, *s.driver, s.file_provider, s.file_service,
                                                  session_transport_class(s));
  // An empty result means there is nothing to re-advertise, so neither a frame nor a log line is
  // produced.
  if (!refreshed) return;
  const bool sent = route_frame(s, refreshed->frame.route, std::move(refreshed->frame.frame));
  log_fields_of("[CV-HOST-FS] file caps re-advertised mid-session — desktop lock state changed", s, locked,
                refreshed->flags, sent);
}

void on_timer_700ms(LoopState& s, Instant now) {
  // Without an established session the clipboard is not polled at all, rather than polled with its
  // result thrown away.
  if (!CLIPBOARD_AUTO_SYNC.load() || !s.clipboard || !session_established(s)) return;
  auto changed = s.clipboard->poll_change_marked();
  if (!changed) return;
  if (auto* text = std::get_if<corvane_core::platform::ClipboardText>(&changed->item)) {
    // The line is written when the driver built a frame. The routing result is ignored, so the
    // line does not prove that the text reached the peer.
    if (auto routed = s.driver->build_clipboard_send_marked(text->text, changed->sensitive)) {
      (void)route_frame(s, routed->route, std::move(routed->frame));
      logging::debug(LOG_TARGET, "[CV-HOST] clipboard auto-synced",
                     {{"bytes", text->text.size()}, {"sensitive", changed->sensitive}});
    }
    return;
  }
  // Text was handled above, so the item must be an image here; std::get would throw for a third
  // kind added to the variant later.
  auto& image = std::get<corvane_core::platform::ClipboardImage>(changed->item);
  const std::uint8_t caps = peer_blob_caps(s);
  // The size is logged before the bytes are moved into the exchange below, after which image.png
  // can no longer be relied on.
  logging::info(LOG_TARGET, "[CV-HOST] clipboard image detected locally",
                {{"bytes", image.png.size()}, {"peer_caps", static_cast<unsigned>(caps)}});
  // Starts the exchange and yields at most its first message. What follows is sent from
  // on_timer_10ms through tick, or as answers to the peer's frames in on_blob_frame.
  if (auto first = begin_clipboard_image_send(s.clipboard_blobs, std::move(image.png), caps, changed->sensitive,
                                              session_transport_class(s), now)) {
    send_routed(s, s.driver->build_blob_send(first->first, first->second));
  }
}

// Tells whether on_timer_10ms has anything to do. The last clause keeps the pump due after the
// work has ended, until a tick has shown nothing and written that to the status. Without it the
// record could stay on "browsing" or on an old transfer count.
bool files_pump_due(const LoopState& s) {
  if (s.file_service && (s.file_service->has_work() || s.file_service->request_seen())) return true;
  if (s.clipboard_blobs && (s.clipboard_blobs->sending() || s.clipboard_blobs->receiving())) return true;
  return s.files_status_busy;
}

void on_timer_10ms(LoopState& s, Instant now) {
  bool shown = false;
  if (s.file_service) {
    auto& fs = *s.file_service;
    // The backlog and the video byte count must be set before tick, which decides with them how
    // much file data to send in this round.
    fs.set_backlog(session_outbound_depth(s));
    fs.note_video_sent(s.media->video_bytes_sent.load(), now);
    // Blob frames, and the answers of list requests whose folder read ended.
    send_answers(s, fs.tick(now));
    if (fs.take_request_seen()) s.last_browse = now;
    // A request keeps the browsing mark up for less than ten seconds: one seen at 0 s still shows
    // at 9.9 s and no longer at 10 s. files_status_busy stays set through that time, so the tick
    // that clears the mark does run.
    const bool browsing = s.last_browse && now - *s.last_browse < std::chrono::seconds(10);
    const std::uint32_t transfers = (fs.send_present() ? 1u : 0u) + (fs.recv_present() ? 1u : 0u);
    // The status guard is taken only after the frames were routed, so it is not held while
    // sending. It lives to the end of this block.
    auto guard = status();
    if (guard->fs_browsing != browsing) guard->fs_browsing = browsing;
    if (guard->fs_transfers != transfers) guard->fs_transfers = transfers;
    shown = browsing || transfers > 0;
  }
  if (s.clipboard_blobs) {
    auto& blobs = *s.clipboard_blobs;
    for (auto& [type, body] : blobs.tick(now)) {
      send_routed(s, s.driver->build_blob_send(type, body));
    }
    auto label = blob_clipboard::progress_label(blobs.sending(), blobs.receiving(), blobs.receive_progress());
    // has_value must be read before the label is moved into the status below. An empty label is
    // stored too, which removes the progress text once nothing is moving.
    shown = shown || label.has_value();
    auto guard = status();
    if (guard->clipboard_image != label) guard->clipboard_image = std::move(label);
  }
  s.files_status_busy = shown;
}

// ---------------------------------------------------------------- commands

void set_clipboard_auto_sync(LoopState& s, bool enabled) {
  // The live switch changes first, and a failed save only warns: the new value then holds for this
  // run but is not stored. The two file settings below do the opposite and keep the old value when
  // saving fails.
  CLIPBOARD_AUTO_SYNC.store(enabled);
  if (auto saved = corvane_core::storage::save_clipboard_sync(corvane_core::storage::CLIPBOARD_AUTO_SYNC_KEY, enabled);
      !saved) {
    logging::warn(LOG_TARGET, "failed to persist clipboard auto-sync setting", {{"error", saved.error().to_string()}});
  }
  status()->clipboard_auto_sync = enabled;
  // The result feeds file_facts, so later gate decisions see the new image capability. The refresh
  // frame is built after this call; built earlier it would advertise the old capabilities.
  s.clipboard_images = apply_clipboard_setting(enabled, s.clipboard && s.clipboard->supports_images(), *s.driver,
                                               s.clipboard_blobs);
  send_routed(s, s.driver->capabilities_refresh());
  logging::info(LOG_TARGET, "clipboard auto-sync toggled", {{"enabled", enabled}});
}

void set_allow_file_transfer(LoopState& s, bool enabled) {
  // Saving comes first. If it fails, the function returns before the gate, the caps and the status
  // are touched, so the running state does not drift from the stored one.
  if (auto saved = corvane_core::storage::write_state("allow-file-transfer", enabled ? "true" : "false"); !saved) {
    logging::warn(LOG_TARGET, "failed to persist the allow-file-transfer setting — live gate unchanged",
                  {{"error", saved.error().to_string()}});
    return;
  }
  // The live variant also returns a frame, which is routed below to tell the peer; the flags are
  // kept for the log line.
  auto applied = apply_file_transfer_setting_live(enabled, file_facts(s), desktop_locked(s), *s.driver,
                                                  s.file_provider, s.file_service, session_transport_class(s));
  send_routed(s, std::move(applied.frame));
  status()->allow_file_transfer = enabled;
  logging::info(LOG_TARGET, "[CV-HOST-FS] allow-file-transfer toggled — live caps updated",
                {{"enabled", enabled},
                 {"fs_browse", applied.flags.all()},
                 {"blob_caps", static_cast<unsigned>(s.driver->config().file_caps)},
                 {"file_service", s.file_service.has_value()}});
}

void set_allow_controller_delete(LoopState& s, bool enabled) {
  if (auto saved = corvane_core::storage::write_state("allow-controller-delete", enabled ? "true" : "false"); !saved) {
    logging::warn(LOG_TARGET, "failed to persist the allow-controller-delete setting — live gate unchanged",
                  {{"error", saved.error().to_string()}});
    return;
  }
  // The switch must be stored before the setting is applied again, because that call has no
  // parameter for deletion. The file-transfer permission is passed as it stands, so toggling
  // deletion does not change it.
  blob_files::ALLOW_CONTROLLER_DELETE.store(enabled);
  const auto flags = apply_file_transfer_setting(blob_files::ALLOW_FILE_TRANSFER.load(), file_facts(s),
                                                 desktop_locked(s), *s.driver, s.file_provider, s.file_service);
  if (s.file_service) s.file_service->set_class(session_transport_class(s));
  status()->allow_controller_delete = enabled;
  logging::info(LOG_TARGET, "[CV-HOST-FS] allow-controller-delete toggled",
                {{"enabled", enabled},
                 {"fs_browse", flags.all()},
                 {"blob_caps", static_cast<unsigned>(s.driver->config().file_caps)}});
}

// Sends what the clipboard holds now, whether or not it changed, and does not look at the
// auto-sync switch, unlike on_timer_700ms.
void send_clipboard_now(LoopState& s, Instant now) {
  if (!s.clipboard) return;
  auto item = s.clipboard->read_item_marked();
  if (!item) return;
  if (auto* text = std::get_if<corvane_core::platform::ClipboardText>(&item->item)) {
    if (auto routed = s.driver->build_clipboard_send_marked(text->text, item->sensitive)) {
      (void)route_frame(s, routed->route, std::move(routed->frame));
      logging::info(LOG_TARGET, "[CV-HOST] clipboard sent (explicit)",
                    {{"bytes", text->text.size()}, {"sensitive", item->sensitive}});
    }
    return;
  }
  auto& image = std::get<corvane_core::platform::ClipboardImage>(item->item);
  // Only the first message is sent here, so the log line below marks the start of the image
  // transfer and not its end.
  if (auto first = begin_clipboard_image_send(s.clipboard_blobs, std::move(image.png), peer_blob_caps(s),
                                              item->sensitive, session_transport_class(s), now)) {
    if (auto routed = s.driver->build_blob_send(first->first, first->second)) {
      (void)route_frame(s, routed->route, std::move(routed->frame));
      logging::info(LOG_TARGET, "[CV-HOST] clipboard image sent (explicit)");
    }
  }
}

}  // namespace corvane_host_runtime::host_runtime
