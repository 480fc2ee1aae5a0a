// The unattended update supervisor and the staged install it ends in.
#include "corvane_core/io/clock_wait.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/installer.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::auto_update {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace hr = corvane_host_runtime::host_runtime;
namespace uc = corvane_desktop::update_commands;
namespace runtime = corvane_core::runtime;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- staged install

net::awaitable<StagedInstall> perform_staged_install(updater::Package package, std::shared_ptr<app::App> app,
                                                     uc::PendingUpdate pending,
                                                     std::map<std::string, std::uint32_t>& attempts,
                                                     std::optional<Instant>& last_failed,
                                                     corvane_core::clock::ClockPtr clock, uc::InstallContext context) {
  const std::string version = pending.version;
  // Failures share this path so that markers, counters and the published phase stay in step. The
  // time is read afresh because an install can end long after the tick that began it. `attempts`
  // and `last_failed` belong to the caller and are held by reference across the awaits, so they
  // must outlive this coroutine.
  auto fail = [&](std::string_view message, const std::string& error) {
    uc::clear_resume_host_marker(*app);
    ++attempts[version];
    last_failed = clock->now();
    logging::warn(LOG_TARGET, std::string(message), {{"version", version}, {"error", error}});
    publish_phase(UpdatePhase::Failed, version);
    return StagedInstall{StagedInstall::Kind::Failed, std::nullopt};
  };
  auto root = context.root();
  // A missing install root counts as a failed attempt too, although no lock was taken and no
  // marker was set yet.
  if (!root) co_return fail("[CV-UPDATE] unattended install failed", std::string(installer::CANNOT_UPDATE_ITSELF));
  // The manual installs take the same lock: while one runs, this package
  // waits for a later round.
  auto locked = installer::InstallLock::acquire(*root);
  // A held lock is told apart from other lock errors by its text. Busy adds no attempt and hands
  // the package back, so the caller can keep it instead of downloading it again.
  if (!locked) {
    if (locked.error() == installer::ALREADY_INSTALLING) {
      logging::info(LOG_TARGET, std::string(INSTALL_LOCK_HELD), {{"version", version}});
      co_return StagedInstall{StagedInstall::Kind::Busy, std::move(package)};
    }
    co_return fail("[CV-UPDATE] unattended install failed", locked.error());
  }
  // Shared because both blocking jobs below capture it, while the lock itself can only be moved.
  auto lock = std::make_shared<installer::InstallLock>(std::move(*locked));
  logging::info(LOG_TARGET, "[CV-UPDATE] installing unattended and relaunching", {{"version", version}});
  publish_phase(UpdatePhase::Installing, version);
  // The markers are written before the install, so a resume marker that cannot be set stops the
  // update before anything is unpacked. A failed install clears it again through `fail`.
  uc::persist_hop_posture(*app);
  if (auto marked = uc::set_resume_host_marker(*app); !marked) {
    // The posture markers go too: left behind without the resume marker, the
    // next ordinary start read them as an after-update start.
    co_return fail("[CV-UPDATE] could not arm the update markers", marked.error());
  }
  auto shared_package = std::make_shared<updater::Package>(std::move(package));
  // The job captures copies and shared pointers, so the blocking thread owns its inputs and needs
  // nothing from this coroutine's frame.
  auto install_job = [root = *root, lock, shared_package, version]() {
    return installer::install(root, *lock, shared_package->path(), shared_package->sha256(), version);
  };
  auto installed = co_await runtime::spawn_blocking(install_job);
  shared_package.reset();
  if (!installed) co_return fail("[CV-UPDATE] unattended install failed", installed.error());
  logging::info(LOG_TARGET, "[CV-UPDATE] installed — restarting", {{"version", version}});
  // The lock is kept until this process ends.
  auto relaunch = context.relaunch;
  // This job owns the lock as well, so a relaunch that does not return keeps it held. An empty
  // `relaunch` is skipped and the outcome is still Relaunched, which ends the supervisor loop.
  auto relaunch_job = [app, lock, relaunch] {
    if (relaunch) relaunch(*app);
  };
  co_await runtime::spawn_blocking(relaunch_job);
  co_return StagedInstall{StagedInstall::Kind::Relaunched, std::nullopt};
}

// ---------------------------------------------------------------- supervisor

namespace {

// Drives an update from discovery to install, one tick per second. A running countdown is handled
// on each tick; the rest runs every 30 s: a held package is tried first, otherwise the known
// version is judged and the feed is asked when due. check() leads to download(), and that to
// install(). Their bool results travel back up to the loop, and only a relaunched install makes
// them false. `s_` lasts between ticks, while the members after it are refreshed by the ticks.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<app::App> app, SupervisorSetup setup) : app_(std::move(app)), setup_(std::move(setup)) {
    // Set back by the full interval so the first tick already does the slow work: it comes about 1
    // s later, and 31 s passes the 30 s test.
    s_.last_slow_tick = setup_.clock->now() - 30s;
  }

  // One tick; false once an install relaunched (and the relaunch returned).
  net::awaitable<bool> tick() {
    co_await corvane_core::clock_wait::wait_for(*setup_.clock, 1s);
    now_ = setup_.clock->now();
    const SessionActivity activity = session_activity_now();
    live_ = activity.live;
    if (activity.live) {
      s_.last_live = now_;
    } else if (activity.connect_pending) {
      // The stamp is renewed on each tick that sees a pending request without a live session, so
      // the elapsed time counts from the last such tick, not from the start of the request.
      s_.last_connect_request = now_;
    }
    hosting_ = hr::HOST_STARTED.load();
    // A stored choice wins, whether yes or no. With none stored, a hosting computer counts as
    // opted in and any other does not.
    opted_in_ = stored_auto_update_when_idle().value_or(hosting_);

    if (auto running = countdown()) {
      const std::string v = running->version;
      // The countdown goes on while the user is opted in and hosting, or while the tray has queued
      // the update. Opted in with hosting stopped and nothing queued cancels it. A live session is
      // not part of this test.
      if (!((opted_in_ && hosting_) || TRAY_UPDATE_QUEUED.load())) {
        logging::info(LOG_TARGET, "[CV-UPDATE] countdown cancelled — a gate closed", {{"version", v}});
        set_countdown(std::nullopt);
        publish_phase(UpdatePhase::Available, v);
        co_return true;
      }
      // Time is counted in ticks, and zero is shown for one tick before expiry: from 2, the ticks
      // publish 1, then 0, and the third one expires.
      if (running->remaining_s > 0) {
        set_countdown(Countdown{v, running->remaining_s - 1});
        publish_phase(UpdatePhase::Countdown, v);
        co_return true;
      }
      logging::info(LOG_TARGET, "[CV-UPDATE] countdown expired", {{"version", v}});
      on_countdown_expired(v, s_.expired, s_.known_version);
      set_countdown(std::nullopt);
      // Setting the slow timer back lets this same tick go on to the decision below, instead of up
      // to 30 s later.
      s_.last_slow_tick = now_ - 30s;
    }

    if (now_ - s_.last_slow_tick < 30s) co_return true;
    s_.last_slow_tick = now_;
    maintain_service_file();
    facts_ = tick_facts();

    // A package already downloaded takes precedence: while one is held, the feed is not asked
    // again.
    if (s_.held) co_return co_await held_download();
    // The time is stamped when a check starts, whatever its result, so a failed check also waits
    // out the interval before it is due again.
    const bool due = !s_.last_check || elapsed_ms(*s_.last_check, now_) >= RECHECK_MS;
    if (s_.known_version) {
      const std::string v = *s_.known_version;
      facts_.attempts = attempts_of(v);
      const bool after = s_.expired.contains(v);
      const IdleInstall d = decide_for_known_version(facts_, after);
      // A consented install goes through check() even when no check is due, because the updater
      // and the release are not kept between ticks; the download needs a fresh offer.
      if (due || (d.is_install() && consented(v))) co_return co_await check();
      known_version(v, d, after);
    } else if (due) {
      co_return co_await check();
    }
    co_return true;
  }

 private:
  // Whether the install of `v` may go ahead without announcing it first:
  // its countdown has run out, or the tray's Update was pressed during a
  // session (the user's own consent; it installs once the gates allow, as
  // the tray's item does when pressed with no session).
  bool consented(const std::string& v) const { return s_.expired.contains(v) || facts_.tray_queued; }

  std::uint32_t attempts_of(const std::string& v) const {
    auto it = s_.attempts.find(v);
    return it == s_.attempts.end() ? 0 : it->second;
  }

  // Times of events that never happened stay unset rather than zero. `update_known` can be fixed
  // to true because the facts are used for a decision only once a version is at hand. `attempts`
  // depends on that version, so callers fill it in.
  IdleFacts tick_facts() const {
    IdleFacts f;
    if (s_.last_connect_request) f.since_connect_request_ms = elapsed_ms(*s_.last_connect_request, now_);
    if (s_.last_failed) f.since_failed_install_ms = elapsed_ms(*s_.last_failed, now_);
    f.since_postpone_ms = ms_since_postpone(now_);
    f.opted_in = opted_in_;
    f.hosting = hosting_;
    f.update_known = true;
    f.session_live = live_;
    f.tray_queued = TRAY_UPDATE_QUEUED.load();
    return f;
  }

  // Only a stale service program would start anything, and the report of
  // this platform never says so: the re-publish below is all there is.
  void maintain_service_file() {
    const std::string freshness = service_install_commands::get_service_binary_report().freshness;
    if ((freshness == "stale" || freshness == "sidecar-mismatch") && published_wire() == "stale-service-binary") {
      service_install_commands::invalidate_service_binary_report();
      publish_phase(phase(), seen_version());
    }
  }

  // DeferredSession is published only for a consented update that a session holds back; without
  // consent it stays Available, whatever the reason for waiting.
  static UpdatePhase waiting_phase(const IdleInstall& d, bool consented) {
    return consented && d.waits_for_session() ? UpdatePhase::DeferredSession : UpdatePhase::Available;
  }

  void known_version(const std::string& v, const IdleInstall& d, bool after) {
    // tick() has already sent the consented installs to check(), so an install decision here still
    // needs its announcement. If a countdown started, the Available phase must not be published
    // over it.
    if (d.is_install()) {
      (void)on_update_push(v, ANNOUNCE_COUNTDOWN_S, now_);
      if (countdown()) return;
    }
    const UpdatePhase p = waiting_phase(d, consented(v));
    const bool changed = publish_phase(p, v);
    const std::string message = after ? "[CV-UPDATE] the countdown has expired for this version — holding"
                                      : "[CV-UPDATE] update known, not installing yet";
    // This runs again every 30 s while an update waits, so only a change of phase is logged at
    // Info and the repeats go to Debug.
    logging::log(changed ? logging::Level::Info : logging::Level::Debug, LOG_TARGET, message,
                 {{"version", v}, {"decision", debug_text(d)}, {"state", phase_word(p)}});
  }

  net::awaitable<bool> check() {
    s_.last_check = now_;
    auto built = setup_.install.updater();
    if (!built) {
      logging::warn(LOG_TARGET, "[CV-UPDATE] periodic re-check failed", {{"error", built.error()}});
      co_return true;
    }
    // Shared because the check job and the later download job both use this updater on a blocking
    // thread.
    auto shared_updater = std::make_shared<updater::Updater>(std::move(*built));
    auto check_job = [shared_updater] { return shared_updater->check(); };
    auto offer = co_await runtime::spawn_blocking(check_job);
    if (!offer) {
      logging::warn(LOG_TARGET, "[CV-UPDATE] periodic re-check failed", {{"error", offer.error()}});
      co_return true;
    }
    // An empty offer forgets the known version, while the errors above leave it in place for the
    // next round.
    if (!*offer) {
      s_.known_version.reset();
      publish_phase(UpdatePhase::Idle, "");
      co_return true;
    }
    const updater::Release release = **offer;
    const std::string v = release.version;
    s_.known_version = v;
    // The decision is made anew because the feed may now offer another version than the known one.
    // If 1.4 had run out its countdown and 1.5 is offered, 1.5 has its own attempt count and is
    // not in `expired`, so without a tray request it is announced first.
    facts_.attempts = attempts_of(v);
    const bool after = s_.expired.contains(v);
    const IdleInstall d = decide_for_known_version(facts_, after);
    if (d.is_install() && !consented(v)) {
      (void)on_update_push(v, ANNOUNCE_COUNTDOWN_S, now_);
      if (!countdown()) publish_phase(UpdatePhase::Available, v);
      co_return true;
    }
    if (d.is_install()) {
      logging::info(LOG_TARGET, "[CV-UPDATE] idle host — downloading", {{"version", v}});
      publish_phase(UpdatePhase::Downloading, v);
      co_return co_await download(shared_updater, release);
    }
    const UpdatePhase p = waiting_phase(d, consented(v));
    logging::info(LOG_TARGET, "[CV-UPDATE] update available, not installing",
                  {{"version", v}, {"decision", debug_text(d)}, {"state", phase_word(p)}});
    publish_phase(p, v);
    co_return true;
  }

  net::awaitable<bool> download(std::shared_ptr<updater::Updater> shared_updater, updater::Release release) {
    const std::string v = release.version;
    auto download_job = [shared_updater, release] { return shared_updater->download(release); };
    auto package = co_await runtime::spawn_blocking(download_job);
    if (!package) {
      // A failed download counts as an attempt just like a failed install. The clock is read again
      // since `now_` dates from before the download.
      ++s_.attempts[v];
      s_.last_failed = setup_.clock->now();
      logging::warn(LOG_TARGET, "[CV-UPDATE] download failed", {{"version", v}, {"error", package.error()}});
      publish_phase(UpdatePhase::Failed, v);
      co_return true;
    }
    // Only the host's own session is read again: this computer's viewer
    // session does not hold the package.
    IdleFacts facts = facts_;
    facts.session_live = host_session_live();
    uc::PendingUpdate pending{v, release};
    // True is passed even when the consent came from the tray and no countdown ran. Any answer but
    // install keeps the package for a later round.
    if (decide_for_known_version(facts, true).is_install()) {
      co_return co_await install(std::move(*package), std::move(pending));
    }
    logging::info(LOG_TARGET, "[CV-UPDATE] download finished under a session — install deferred until idle",
                  {{"version", v}});
    publish_phase(UpdatePhase::DeferredSession, v);
    s_.held.emplace(SupervisorState::Held{std::move(pending), std::move(*package)});
    co_return true;
  }

  // The package is taken out of `s_.held` first, because install() consumes it and fills the slot
  // again itself when the lock is busy. A failed install leaves the slot empty, so the next try
  // downloads again.
  net::awaitable<bool> held_download() {
    SupervisorState::Held held = std::move(*s_.held);
    s_.held.reset();
    const std::string v = held.pending.version;
    facts_.attempts = attempts_of(v);
    const IdleInstall d = decide_for_known_version(facts_, true);
    if (d.is_install()) co_return co_await install(std::move(held.package), std::move(held.pending));
    logging::info(LOG_TARGET, "[CV-UPDATE] holding a downloaded update until the host is idle",
                  {{"version", v}, {"decision", debug_text(d)}});
    publish_phase(UpdatePhase::DeferredSession, v);
    s_.held.emplace(std::move(held));
    co_return true;
  }

  net::awaitable<bool> install(updater::Package package, uc::PendingUpdate pending) {
    // The tray's queued request is used by this install; a held lock keeps
    // it for the round that installs the package then.
    const bool queued = TRAY_UPDATE_QUEUED.exchange(false);
    // The original is moved into the install, and a Busy outcome returns just the package, so this
    // copy is needed to rebuild the held pair.
    uc::PendingUpdate kept = pending;
    auto outcome = co_await perform_staged_install(std::move(package), app_, std::move(pending), s_.attempts,
                                                   s_.last_failed, setup_.clock, setup_.install);
    if (outcome.kind == StagedInstall::Kind::Busy && outcome.package) {
      s_.held.emplace(SupervisorState::Held{std::move(kept), std::move(*outcome.package)});
      if (queued) TRAY_UPDATE_QUEUED.store(true);
    }
    co_return outcome.kind != StagedInstall::Kind::Relaunched;
  }

  std::shared_ptr<app::App> app_;
  SupervisorSetup setup_;
  SupervisorState s_;
  // Read once per tick, after the wait, so that the comparisons within a tick share one instant.
  Instant now_{};
  bool live_ = false;
  bool hosting_ = false;
  bool opted_in_ = false;
  // Taken in the slow part of a tick; `attempts` is filled in for whichever version is being
  // judged.
  IdleFacts facts_;
};

}  // namespace

net::awaitable<void> run_supervisor(std::shared_ptr<app::App> app, SupervisorSetup setup) {
  logging::info(LOG_TARGET, "[CV-UPDATE] unattended update supervisor started",
                {{"recheck_interval_s", RECHECK_MS / 1000}, {"idle_required_s", 120}});
  // The object lives in this coroutine's frame for the whole loop, which the install relies on: it
  // holds references to the counters inside.
  auto supervisor = std::make_unique<Supervisor>(std::move(app), std::move(setup));
  while (co_await supervisor->tick()) {
  }
}

runtime::TaskHandle<runtime::Unit> spawn_supervisor(std::shared_ptr<app::App> app) {
  return runtime::spawn(runtime::shared().executor(), LOG_TARGET, "auto-update supervisor",
                        run_supervisor(std::move(app)));
}

}  // namespace corvane_desktop::auto_update
