// The host status record: its JSON form, the error slot and the views the
// desktop fills before any hosting.
#include <nlohmann/json.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_host_runtime/blob_files.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

namespace {

using Json = nlohmann::ordered_json;

// An empty value becomes null and not a missing key, so a reader finds the same keys in each
// record.
template <class T>
Json status_opt_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The converter is called only when a value is present, so the record functions below need not
// handle an empty one.
template <class T, class F>
Json status_opt_record(const std::optional<T>& value, F to_json) {
  return value ? to_json(*value) : Json(nullptr);
}

Json pairing_json(const PairingPanel& p) {
  Json j;
  j["qr_svg"] = p.qr_svg;
  j["code"] = p.code;
  j["lan_url"] = status_opt_json(p.lan_url);
  j["expires_at_unix"] = p.expires_at_unix;
  j["payload_json"] = status_opt_json(p.payload_json);
  return j;
}

Json session_json(const SessionStatus& s) {
  Json j;
  // An idle session writes the state alone; the client and transport keys exist only while
  // streaming, so a reader must look at "state" first.
  if (const auto* streaming = std::get_if<SessionStatus::Streaming>(&s.value)) {
    j["state"] = "streaming";
    j["client_name"] = streaming->client_name;
    j["client_device_id"] = streaming->client_device_id;
    j["transport"] = streaming->transport;
    j["since_unix"] = streaming->since_unix;
  } else {
    j["state"] = "idle";
  }
  return j;
}

Json client_json(const PairedClientView& c) {
  Json j;
  j["device_id"] = c.device_id;
  j["name"] = c.name;
  j["status"] = c.status;
  j["blocked"] = c.blocked;
  j["nickname"] = status_opt_json(c.nickname);
  j["paired_at"] = c.paired_at;
  j["key_fingerprint"] = status_opt_json(c.key_fingerprint);
  j["public_key"] = c.public_key;
  j["origin"] = c.origin;
  return j;
}

Json error_json(const HostError& e) {
  Json j;
  // Each kind other than Capture is written as "runtime", so a new enumerator would take that word
  // until it is given its own.
  j["kind"] = e.kind == HostErrorKind::Capture ? "capture" : "runtime";
  j["message"] = e.message;
  j["hint"] = status_opt_json(e.hint);
  j["at_unix"] = e.at_unix;
  return j;
}

Json takeover_json(const DesktopTakeover& t) {
  Json j;
  j["applied"] = t.applied;
  j["detail"] = t.detail;
  j["at_unix"] = t.at_unix;
  return j;
}

Json virtual_display_json(const VirtualDisplayStatus& v) {
  Json j;
  j["on"] = v.on;
  j["plugged"] = v.plugged;
  j["reason"] = status_opt_json(v.reason);
  j["detail"] = v.detail;
  return j;
}

Json last_pairing_json(const LastPairing& p) {
  Json j;
  j["client_device_id"] = p.client_device_id;
  j["client_name"] = p.client_name;
  j["sas"] = p.sas;
  j["at_unix"] = p.at_unix;
  return j;
}

Json wake_json(const WakeReadiness& w) {
  Json j;
  j["wake_capable"] = w.wake_capable;
  j["mac"] = w.mac;
  j["report"] = w.report;
  j["wired_link"] = w.wired_link;
  j["magic_packet"] = status_opt_json(w.magic_packet);
  j["checklist"] = corvane_proto::readiness::to_json(w.checklist);
  return j;
}

Json pending_json(const PendingPairing& p) {
  Json j;
  j["client_device_id"] = p.client_device_id;
  j["client_name"] = p.client_name;
  j["sas"] = p.sas;
  j["expires_at_unix"] = p.expires_at_unix;
  j["shows_sas"] = p.shows_sas;
  j["origin"] = status_opt_json(p.origin);
  // The tailnet record is null when the pairing has no such peer, and inside it the foreign
  // account can be null on its own.
  j["tailnet"] = status_opt_record(p.tailnet, [](const PendingTailnetPeer& t) {
    Json tj;
    tj["node_name"] = t.node_name;
    tj["login_name"] = t.login_name;
    tj["foreign_account"] = status_opt_json(t.foreign_account);
    return tj;
  });
  return j;
}

Json update_push_json(const PendingUpdatePush& u) {
  Json j;
  j["version"] = u.version;
  j["countdown_s"] = u.countdown_s;
  j["received_at_unix"] = u.received_at_unix;
  return j;
}

}  // namespace

// Disconnected leaves the switch and shares the final return, so a value outside the enumerators
// also reads as "disconnected".
std::string_view relay_state_word(RelayState state) noexcept {
  switch (state) {
    case RelayState::Connected:
      return "connected";
    case RelayState::Connecting:
      return "connecting";
    case RelayState::Disconnected:
      break;
  }
  return "disconnected";
}

// Builds the whole record from the reference it is given and takes no guard itself. A caller
// should pass a copy, such as the one from status_snapshot, so that no other thread changes it
// during the work. The ordered JSON type keeps the keys in the order in which they are set here.
std::string status_json(const HostStatus& s) {
  Json j;
  j["device_id"] = s.device_id;
  j["pairing"] = status_opt_record(s.pairing, pairing_json);
  j["session"] = session_json(s.session);
  // Set to an array before the loop, so that a host without clients yields [] and not null.
  j["paired_clients"] = Json::array();
  for (const auto& c : s.paired_clients) j["paired_clients"].push_back(client_json(c));
  j["relay"] = std::string(relay_state_word(s.relay));
  j["last_error"] = status_opt_record(s.last_error, error_json);
  j["accepting"] = s.accepting;
  j["clipboard_auto_sync"] = s.clipboard_auto_sync;
  j["allow_file_transfer"] = s.allow_file_transfer;
  j["allow_controller_delete"] = s.allow_controller_delete;
  j["fs_browsing"] = s.fs_browsing;
  j["fs_transfers"] = s.fs_transfers;
  j["clipboard_image"] = status_opt_json(s.clipboard_image);
  j["desktop_takeover"] = status_opt_record(s.desktop_takeover, takeover_json);
  j["virtual_display"] = status_opt_record(s.virtual_display, virtual_display_json);
  j["last_pairing"] = status_opt_record(s.last_pairing, last_pairing_json);
  j["wake_readiness"] = status_opt_record(s.wake_readiness, wake_json);
  j["network_profile_note"] = status_opt_json(s.network_profile_note);
  j["pending_pairing"] = status_opt_record(s.pending_pairing, pending_json);
  // A lambda is needed because host_media::to_json is overloaded, and the template could not
  // deduce which overload a bare name means.
  j["media"] = status_opt_record(s.media, [](const host_media::HostMedia& m) { return host_media::to_json(m); });
  j["pending_update_push"] = status_opt_record(s.pending_update_push, update_push_json);
  j["relay_unreachable"] = status_opt_record(s.relay_unreachable, [](const RelayUnreachable& r) {
    Json rj;
    rj["url"] = r.url;
    rj["error"] = r.error;
    rj["since_unix"] = r.since_unix;
    return rj;
  });
  // Texts that are not UTF-8 (a host name, a peer's name) are written with
  // replacement characters rather than refused.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The copy for the return value is made while the guard is still alive, so the caller gets one
// consistent state and holds nothing afterwards.
HostStatus status_snapshot() {
  auto guard = status();
  return *guard;
}

void set_error(HostErrorKind kind, std::string message, std::optional<std::string> hint) {
  // Logged first because the message is moved into the error on the next line.
  corvane_core::logging::error(LOG_TARGET, "host error surfaced to UI", {{"message", message}});
  HostError error{kind, std::move(message), std::move(hint), corvane_core::clock::unix_now_secs()};
  // Declared outside the block so that the replaced error is destroyed after the guard has been
  // released. The new error is likewise built before the guard is taken, which leaves only the
  // exchange under it.
  std::optional<HostError> previous;
  {
    auto guard = status();
    previous = std::exchange(guard->last_error, std::move(error));
  }
}

// Drops the error whatever its kind. The record then shows null for last_error until set_error is
// called again.
void clear_error() {
  auto guard = status();
  guard->last_error.reset();
}

void clear_transient_error() {
  // No kind of error counts as transient: a relay that came back clears
  // none, so the record is only looked at.
  [[maybe_unused]] auto guard = status();
}

std::vector<PairedClientView> load_clients_view() {
  namespace st = corvane_core::storage;
  std::vector<PairedClientView> rows;
  // Stale duplicates are collapsed before rows are made, so the view can hold fewer rows than the
  // store has records.
  for (auto& record : st::collapse_stale_duplicates(st::load_paired_clients())) {
    PairedClientView row;
    row.device_id = std::move(record.user_id);
    row.name = std::move(record.name);
    row.status = std::move(record.status);
    row.blocked = record.blocked;
    row.nickname = std::move(record.nickname);
    row.paired_at = record.paired_at;
    // The fingerprint must be computed before the next line moves the public key out of the
    // record; after the move it would be taken from an emptied value.
    row.key_fingerprint = st::key_fingerprint(record.public_key);
    row.public_key = std::move(record.public_key);
    row.origin = std::string(st::pairing_origin_text(record.origin));
    rows.push_back(std::move(row));
  }
  return rows;
}

void refresh_paired_clients_view() {
  // The store is read and the rows are built before the guard is taken, so slow storage does not
  // hold up other users of the status.
  auto rows = load_clients_view();
  auto guard = status();
  guard->paired_clients = std::move(rows);
}

// Copies the stored settings into the status record only. The live switches and the file gate are
// not touched, so this does not put a setting into effect. All three values are read first and
// then set under one guard, so a snapshot does not see a mix of old and new ones.
void refresh_host_settings_view() {
  const bool clipboard = corvane_core::storage::read_clipboard_sync(corvane_core::storage::CLIPBOARD_AUTO_SYNC_KEY);
  const bool file_transfer = blob_files::read_allow_file_transfer();
  const bool controller_delete = blob_files::read_allow_controller_delete();
  auto guard = status();
  guard->clipboard_auto_sync = clipboard;
  guard->allow_file_transfer = file_transfer;
  guard->allow_controller_delete = controller_delete;
}

}  // namespace corvane_host_runtime::host_runtime
