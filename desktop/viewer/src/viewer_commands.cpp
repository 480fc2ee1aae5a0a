// The relay URL of a control dial and the presence refresh.
#include "corvane_desktop/viewer_commands.h"

#include "corvane_core/app_build.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_viewer_core/control.h"

namespace corvane_desktop::viewer_commands {

namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace rc = relay_control;

// The stored relay setting wins over the roster, which only fills in when no setting exists. Given
// a host id, the first record of that id supplies the candidate whatever its status, even if its
// relay URL is unset. Without an id, the first active record that has a relay URL supplies it.
std::string control_dial_relay_url(std::optional<std::string_view> host_device_id) {
  const auto roster = storage::load_paired_hosts();
  std::optional<std::string> candidate;
  if (host_device_id) {
    for (const auto& r : roster) {
      if (r.user_id == *host_device_id) {
        candidate = r.relay_url;  // later records are not searched
        break;
      }
    }
  } else {
    for (const auto& r : roster) {
      if (r.status == "active" && r.relay_url) {
        candidate = r.relay_url;
        break;
      }
    }
  }
  std::optional<std::string> chosen = storage::load_relay_url();
  // A candidate of whitespace counts as none: "  " trims to empty, chosen stays unset, and
  // resolve_relay_url has to settle the URL without a preference.
  if (!chosen && candidate) {
    const auto trimmed = corvane_core::text::trim_unicode_whitespace(*candidate);
    if (!trimmed.empty()) chosen = std::string(trimmed);
  }
  return corvane_core::app_build::resolve_relay_url(chosen);
}

namespace {
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

Json PresenceRefresh::to_json() const {
  Json j = Json::object();
  j["refreshed"] = refreshed;
  j["gated"] = gated;
  j["reason"] = optional_text(reason);
  j["at_unix"] = at_unix ? Json(*at_unix) : Json(nullptr);
  j["gate"] = optional_text(gate);
  return j;
}

// Two results mean no refresh: gated is true when a check forbids the dial before it starts, and
// false when the device id or the dial itself failed. The cached snapshot is replaced only after a
// successful dial, so each early return reports the time of the one already held.
boost::asio::awaitable<PresenceRefresh> refresh_presence() {
  if (auto reason = rc::relay_dial_block_reason()) {
    co_return PresenceRefresh{false, true, std::move(reason), rc::presence_at_unix(), std::string("session")};
  }
  // One fingerprint serves the skip check and both outcome notes, so an outcome is recorded
  // against the same roster the check was made for, even if the roster changes during the dial.
  const std::string fingerprint = rc::active_host_fingerprint(storage::load_paired_hosts());
  if (auto reason = rc::presence_dial_skip_reason(fingerprint)) {
    co_return PresenceRefresh{false, true, std::move(reason), rc::presence_at_unix(),
                              std::string(fingerprint.empty() ? "no_hosts" : "refused")};
  }
  auto device_id = storage::get_or_create_client_device_id();
  if (!device_id) {
    co_return PresenceRefresh{false, false, "device id: " + device_id.error().to_string(), rc::presence_at_unix(),
                              std::nullopt};
  }
  auto dialled = co_await rc::run_control_dial(control_dial_relay_url(std::nullopt), *device_id,
                                               corvane_viewer_core::control::client_label(), std::nullopt, false);
  if (!dialled) {
    rc::note_presence_dial_outcome(fingerprint, dialled.error());
    logging::info(LOG_TARGET, "[CV-VIEW] relay presence refresh failed \u2014 cache stands",
                  {{"error", dialled.error()}});
    co_return PresenceRefresh{false, false, dialled.error(), rc::presence_at_unix(), std::nullopt};
  }
  rc::note_presence_dial_outcome(fingerprint, std::nullopt);
  // Stored before the result is built, because presence_at_unix is read for the result below.
  rc::store_presence_snapshot(dialled->devices);
  std::size_t online = 0;
  for (const auto& d : dialled->devices) online += d.online ? 1 : 0;
  logging::info(LOG_TARGET, "[CV-VIEW] relay presence refreshed",
                {{"devices", dialled->devices.size()}, {"online", online}});
  co_return PresenceRefresh{true, false, std::nullopt, rc::presence_at_unix(), std::nullopt};
}

}  // namespace corvane_desktop::viewer_commands
