// The viewer slot's status record, its statics and setters, and the
// snapshot get_viewer_status composes from it.
#include <fmt/format.h>

#include "corvane_core/clock.h"
#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::viewer_commands {

namespace {
namespace status_json = corvane_core::json;
namespace status_diag = connection_diagnostics;

// An empty optional becomes JSON null and its key is still written, so a reader can tell "not
// known" from a real 0 or false, which pass through unchanged.
Json status_opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json status_opt_u32(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json status_opt_bool(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// ---------------------------------------------------------------- statics

ViewerStatusCell VIEWER_STATUS;
std::atomic<bool> VIEWER_STARTED{false};
std::atomic<std::uint64_t> VIEWER_GENERATION{0};
corvane_viewer_core::session_commit::SessionHolder<ViewerSession> VIEWER_SESSION;
// Held as a shared_ptr so that viewer_app can hand out a copy: whoever got one keeps that App
// alive even if this slot is later replaced or emptied.
Locked<std::shared_ptr<app::App>> VIEWER_APP;
// Kept on the steady clock, apart from the record's streaming_since_unix, so that the duration
// from streaming_for does not jump when the wall clock is set.
Locked<std::optional<std::chrono::steady_clock::time_point>> STREAMING_SINCE;
Locked<std::optional<ViewerDisplays>> VIEWER_DISPLAYS;
// The pointer is const but the flag is not: code holding a copy of the pointer sees the same flag,
// and the flag can never be swapped for another one.
const std::shared_ptr<std::atomic<bool>> VIEWER_VIEW_ONLY = std::make_shared<std::atomic<bool>>(false);
std::atomic<bool> VIEWER_CONTROL_STATE_DIRTY{false};
std::atomic<bool> VIEWER_PENDING_SAS{false};
// An atomic integer has no empty state, so NO_DISPLAY_PICK stands for "nothing picked"; do not
// compare with 0, which is an ordinary index.
std::atomic<std::uint32_t> VIEWER_PENDING_DISPLAY_PICK{NO_DISPLAY_PICK};
Locked<std::optional<VirtualDisplayRequest>> VIEWER_PENDING_ADD_VDISPLAY;
Locked<std::optional<std::uint32_t>> VIEWER_PENDING_REMOVE_VDISPLAY;
std::atomic<bool> VIEWER_HOST_VIRTUAL_DISPLAY{false};
std::atomic<bool> VIEWER_SEND_CLIPBOARD_NOW{false};
// Starts on. The streaming session loads it again for each inbound clipboard text and each blob
// not claimed by file transfer, so switching it takes effect with the next message and needs no
// restart.
std::atomic<bool> VIEWER_CLIPBOARD_AUTO_SYNC{true};

// The special members are defaulted here and not in the class because destroying or moving the
// unique_ptr needs the complete ViewerWindow type, which this file includes.
ViewerSession::ViewerSession() = default;
ViewerSession::ViewerSession(std::unique_ptr<corvane_viewer_linux::window::ViewerWindow> w) : window(std::move(w)) {}
ViewerSession::ViewerSession(ViewerSession&&) noexcept = default;
ViewerSession& ViewerSession::operator=(ViewerSession&&) noexcept = default;
ViewerSession::~ViewerSession() = default;

// A guard used as a temporary, as in viewer_status()->desktop_state = x, ends with that statement.
// Keep a named one short, and do not call the setters below while holding it, since they lock the
// same mutex.
ViewerStatusGuard viewer_status() { return ViewerStatusGuard(VIEWER_STATUS); }

// Returns a copy made under the lock; a reference would let the caller read the string while a
// setter changes it.
std::optional<std::string> viewer_transport() {
  std::lock_guard lock(VIEWER_STATUS.mu);
  return VIEWER_STATUS.status.transport;
}

ViewerConnectionState viewer_connection_state() {
  std::lock_guard lock(VIEWER_STATUS.mu);
  return VIEWER_STATUS.status.connection_state;
}

std::shared_ptr<app::App> viewer_app() {
  std::lock_guard lock(VIEWER_APP.mu);
  return VIEWER_APP.value;
}

// ---------------------------------------------------------------- JSON forms

std::string_view state_name(ViewerConnectionState state) noexcept {
  // With no default case, a compiler can warn when a new state is not listed. The return after the
  // switch covers a value outside the enumerators, which then reads as idle.
  switch (state) {
    case ViewerConnectionState::Idle: return "idle";
    case ViewerConnectionState::Connecting: return "connecting";
    case ViewerConnectionState::Streaming: return "streaming";
    case ViewerConnectionState::Failed: return "failed";
  }
  return "idle";
}

Json ViewerError::to_json() const {
  Json j = Json::object();
  j["kind"] = kind == ViewerErrorKind::Connect ? "connect" : "runtime";
  j["message"] = message;
  j["hint"] = status_json::optional_text(hint);
  j["at_unix"] = at_unix;
  return j;
}

Json ViewerWindowStats::to_json() const {
  Json j = Json::object();
  j["loss_skips"] = loss_skips;
  j["jitter_ms"] = jitter_ms;
  j["buffer_depth"] = buffer_depth;
  j["max_gap_ms"] = max_gap_ms;
  return j;
}

namespace {

// The host inventory as the UI sees it, field for field.
Json inventory_json(const corvane_proto::HostInventory& i) {
  Json j = Json::object();
  j["os_name"] = i.os_name;
  j["os_version"] = i.os_version;
  j["hardware_model"] = i.hardware_model;
  j["chip"] = i.chip;
  j["app_version"] = i.app_version;
  j["build_sha"] = i.build_sha;
  j["host_kind"] = i.host_kind;
  j["install_path"] = i.install_path;
  j["update_state"] = i.update_state;
  j["update_seen_version"] = i.update_seen_version;
  j["readiness_check_count"] = i.readiness_check_count;
  return j;
}

}  // namespace

// Formatting only: the empty optionals left by host_view when there is no presence entry come out
// as null, so "online": null means unknown while false means reported offline.
Json ViewerHostView::to_json() const {
  Json j = Json::object();
  j["device_id"] = device_id;
  j["name"] = name;
  j["can_wake"] = can_wake;
  j["lan_url"] = status_json::optional_text(lan_url);
  j["nickname"] = status_json::optional_text(nickname);
  j["paired_at"] = paired_at;
  j["key_fingerprint"] = status_json::optional_text(key_fingerprint);
  j["origin"] = origin;
  j["online"] = status_opt_bool(online);
  j["power_state"] = status_json::optional_text(power_state);
  j["wakeable"] = status_opt_bool(wakeable);
  j["platform"] = status_json::optional_text(platform);
  j["readiness"] = corvane_proto::readiness::to_json(readiness);
  j["host_version"] = status_json::optional_text(host_version);
  j["inventory"] = inventory ? inventory_json(*inventory) : Json(nullptr);
  return j;
}

// Clears what was measured in one session and leaves last_error, the trail and the reconnect pair
// alone. It takes no lock, so a caller working on the shared record must hold its mutex. Resetting
// streaming_since_unix matters most: promote_to_streaming keeps a value it finds, so without this
// the next session would inherit the old start time.
void ViewerStatus::clear_session_readings() noexcept {
  transport.reset();
  recv_fps = 0;
  throughput_kbps = 0;
  last_e2e_rtt_ms.reset();
  last_relay_rtt_ms.reset();
  window.reset();
  streaming_since_unix.reset();
  keyframe_requests = 0;
}

Json UnpairedNotice::to_json() const {
  Json j = Json::object();
  j["device_id"] = device_id;
  j["name"] = name;
  j["at_unix"] = at_unix;
  return j;
}

// Reads only this object. The derived fields, such as connection_reason, diagnostics_text,
// paired_hosts and connection_trail, are filled in by compose_viewer_status, so call this on a
// composed snapshot and not on the shared record.
Json ViewerStatus::to_json() const {
  Json j = Json::object();
  j["connection_state"] = Json{{"state", state_name(connection_state)}};
  j["host_name"] = status_json::optional_text(host_name);
  j["transport"] = status_json::optional_text(transport);
  j["recv_fps"] = recv_fps;
  j["throughput_kbps"] = throughput_kbps;
  j["last_e2e_rtt_ms"] = status_opt_u32(last_e2e_rtt_ms);
  j["last_relay_rtt_ms"] = status_opt_u32(last_relay_rtt_ms);
  j["window"] = window ? window->to_json() : Json(nullptr);
  j["streaming_since_unix"] = status_opt_u64(streaming_since_unix);
  j["keyframe_requests"] = keyframe_requests;
  j["desktop_state"] = desktop_state;
  j["host_platform"] = status_json::optional_text(host_platform);
  j["view_only"] = view_only;
  j["in_app_controls"] = in_app_controls;
  j["displays"] = displays;
  j["add_virtual_display"] = add_virtual_display;
  j["remove_virtual_display"] = remove_virtual_display;
  j["viewer_added_slots"] = viewer_added_slots;
  j["display_selected"] = display_selected;
  j["fullscreen"] = fullscreen;
  j["lan_url_known"] = lan_url_known;
  j["path_policy"] = status_json::optional_text(path_policy);
  j["refusal_reason"] = status_json::optional_text(refusal_reason);
  j["tailnet_url_known"] = tailnet_url_known;
  // The pair is written as a two-element array in the same order, so {2, 5} becomes [2, 5]; with
  // no reconnect under way the value is null and not an empty array.
  j["reconnect"] = reconnect ? Json::array({reconnect->first, reconnect->second}) : Json(nullptr);
  j["connection_reason"] = connection_reason;
  j["diagnostics_text"] = diagnostics_text;
  j["last_error"] = last_error ? last_error->to_json() : Json(nullptr);
  // Started explicitly as an array, so that having no hosts gives [] where a default Json would
  // give null. The two lists below follow the same rule.
  Json hosts = Json::array();
  for (const auto& h : paired_hosts) hosts.push_back(h.to_json());
  j["paired_hosts"] = std::move(hosts);
  j["clipboard_auto_sync"] = clipboard_auto_sync;
  j["clipboard_image"] = status_json::optional_text(clipboard_image);
  j["clipboard_unavailable_reason"] = status_json::optional_text(clipboard_unavailable_reason);
  j["transfer_available"] = transfer_available;
  Json trail_views = Json::array();
  for (const auto& v : connection_trail) trail_views.push_back(v.to_json());
  j["connection_trail"] = std::move(trail_views);
  Json notices = Json::array();
  for (const auto& n : unpaired_notices) notices.push_back(n.to_json());
  j["unpaired_notices"] = std::move(notices);
  return j;
}

// ---------------------------------------------------------------- setters

void set_viewer_error(ViewerErrorKind kind, std::string message, std::optional<std::string> hint) {
  // Logged first because the next statement moves the message away.
  corvane_core::logging::error(LOG_TARGET, "viewer error surfaced to UI", {{"message", message}});
  ViewerError error{kind, std::move(message), std::move(hint), corvane_core::clock::unix_now_secs()};
  // The error, its timestamp included, is built before locking, so only the move happens under the
  // mutex. It replaces an earlier error of either kind; no queue is kept.
  std::lock_guard lock(VIEWER_STATUS.mu);
  VIEWER_STATUS.status.last_error = std::move(error);
}

// Reads the roster, writes the new status, then posts a notice for the UI. The storage result is
// returned as it came on each path, and a failed write posts nothing.
corvane_core::storage::Result<bool> tombstone_unpaired_host(const std::string& host, std::uint64_t now_unix) {
  // The name the user knows it by, read before the record is tombstoned;
  // only an active pairing is news (a notice the relay delivers again is not).
  std::optional<std::string> name;
  // A name is set only when an active record matches, so an empty name later means "no news". If
  // several active records share the id, the last one in the roster supplies the name.
  for (const auto& r : corvane_core::storage::load_paired_hosts()) {
    if (r.user_id != host || r.status != "active") continue;
    // The first non-empty choice wins: nickname, then name, then the id itself. An empty nickname
    // with the name "Office" gives "Office".
    name = r.nickname && !r.nickname->empty() ? *r.nickname : !r.name.empty() ? r.name : host;
  }
  auto done = corvane_core::storage::set_paired_host_status(host, "unpaired");
  if (!done || !name) return done;
  // Locked only after the roster has been read and written, so that storage work does not hold up
  // readers of the status.
  std::lock_guard lock(VIEWER_STATUS.mu);
  auto& notices = VIEWER_STATUS.status.unpaired_notices;
  // Keeps one notice per device. The old one is removed and the new one appended, so the list
  // stays ordered by when each notice was last posted.
  std::erase_if(notices, [&](const UnpairedNotice& n) { return n.device_id == host; });
  notices.push_back(UnpairedNotice{host, std::move(*name), now_unix});
  // A call adds at most one notice, so dropping a single one from the front, the oldest, is enough
  // to get back to the limit.
  if (notices.size() > MAX_UNPAIRED_NOTICES) notices.erase(notices.begin());
  return done;
}

void dismiss_viewer_error() {
  std::lock_guard lock(VIEWER_STATUS.mu);
  VIEWER_STATUS.status.last_error.reset();
}

// Drops only a Connect error. A runtime error stays until it is dismissed, replaced, or cleared by
// promote_to_streaming.
void clear_viewer_transient_error() {
  std::lock_guard lock(VIEWER_STATUS.mu);
  auto& error = VIEWER_STATUS.status.last_error;
  if (error && error->kind == ViewerErrorKind::Connect) error.reset();
}

// Changes the record it is given and takes no lock; for the shared record the caller must already
// hold the mutex, so that state, error and trail change as one.
void promote_to_streaming(ViewerStatus& status, std::uint64_t now_unix) {
  status.connection_state = ViewerConnectionState::Streaming;
  status.last_error.reset();
  status.reconnect.reset();
  // Only the first promotion stamps the time. Coming back to streaming without
  // clear_session_readings in between keeps the earlier start.
  if (!status.streaming_since_unix) status.streaming_since_unix = now_unix;
  // The last trail entry is the attempt that just succeeded. Once it is no longer Connecting, the
  // snapshot stops reporting an attempt in flight.
  if (!status.trail.empty()) status.trail.back().outcome = status_diag::AttemptOutcome::established();
}

// Overwrites the mark on each call, unlike streaming_since_unix, which keeps its first value.
void mark_streaming_started() {
  const auto now = corvane_core::clock::steady()->now();
  std::lock_guard lock(STREAMING_SINCE.mu);
  STREAMING_SINCE.value = now;
}

// Gives nullopt while no start is marked, which differs from a zero duration. The mark is copied
// out so that the lock is not held during the clock call.
std::optional<std::chrono::steady_clock::duration> streaming_for() {
  std::optional<std::chrono::steady_clock::time_point> since;
  {
    std::lock_guard lock(STREAMING_SINCE.mu);
    since = STREAMING_SINCE.value;
  }
  if (!since) return std::nullopt;
  return corvane_core::clock::steady()->now() - *since;
}

// No labels means the display list is unknown and removes the entry, in which case selected is
// ignored. An empty vector is stored as a known list with nothing in it.
void set_viewer_displays(std::optional<std::vector<std::string>> labels, std::uint64_t selected) {
  std::lock_guard lock(VIEWER_DISPLAYS.mu);
  if (labels) {
    VIEWER_DISPLAYS.value = ViewerDisplays{std::move(*labels), selected};
  } else {
    VIEWER_DISPLAYS.value.reset();
  }
}

std::optional<ViewerDisplays> viewer_displays() {
  std::lock_guard lock(VIEWER_DISPLAYS.mu);
  return VIEWER_DISPLAYS.value;
}

// ---------------------------------------------------------------- the snapshot

bool transfer_available_from(bool session_live, std::uint8_t peer_caps) noexcept {
  // Both bits are required, so the mask is compared and not just tested: 0x07 & 0x06 is 0x06 and
  // passes, while 0x02 alone gives 0x02 and fails.
  return session_live && (peer_caps & 0x06) == 0x06;
}

// Builds the tail of the diagnostics text. Missing readings get a line of their own, so the text
// has the same three lines whether or not anything was measured.
std::string status_lines(const ViewerStatus& s) {
  std::string out;
  if (s.window) {
    out += fmt::format("Window: loss {} skips \u00b7 jitter {:.1f} ms \u00b7 buffer {} frames \u00b7 max gap {:.0f} ms\n",
                       s.window->loss_skips, s.window->jitter_ms, s.window->buffer_depth, s.window->max_gap_ms);
  } else {
    out += "Window: not yet measured\n";
  }
  out += fmt::format("Keyframe requests sent: {}\n", s.keyframe_requests);
  if (s.streaming_since_unix) {
    out += fmt::format("Streaming since (unix): {}\n", *s.streaming_since_unix);
  } else {
    out += "Streaming since: not streaming\n";
  }
  return out;
}

namespace {

// One roster record as listed; `discovered` is locked by the caller.
ViewerHostView host_view(const corvane_core::storage::PairedClient& r, const mdns_browse::Discovered& discovered,
                         const relay_control::PresenceStore& presence) {
  ViewerHostView v;
  v.device_id = r.user_id;
  v.name = r.name.empty() ? r.user_id : r.name;
  v.can_wake = r.mac.has_value();
  // An address found by discovery wins over the one stored with the pairing, which may date from
  // an earlier network; the stored one is the fallback.
  if (auto it = discovered.urls.find(r.user_id); it != discovered.urls.end()) {
    v.lan_url = it->second;
  } else {
    v.lan_url = r.lan_url;
  }
  v.nickname = r.nickname;
  v.paired_at = r.paired_at;
  v.key_fingerprint = corvane_core::storage::key_fingerprint(r.public_key);
  v.origin = std::string(corvane_core::storage::pairing_origin_text(r.origin));
  // Without a presence entry these fields keep their defaults, so the host shows as unknown and
  // not as offline.
  if (auto entry = presence.presence_for(r.user_id)) {
    v.online = entry->online;
    v.power_state = entry->power_state;
    v.wakeable = entry->wakeable;
    v.readiness = entry->readiness;
    v.host_version = entry->host_version;
    v.inventory = entry->inventory;
  }
  // Asked for outside the block above, so a platform can be listed even when there is no presence
  // entry.
  v.platform = presence.platform_for(r.user_id);
  return v;
}

}  // namespace

// Joins the roster, discovery, presence, the shared record and a few atomics into one detached
// snapshot. The status and display mutexes are each taken while the discovery table is locked, so
// code that needs the table together with either must lock the table first or risk a deadlock.
ViewerStatus compose_viewer_status(const StatusSources& sources) {
  // 1. The discovery table stays locked to the end.
  std::lock_guard discovered_lock(sources.discovered.mu);

  // 2. The active paired hosts, in roster order.
  std::vector<ViewerHostView> hosts;
  // Duplicates are collapsed over the whole roster before inactive records are skipped, so the
  // collapse also sees the inactive ones. Swapping the two steps could change which record of a
  // device survives.
  for (const auto& r : corvane_core::storage::collapse_stale_duplicates(corvane_core::storage::load_paired_hosts())) {
    if (r.status != "active") continue;
    hosts.push_back(host_view(r, sources.discovered, sources.presence));
  }

  // 3. The record, copied.
  ViewerStatus s;
  {
    // Held just for the copy. From here on only s is changed, so the derived values never reach
    // the shared record.
    std::lock_guard lock(VIEWER_STATUS.mu);
    s = VIEWER_STATUS.status;
  }

  // 4.
  s.paired_hosts = std::move(hosts);
  // These two values come from their own sources and overwrite whatever the copied record held.
  s.clipboard_auto_sync = VIEWER_CLIPBOARD_AUTO_SYNC.load();
  s.transfer_available = transfer_available_from(sources.transfer_session_live, sources.transfer_peer_caps);

  // 5-7.
  const bool streaming = s.connection_state == ViewerConnectionState::Streaming;
  if (streaming) {
    s.host_platform = s.host_name ? sources.presence.platform_for(*s.host_name) : std::nullopt;
  } else {
    s.host_platform.reset();
    // clear_session_readings does not touch this field, so without the reset an idle viewer would
    // still show the last host's desktop state.
    s.desktop_state = 0;
  }
  // These two are false in each snapshot, whatever the record holds.
  s.in_app_controls = false;
  s.fullscreen = false;
  if (streaming) {
    // The labels and the selection come from one copy made under one lock, so the index belongs to
    // the list beside it.
    auto displays = viewer_displays();
    s.displays = displays ? displays->labels : std::vector<std::string>{};
    s.display_selected = displays ? displays->selected : 0;
    s.add_virtual_display = VIEWER_HOST_VIRTUAL_DISPLAY.load();
  } else {
    s.displays.clear();
    s.display_selected = 0;
    s.add_virtual_display = false;
  }

  // 8.
  status_diag::ReasonInputs reason;
  reason.state = s.connection_state;
  reason.transport = s.transport;
  if (s.last_error) reason.last_error = s.last_error->message;
  reason.reconnect = s.reconnect;
  reason.lan_url_known = s.lan_url_known;
  reason.tailnet_url_known = s.tailnet_url_known;
  // Only the newest attempt is looked at, and it counts as in flight only while its outcome is
  // still Connecting.
  if (!s.trail.empty() && s.trail.back().outcome.kind == status_diag::AttemptOutcome::Kind::Connecting) {
    reason.in_flight = s.trail.back().kind;
  }
  s.connection_reason = status_diag::reason_summary(reason);

  // 9.
  status_diag::DiagnosticsInputs diag;
  diag.host = s.host_name;
  diag.permissions = "n/a (desktop)";
  // Counts the list assigned in step 4, so that assignment has to stay ahead of this line.
  diag.paired_hosts = fmt::format("{} active", s.paired_hosts.size());
  diag.app_version = std::string(corvane_viewer_core::control::app_version());
  diag.trail = s.trail;
  // The same inputs that produced connection_reason go in here, so the short reason and the long
  // text cannot disagree.
  diag.reason = reason;
  diag.recv_fps = s.recv_fps;
  diag.throughput_kbps = s.throughput_kbps;
  diag.view_only = s.view_only;
  s.diagnostics_text = status_diag::diagnostics_text(diag) + "\n" + status_lines(s);

  // 10.
  s.connection_trail = status_diag::attempt_views(s.trail);
  return s;
}

ViewerStatus get_viewer_status() {
  // Kept in a local for the whole call, since the sources refer to the table itself and lock its
  // mutex.
  auto discovered = mdns_browse::discovered();
  return compose_viewer_status({*discovered, relay_control::store(), viewer_files::SESSION_LIVE.load(),
                                viewer_files::PEER_CAPS.load()});
}

}  // namespace corvane_desktop::viewer_commands
