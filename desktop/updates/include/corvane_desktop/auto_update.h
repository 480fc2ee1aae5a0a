// Unattended updates while the host is idle.
//
// One long-lived task, the supervisor (run_supervisor), ticks once a second:
// it advances or cancels the install countdown, and every 30 seconds it
// reads the update feed (every 6 hours, or at once when a countdown ran
// out), decides with the gates whether a known update may be installed
// now, announces an install with a 60-second countdown the operator can
// postpone, downloads the package while the host is idle, holds a download
// that finished under a session, and installs it (perform_staged_install),
// which relaunches the program.
//
// "Idle" is what the gates say: no session live on either side (this
// computer's viewer connecting or streaming, or a viewer streaming from
// this host), no pairing request seen within a minute, no postpone within
// the hour, no failure within ten minutes and fewer than three failures of
// the version. Keyboard or screen-saver idleness is not read: the install
// restarts only this program, and an operator at the machine sees the
// countdown with its Postpone button.
//
// Each step is published as one phase (publish_phase): the views the page
// polls, the tray and the host inventory's update state (with a re-send to
// the relay when its word changes) read it. The records below are
// process-wide, each behind its own mutex, taken for one short step and
// never nested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_desktop/updater.h"

namespace corvane_desktop::auto_update {

using corvane_core::clock::Instant;

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::auto_update";
inline constexpr std::string_view OPT_IN_KEY = "auto-update-when-idle";

inline constexpr std::uint64_t POSTPONE_MS = 3'600'000;
inline constexpr std::uint64_t BACKOFF_MS = 600'000;
inline constexpr std::uint64_t CONNECT_REQUEST_MS = 60'000;
inline constexpr std::uint32_t ATTEMPT_CAP = 3;
inline constexpr std::uint64_t RECHECK_MS = 21'600'000;
inline constexpr std::uint32_t MIN_COUNTDOWN_S = 10;
inline constexpr std::uint32_t MAX_COUNTDOWN_S = 600;
inline constexpr std::uint32_t ANNOUNCE_COUNTDOWN_S = 60;

inline constexpr std::string_view VIEWER_ONLY = "viewer-only — the operator decides";
inline constexpr std::string_view SWITCHED_OFF = "automatic idle install is switched off";
inline constexpr std::string_view POSTPONED = "the operator postponed this update";
inline constexpr std::string_view CAP_REACHED = "attempt cap reached for this version";
inline constexpr std::string_view BACKING_OFF = "backing off after a failed install";
inline constexpr std::string_view SESSION_LIVE = "a session is live";
inline constexpr std::string_view CONNECT_ASKED = "a viewer asked to connect moments ago";
inline constexpr std::string_view COUNTDOWN_RUNNING = "a countdown is already running";
inline constexpr std::string_view INSTALL_LOCK_HELD = "[CV-UPDATE] another install is under way — not installing now";

// ---------------------------------------------------------------- gates

struct IdleFacts {
  std::optional<std::uint64_t> since_connect_request_ms;
  std::optional<std::uint64_t> since_failed_install_ms;
  std::optional<std::uint64_t> since_postpone_ms;
  std::uint32_t attempts = 0;
  bool opted_in = false;
  bool hosting = false;
  bool update_known = false;
  bool session_live = false;
  bool tray_queued = false;
};

struct IdleInstall {
  enum class Kind : std::uint8_t { Install, Prompt, Wait, Nothing };
  Kind kind = Kind::Nothing;
  std::string_view reason;  // Prompt and Wait

  static IdleInstall install() { return {Kind::Install, {}}; }
  static IdleInstall nothing() { return {Kind::Nothing, {}}; }
  static IdleInstall prompt(std::string_view why) { return {Kind::Prompt, why}; }
  static IdleInstall wait(std::string_view why) { return {Kind::Wait, why}; }
  bool is_install() const { return kind == Kind::Install; }
  // Wait for a session on either side or a pairing request.
  bool waits_for_session() const { return kind == Kind::Wait && (reason == SESSION_LIVE || reason == CONNECT_ASKED); }
  friend bool operator==(const IdleInstall&, const IdleInstall&) = default;
};

// The form log lines carry: Install, Nothing, Prompt("…"), Wait("…").
std::string debug_text(const IdleInstall& decision);

// The nine gates in order; the first that applies decides. Whether the
// version's countdown already ran out changes no gate: the caller chooses
// between arming a countdown and installing at once.
IdleInstall decide_for_known_version(const IdleFacts& facts, bool after_countdown);

// Milliseconds from `from` to `now`: whole seconds × 1000 plus
// nanoseconds ÷ 1,000,000 (0 when `now` is earlier).
std::uint64_t elapsed_ms(Instant from, Instant now);

// ---------------------------------------------------------------- sessions

struct SessionActivity {
  bool live = false;             // this computer's viewer connecting or streaming, or the host streaming
  bool connect_pending = false;  // a pairing request waits for the operator
};
// Reads the viewer status, releases it, then the host status.
SessionActivity session_activity_now();
// Whether the host itself streams to a viewer (the viewer side is not read).
bool host_session_live();

// ---------------------------------------------------------------- opt-in

// "1" → on, "0" → off (trimmed); any other text and any read error: none.
std::optional<bool> stored_auto_update_when_idle();
// Writes "1" or "0"; the error's text (nothing logged) or success.
std::expected<void, std::string> set_auto_update_when_idle(bool enabled);
// The stored opt-in, or whether a host runtime is started.
bool get_auto_update_when_idle();

// ---------------------------------------------------------------- countdown and postpone

struct Countdown {
  std::string version;
  std::uint32_t remaining_s = 0;
  friend bool operator==(const Countdown&, const Countdown&) = default;
};
using AutoUpdateCountdownView = Countdown;
corvane_core::json::Json to_json(const Countdown& view);

std::optional<AutoUpdateCountdownView> countdown();
void set_countdown(std::optional<Countdown> countdown);

// Set by the tray when the operator asks for the known update while a
// session is live: a running countdown goes on whatever the hosting and
// opt-in flags say, and the two Prompt gates are skipped. Cleared when the
// supervisor installs a held download.
inline std::atomic<bool> TRAY_UPDATE_QUEUED{false};

// None before the first postpone.
std::optional<std::uint64_t> ms_since_postpone(Instant now);

// The relay's announcement (and the supervisor's own, with 60 s): arms a
// countdown of `countdown_s` clamped to 10 … 600 unless this host is not
// hosting, is opted out, was postponed within the hour or already counts
// down. The armed seconds, or the refusal (logged here).
std::expected<std::uint32_t, std::string> on_update_push(const std::string& version, std::uint32_t countdown_s,
                                                         Instant now);

// Ends a running countdown, restarts the postpone hour and publishes
// "postponed" (the seen version unchanged).
void postpone_auto_update(Instant now);

// Installs the host runtime's handler for the relay's update announcements:
// on_update_push with the pushed version and countdown at the runtime
// loop's `now` (its refusals are logged there; the runtime takes no answer).
void install_update_push_handler();

void on_countdown_expired(const std::string& version, std::set<std::string>& expired,
                          std::optional<std::string>& known_version);

// ---------------------------------------------------------------- phases

enum class UpdatePhase : std::uint8_t {
  Idle = 0,
  Available = 1,
  Downloading = 2,
  Installing = 3,
  DeferredSession = 4,
  Countdown = 5,
  Postponed = 6,
  Failed = 7,
};
// "available", "downloading", … ; "" for idle.
std::string_view phase_word(UpdatePhase phase);

// Records the phase (and a non-empty version as the seen one), stores its
// wire word in the host inventory every time, and when that word changed
// logs it and asks a running host runtime to re-send its inventory.
// Whether the wire word changed.
bool publish_phase(UpdatePhase phase, std::string_view version);
// The last wire word, "current" before the first publish.
std::string published_wire();
std::string seen_version();
// The last published phase (the tray reads it).
UpdatePhase phase();

struct AutoUpdateActivityView {
  std::string state;
  std::string version;
  friend bool operator==(const AutoUpdateActivityView&, const AutoUpdateActivityView&) = default;
};
corvane_core::json::Json to_json(const AutoUpdateActivityView& view);
// None in phase idle, else the phase's word and the seen version.
std::optional<AutoUpdateActivityView> get_auto_update_activity();

// Puts every record above back as the process starts with them (tests).
void reset_records();

// ---------------------------------------------------------------- supervisor

// What the supervisor works with: its clock (the steady one in the product,
// a virtual one in tests), and the updater, install root and relaunch of
// the install commands.
struct SupervisorSetup {
  corvane_core::clock::ClockPtr clock = corvane_core::clock::steady();
  update_commands::InstallContext install = update_commands::product_install_context();
};

// The supervisor's own records, in memory only.
struct SupervisorState {
  std::map<std::string, std::uint32_t> attempts;  // failures per version; never cleared
  struct Held {
    update_commands::PendingUpdate pending;
    updater::Package package;
  };
  std::optional<Held> held;
  std::set<std::string> expired;  // versions whose countdown ran out; never cleared
  std::optional<std::string> known_version;
  std::optional<Instant> last_check;
  Instant last_slow_tick;
  std::optional<Instant> last_live;
  std::optional<Instant> last_connect_request;
  std::optional<Instant> last_failed;
};

// How a staged install ended.
struct StagedInstall {
  enum class Kind : std::uint8_t { Failed, Busy, Relaunched };
  Kind kind = Kind::Failed;
  std::optional<updater::Package> package;  // Busy: the package, kept for a later round
};

// Installs a downloaded package under the install lock: the posture
// markers, the resume marker, the install, then the relaunch (which never
// returns in the product). Busy when another install holds the lock
// (logged at INFO, nothing counted, no marker written); Failed after a
// failure, counted in `attempts` and `last_failed` (`clock`'s reading),
// published as "failed", with every after-update marker removed.
boost::asio::awaitable<StagedInstall> perform_staged_install(updater::Package package, std::shared_ptr<app::App> app,
                                                             update_commands::PendingUpdate pending,
                                                             std::map<std::string, std::uint32_t>& attempts,
                                                             std::optional<Instant>& last_failed,
                                                             corvane_core::clock::ClockPtr clock,
                                                             update_commands::InstallContext context);

// Runs until cancelled, or until an install's relaunch returns (tests).
boost::asio::awaitable<void> run_supervisor(std::shared_ptr<app::App> app, SupervisorSetup setup = {});

// Starts run_supervisor on the shared runtime. The handle owns the task:
// the shell keeps it and drops it at exit, which ends the task.
corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> spawn_supervisor(std::shared_ptr<app::App> app);

}  // namespace corvane_desktop::auto_update
