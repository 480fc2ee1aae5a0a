// What a viewer session opens when it is established and closes when it
// ends, in their order: the keep-awake hold, the display wake, media, the
// evidence record, the input accounting, the status the user interface
// polls, the desktop state sent to the viewer, and at the end the session's
// history row.
#include "corvane_core/clock.h"
#include "corvane_core/device_profiles.h"
#include "corvane_core/ip_address_asio.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/session_history.h"
#include "corvane_core/tailnet.h"
#include "corvane_proto/host_info.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace st = corvane_core::storage;
using corvane_host_core::permissions::PermissionStatus;

// The paired client's name, else its device id.
std::string client_name_of(std::string_view client_device_id) {
  for (const auto& client : st::load_paired_clients()) {
    if (client.user_id == client_device_id) {
      if (!client.name.empty()) return client.name;
      break;
    }
  }
  return std::string(client_device_id);
}

std::optional<bool> granted(PermissionStatus status) {
  if (status == PermissionStatus::NotRequired) return std::nullopt;
  return status == PermissionStatus::Granted;
}

}  // namespace

std::pair<std::string, std::optional<corvane_core::ip::Address>> session_transport(LoopState& s) {
  const auto source = s.driver->session_source();
  if (!source || !source->is_lan() || !session_established(s)) return {"relay", std::nullopt};
  std::optional<corvane_core::ip::Address> peer;
  if (auto addr = s.lan->peer_addr(source->conn_id())) peer = corvane_core::ip::from_asio(*addr);
  if (peer && corvane_core::tailnet::is_tailscale_addr(*peer)) return {"tailscale", peer};
  return {"lan", peer};
}

void session_start(LoopState& s, const sd::Action::SessionEstablished& established, Instant now) {
  const auto& session_id = established.session_id;
  const auto& client_id = established.client_id;
  // 1.
  logging::info(LOG_TARGET, "session established — starting media",
                {{"session_id", session_id}, {"client_device_id", client_id}});
  // The lines its peer can cause start afresh.
  s.session_lines.clear();
  s.report_line.reset();
  // 2. The clipboard image exchange of this session.
  files_session_start(s, session_id);
  // 3. The machine stays awake while the session lasts.
  if (s.keep_awake) s.keep_awake->acquire();
  // 4. The console lights for the viewer.
  {
    std::lock_guard lock(WAKE_ON_CONNECT.mu);
    WAKE_ON_CONNECT.value.session_established(now);
  }
  display_wake_on_connect_at(false, *s.injector, now);
  // 5. Media.
  s.media->capture_failures.store(0);
  s.media->set_running(true, MediaReason::SessionEstablished);
  s.media->keyframe_requested.store(true);
  s.media->resend_config.store(true);
  // 6. Audio: the configuration goes out again.
  s.audio_config_resend->store(true);
  s.audio_recovery.reset();
  // 7-8. Who and over which path.
  std::string client_name = client_name_of(client_id);
  auto [transport, peer] = session_transport(s);
  // 9. The evidence record.
  if (s.abr) s.abr->evidence.begin_session(session_id, client_id, transport);
  // 10. Input counts afresh.
  input_acct_begin(session_id);
  s.driver->reset_gate_counts();
  // 11. The bitrate loop's class and seed.
  if (s.abr) {
    s.abr->session_start(*s.media, {client_id, transport == "lan", peer}, now, corvane_core::clock::unix_now_ms());
  }
  if (session_established(s)) restart_heartbeat(s, now);
  // 12. The file service's session.
  files_session_begin_service(s, session_id);
  // 13. The class goes to the viewer.
  send_pending_abr_frames(s);
  // 14. The status the user interface polls.
  {
    auto guard = status();
    guard->session = {SessionStatus::Streaming{std::move(client_name), client_id, transport,
                                               corvane_core::clock::unix_now_secs()}};
    guard->last_error.reset();
  }
  // 15. Whether the desktop is locked, told to the viewer.
  if (session_established(s)) {
    const bool locked = desktop_locked(s);
    s.desktop_state_sent = locked;
    const bool sent = route_frame(s, *s.driver->session_source(),
                                  corvane_proto::build_host_desktop_state(locked ? 1 : 0, ""));
    logging::info(LOG_TARGET, "[CV-HOST] emitted desktop-state to viewer", {{"state", locked}, {"sent", sent}});
  }
}

void session_end(LoopState& s, const sd::Action::SessionEnded& ended) {
  const auto& session_id = ended.session_id;
  // 1.
  logging::info(LOG_TARGET, "session ended", {{"session_id", session_id}, {"superseded", ended.superseded}});
  // 2. The viewer's held keys and buttons go up.
  const bool release_ok = s.injector->release_held_input().has_value();
  if (auto evidence = s.injector->input_release_evidence()) {
    if (s.abr) s.abr->evidence.note_input_release(*evidence);
    logging::info(LOG_TARGET, "[CV-HOST-INPUT] remote input teardown",
                  {{"session_id", session_id},
                   {"superseded", ended.superseded},
                   {"release_ok", release_ok},
                   {"keys_down", evidence->keys_down},
                   {"buttons_down", evidence->buttons_down},
                   {"key_releases_posted", evidence->key_releases_posted},
                   {"button_releases_posted", evidence->button_releases_posted}});
  } else {
    logging::info(LOG_TARGET, "[CV-HOST-INPUT] remote input teardown (edge counts unavailable)",
                  {{"session_id", session_id}, {"superseded", ended.superseded}, {"release_ok", release_ok}});
  }
  // 3. Transfers in flight end.
  files_session_end_service(s);
  // 4.
  status()->fs_browsing = false;
  status()->fs_transfers = 0;
  status()->desktop_takeover.reset();
  // 5-6.
  {
    std::lock_guard lock(WAKE_ON_CONNECT.mu);
    WAKE_ON_CONNECT.value.session_ended();
  }
  if (s.keep_awake) s.keep_awake->release();
  // 7.
  s.desktop_state_sent.reset();
  files_session_end(s);
  status()->clipboard_image.reset();
  // 8. Media stops.
  s.media->set_running(false, MediaReason::SessionEnded);
  s.audio_recovery.reset();
  s.media->hide_cursor.store(false);
  s.media->audio_muted.store(false);
  // 9. The session's figures.
  const std::uint64_t packets = s.media->encoded_packets.load();
  const std::uint64_t baseline = SESSION_FRAMES_BASELINE.exchange(packets);
  const std::uint64_t frames = packets > baseline ? packets - baseline : 0;
  const std::uint64_t video_bytes = s.media->video_bytes_sent.load();
  const std::uint32_t height = s.media->max_height_lines->load();
  // 10. The summary's record, while it is still live.
  std::optional<evidence::HostRecord> summary_record;
  if (s.abr && corvane_core::storage::read_share_connection_stats()) {
    if (auto live = s.abr->evidence.live_record(); live && live->session_id == session_id) {
      summary_record = std::move(live);
    }
  }
  // 11. Input facts.
  evidence::InputCounters counters;
  {
    const auto& gate = s.driver->gate_counts();
    std::lock_guard lock(INPUT_ACCT.mu);
    auto& a = INPUT_ACCT.value;
    a.view_only_dropped_key = gate.keys;
    a.view_only_dropped_pointer = gate.pointer;
    a.view_only_dropped_scroll = gate.scroll;
    a.view_only_dropped_other = gate.other;
    counters = {a.mouse_moves, a.clicks, a.scrolls, a.keys, a.injected, a.rejected, a.view_only_dropped_key,
                a.view_only_dropped_pointer, a.view_only_dropped_scroll, a.view_only_dropped_other, std::nullopt};
    if (a.last_reject != INPUT_ACCEPTED) {
      counters.last_reject = static_cast<corvane_host_core::session::InjectReject>(a.last_reject);
    }
  }
  const auto permissions = s.platform->permissions();
  evidence::InputSessionFacts facts;
  facts.view_only_at_end = ended.view_only;
  facts.accessibility_trusted = granted(permissions.accessibility);
  facts.screen_recording = granted(permissions.screen_recording);
  if (s.abr) s.abr->evidence.note_input(counters, facts);
  // 12-13.
  input_acct_end();
  if (s.abr) s.abr->evidence.end_session(session_id, ended.superseded);
  // 14. A relayed session's summary goes to the relay this host registered
  // with (not one re-read now).
  if (summary_record) {
    if (auto plan = evidence::plan_session_summary(true, *summary_record)) start_session_summary(s, std::move(*plan));
  }
  // 15. The bitrate state of the session goes, its profile kept.
  if (s.abr) s.abr->end_session(*s.media, static_cast<std::int64_t>(corvane_core::clock::unix_now_secs()));
  // 16. The history row, stored outside the status lock.
  std::optional<st::SessionHistoryRecord> record;
  {
    auto guard = status();
    if (const auto* streaming = std::get_if<SessionStatus::Streaming>(&guard->session.value)) {
      const auto now = static_cast<std::int64_t>(corvane_core::clock::unix_now_secs());
      const auto start = static_cast<std::int64_t>(streaming->since_unix);
      const std::int64_t duration = now - start > 0 ? now - start : 0;
      record.emplace();
      record->id = session_id;
      record->client_device_id = streaming->client_device_id;
      record->client_name = streaming->client_name;
      record->transport = streaming->transport;
      record->start_unix = start;
      record->end_unix = now;
      record->frames = frames;
      record->avg_fps = duration > 0 ? static_cast<float>(static_cast<double>(frames) / static_cast<double>(duration))
                                     : 0.0F;
      record->avg_kbps = st::avg_kbps_for(video_bytes, duration);
      record->max_height_lines = height;
      record->e2e_enabled = true;
      record->role = "host";
      record->end_reason = ended.superseded ? "replaced by a new session" : "session ended";
      record->outcome = "streamed";
    }
  }
  if (record) {
    if (auto saved = st::append_session_record(std::move(*record)); !saved) {
      logging::warn(LOG_TARGET, "failed to record session history", {{"error", saved.error().to_string()}});
    }
  }
  // 17.
  status()->session = {};
}

}  // namespace corvane_host_runtime::host_runtime
