// The gates, the countdown and postpone, the opt-in, the views and the
// phase records of unattended updates.
#include "corvane_desktop/auto_update.h"

#include <algorithm>
#include <mutex>

#include "corvane_core/logging.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_host_core/host_inventory.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/relay_requests.h"

namespace corvane_desktop::auto_update {

namespace json = corvane_core::json;
namespace logging = corvane_core::logging;
namespace hr = corvane_host_runtime::host_runtime;
namespace vc = corvane_desktop::viewer_commands;

// ---------------------------------------------------------------- gates

std::string debug_text(const IdleInstall& decision) {
  // Only Prompt and Wait carry a reason, so only these two print one, in quotes. The return after
  // the switch serves a kind outside the four listed.
  switch (decision.kind) {
    case IdleInstall::Kind::Install: return "Install";
    case IdleInstall::Kind::Nothing: return "Nothing";
    case IdleInstall::Kind::Prompt: return "Prompt(\"" + std::string(decision.reason) + "\")";
    case IdleInstall::Kind::Wait: return "Wait(\"" + std::string(decision.reason) + "\")";
  }
  return "Nothing";
}

// The first gate that matches decides, so the order sets which reason is reported: past the
// attempt cap with a recent failure, the answer is CAP_REACHED, not BACKING_OFF. An install queued
// from the tray skips the hosting and opt-in gates but still waits on a postpone, the cap, the
// back-off, a live session or a recent connect request.
IdleInstall decide_for_known_version(const IdleFacts& f, bool /*after_countdown*/) {
  // An absent time means the event is not on record and never holds an install back. The limit
  // itself is already outside the window: a postpone exactly POSTPONE_MS old no longer waits.
  auto below = [](const std::optional<std::uint64_t>& ms, std::uint64_t limit) { return ms && *ms < limit; };
  if (!f.update_known) return IdleInstall::nothing();
  if (!f.tray_queued && !f.hosting) return IdleInstall::prompt(VIEWER_ONLY);
  if (!f.tray_queued && !f.opted_in) return IdleInstall::prompt(SWITCHED_OFF);
  if (below(f.since_postpone_ms, POSTPONE_MS)) return IdleInstall::wait(POSTPONED);
  if (f.attempts >= ATTEMPT_CAP) return IdleInstall::wait(CAP_REACHED);
  if (below(f.since_failed_install_ms, BACKOFF_MS)) return IdleInstall::wait(BACKING_OFF);
  if (f.session_live) return IdleInstall::wait(SESSION_LIVE);
  if (below(f.since_connect_request_ms, CONNECT_REQUEST_MS)) return IdleInstall::wait(CONNECT_ASKED);
  return IdleInstall::install();
}

// Whole milliseconds, rounded down: 1.9996 s gives 1 * 1000 + 999 = 1999. A `from` at or after
// `now` gives 0, as a negative difference cast to unsigned would become huge and open every time
// gate.
std::uint64_t elapsed_ms(Instant from, Instant now) {
  if (now <= from) return 0;
  const auto d = now - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// ---------------------------------------------------------------- sessions

SessionActivity session_activity_now() {
  // A viewer that is still connecting already counts as live, while the host side counts only once
  // it streams. A pending pairing is answered separately and does not make the session live.
  const auto viewer = vc::viewer_connection_state();
  const bool viewer_live =
      viewer == vc::ViewerConnectionState::Connecting || viewer == vc::ViewerConnectionState::Streaming;
  bool host_live = false;
  bool pending = false;
  {
    auto status = hr::status();
    host_live = std::holds_alternative<hr::SessionStatus::Streaming>(status->session.value);
    pending = status->pending_pairing.has_value();
  }
  return {viewer_live || host_live, pending};
}

// Looks at the host side alone; a viewer session of this program does not count here, unlike in
// session_activity_now.
bool host_session_live() {
  auto status = hr::status();
  return std::holds_alternative<hr::SessionStatus::Streaming>(status->session.value);
}

// ---------------------------------------------------------------- opt-in

std::optional<bool> stored_auto_update_when_idle() {
  // Three answers: on, off, or no choice made. A missing value and any text other than "1" or "0"
  // both read as no choice, which callers treat differently from an explicit off.
  auto stored = corvane_core::storage::read_state(OPT_IN_KEY);
  if (!stored) return std::nullopt;
  if (*stored == "1") return true;
  if (*stored == "0") return false;
  return std::nullopt;
}

std::expected<void, std::string> set_auto_update_when_idle(bool enabled) {
  auto written = corvane_core::storage::write_state(OPT_IN_KEY, enabled ? "1" : "0");
  if (!written) return std::unexpected(written.error().to_string());
  logging::info(LOG_TARGET, "[CV-UPDATE] idle-install opt-in saved", {{"auto_update_when_idle", enabled}});
  return {};
}

// Without a stored choice the answer follows whether hosting was started, so it can change during
// a run though nothing was saved.
bool get_auto_update_when_idle() { return stored_auto_update_when_idle().value_or(hr::HOST_STARTED.load()); }

// ---------------------------------------------------------------- records

namespace {

// Process-wide state, each value under its own mutex. No function here holds two of these at once,
// so there is no lock order to keep; a change that nests them would need one. Values read one
// after the other may therefore stem from different publishes.
struct Records {
  std::mutex countdown_mu;
  std::optional<Countdown> countdown;
  std::mutex postponed_mu;
  std::optional<Instant> postponed_at;
  std::mutex phase_mu;
  UpdatePhase phase = UpdatePhase::Idle;
  std::mutex seen_mu;
  // The last non-empty version passed to publish_phase.
  std::string seen;
  std::mutex wire_mu;
  // The state word last published; empty until the first publish, which readers take as "current".
  std::optional<std::string> wire;
};
Records RECORDS;

}  // namespace

// Clears the in-memory records and the tray's queued install. The stored opt-in and the state
// already given to the host inventory stay as they are.
void reset_records() {
  set_countdown(std::nullopt);
  {
    std::lock_guard lock(RECORDS.postponed_mu);
    RECORDS.postponed_at.reset();
  }
  {
    std::lock_guard lock(RECORDS.phase_mu);
    RECORDS.phase = UpdatePhase::Idle;
  }
  {
    std::lock_guard lock(RECORDS.seen_mu);
    RECORDS.seen.clear();
  }
  {
    std::lock_guard lock(RECORDS.wire_mu);
    RECORDS.wire.reset();
  }
  TRAY_UPDATE_QUEUED.store(false);
}

// ---------------------------------------------------------------- countdown and postpone

json::Json to_json(const Countdown& view) {
  json::Json j = json::Json::object();
  j["version"] = view.version;
  j["remaining_s"] = static_cast<std::uint64_t>(view.remaining_s);
  return j;
}

std::optional<AutoUpdateCountdownView> countdown() {
  std::lock_guard lock(RECORDS.countdown_mu);
  return RECORDS.countdown;
}

void set_countdown(std::optional<Countdown> value) {
  std::lock_guard lock(RECORDS.countdown_mu);
  RECORDS.countdown = std::move(value);
}

// Nothing when no postpone was recorded since the start or the last reset, which the gates read as
// no postpone in force.
std::optional<std::uint64_t> ms_since_postpone(Instant now) {
  std::optional<Instant> at;
  {
    std::lock_guard lock(RECORDS.postponed_mu);
    at = RECORDS.postponed_at;
  }
  if (!at) return std::nullopt;
  return elapsed_ms(*at, now);
}

// Answers the seconds actually armed, which can differ from those asked for, or the reason for
// refusing. The gates run before the countdown is touched, so a refused push changes no record.
std::expected<std::uint32_t, std::string> on_update_push(const std::string& version, std::uint32_t countdown_s,
                                                         Instant now) {
  // Logs the refusal and hands the same text back, so a caller may drop the result without losing
  // the reason.
  auto refuse = [&](std::string_view reason) -> std::expected<std::uint32_t, std::string> {
    logging::info(LOG_TARGET, "[CV-UPDATE] update announced — no countdown armed",
                  {{"version", version}, {"reason", reason}});
    return std::unexpected(std::string(reason));
  };
  if (!hr::HOST_STARTED.load()) return refuse(VIEWER_ONLY);
  // Only an explicit off refuses: an empty optional does not equal false, so a host where nobody
  // chose still arms the countdown.
  if (stored_auto_update_when_idle() == false) return refuse(SWITCHED_OFF);
  if (auto since = ms_since_postpone(now); since && *since < POSTPONE_MS) return refuse(POSTPONED);
  const std::uint32_t s = std::clamp(countdown_s, MIN_COUNTDOWN_S, MAX_COUNTDOWN_S);
  bool armed = false;
  {
    // Tested and armed under one hold: a push while one runs leaves it be.
    std::lock_guard lock(RECORDS.countdown_mu);
    if (!RECORDS.countdown) {
      RECORDS.countdown = Countdown{version, s};
      armed = true;
    }
  }
  // Refused only after the lock is released, so countdown_mu is not held while logging; the same
  // goes for publish_phase below, which calls into other modules.
  if (!armed) return refuse(COUNTDOWN_RUNNING);
  logging::info(LOG_TARGET, "[CV-UPDATE] update announced — counting down before installing",
                {{"version", version}, {"countdown_s", s}});
  publish_phase(UpdatePhase::Countdown, version);
  return s;
}

// Drops the running countdown and starts the postpone window at `now`; a later postpone restarts
// it. The empty version leaves the last seen one in place, so the activity view can still name the
// update put off.
void postpone_auto_update(Instant now) {
  set_countdown(std::nullopt);
  {
    std::lock_guard lock(RECORDS.postponed_mu);
    RECORDS.postponed_at = now;
  }
  logging::info(LOG_TARGET, "[CV-UPDATE] operator postponed the automatic update");
  publish_phase(UpdatePhase::Postponed, "");
}

void install_update_push_handler() {
  hr::set_update_push_handler(
      [](std::string version, std::uint32_t countdown_s, Instant now) {
        (void)on_update_push(version, countdown_s, now);
      });
}

// Works on the caller's own set and version only and leaves the stored countdown alone. A version
// that expires twice is kept once.
void on_countdown_expired(const std::string& version, std::set<std::string>& expired,
                          std::optional<std::string>& known_version) {
  expired.insert(version);
  known_version = version;
}

// ---------------------------------------------------------------- phases

std::string_view phase_word(UpdatePhase phase) {
  // Idle has no word of its own: publish_phase picks its wire text from the service binary's
  // freshness, and get_auto_update_activity answers nothing for it.
  switch (phase) {
    case UpdatePhase::Idle: return "";
    case UpdatePhase::Available: return "available";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::DeferredSession: return "deferred:session";
    case UpdatePhase::Countdown: return "countdown";
    case UpdatePhase::Postponed: return "postponed";
    case UpdatePhase::Failed: return "failed";
  }
  return "";
}

// Records the phase, derives the wire word and tells the relay only when that word differs from
// the last one. Publishing Countdown first turns "current" into "countdown" and returns true;
// publishing it again returns false and sends no refresh.
bool publish_phase(UpdatePhase phase, std::string_view version) {
  // Fetched before any record is locked, so no mutex is held during that call.
  const std::string freshness = service_install_commands::get_service_binary_report().freshness;
  {
    std::lock_guard lock(RECORDS.phase_mu);
    RECORDS.phase = phase;
  }
  if (!version.empty()) {
    std::lock_guard lock(RECORDS.seen_mu);
    RECORDS.seen = std::string(version);
  }
  std::string wire;
  bool changed = false;
  {
    std::lock_guard lock(RECORDS.wire_mu);
    // With nothing published yet the word counts as "current", so a first Idle publish with a
    // fresh service binary is no change.
    const std::string previous = RECORDS.wire.value_or("current");
    if (phase != UpdatePhase::Idle) {
      wire = std::string(phase_word(phase));
    } else {
      // A stale binary shows only while idle; any other phase hides it until Idle is published
      // again.
      wire = freshness == "stale" || freshness == "sidecar-mismatch" ? "stale-service-binary" : "current";
    }
    changed = wire != previous;
    RECORDS.wire = wire;
  }
  // Set even when the word is unchanged, since the version may have moved on, and before the
  // refresh is sent, so that a report made in answer can carry the new state.
  corvane_host_core::host_inventory::set_update_state(wire, version);
  if (changed) {
    logging::info(LOG_TARGET, "[CV-UPDATE] state changed — re-reporting to the relay",
                  {{"update_state", wire}, {"seen_version", version}});
    (void)host_commands::send_ui(hr::UiCmd::RefreshWakeInfo{});
  }
  return changed;
}

std::string published_wire() {
  std::lock_guard lock(RECORDS.wire_mu);
  return RECORDS.wire.value_or("current");
}

std::string seen_version() {
  std::lock_guard lock(RECORDS.seen_mu);
  return RECORDS.seen;
}

UpdatePhase phase() {
  std::lock_guard lock(RECORDS.phase_mu);
  return RECORDS.phase;
}

json::Json to_json(const AutoUpdateActivityView& view) {
  json::Json j = json::Json::object();
  j["state"] = view.state;
  j["version"] = view.version;
  return j;
}

std::optional<AutoUpdateActivityView> get_auto_update_activity() {
  const UpdatePhase p = phase();
  if (p == UpdatePhase::Idle) return std::nullopt;
  return AutoUpdateActivityView{std::string(phase_word(p)), seen_version()};
}

}  // namespace corvane_desktop::auto_update
