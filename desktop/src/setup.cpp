/*
 * Brings the desktop up once its main window exists, and ends its background tasks at exit. The
 * synchronous part points storage at the data folder, readies the client identity, places the
 * window and starts the tray and discovery; slower work is spawned as tasks. One of those tasks
 * reads the markers left by an update, reports on the service binary and decides whether hosting
 * starts, starts paused or stays off. Task handles go into one mutex-guarded list, which the stop
 * call empties and aborts.
 */
#include "corvane_desktop/setup.h"

#include <cstdlib>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/identity.h"
#include "corvane_core/io/clock_wait.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/fs_rig.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/shell.h"
#include "corvane_desktop/tray.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_desktop/wake_commands.h"
#include "corvane_desktop/window_placement.h"
#include "corvane_evidence/store.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_platform_linux/webview.h"

namespace corvane_desktop::setup {

namespace logging = corvane_core::logging;
namespace runtime = corvane_core::runtime;
namespace storage = corvane_core::storage;
namespace net = boost::asio;
namespace hr = corvane_host_runtime::host_runtime;

namespace {

// The handles of the background tasks started during launch. They are added from the start-up code
// and from the launch task itself, so each access takes the mutex.
struct Spawned {
  std::mutex mu;
  std::vector<runtime::TaskHandle<runtime::Unit>> tasks;
};
// A function-local static is built on first use, and the language makes that initialisation safe
// when several threads arrive together.
Spawned& spawned() {
  static Spawned s;
  return s;
}

void keep_handle(runtime::TaskHandle<runtime::Unit> handle) {
  auto& s = spawned();
  std::lock_guard lock(s.mu);
  s.tasks.push_back(std::move(handle));
}

// Spawns a named task on the shared runtime and keeps its handle so that stop() can abort it. The
// name is moved into the spawn call.
template <class Body>
void keep(std::string name, Body body) {
  keep_handle(runtime::spawn(runtime::shared().executor(), LOG_TARGET, std::move(name), std::move(body)));
}

// The log word for SeededFromDeviceIdentity is "seeded_from_host_identity", so a search of the
// logs must use that spelling. The return after the switch covers a value outside the listed
// enumerators.
std::string_view origin_word(storage::ClientIdentityOrigin origin) {
  switch (origin) {
    case storage::ClientIdentityOrigin::AlreadyPresent: return "already_present";
    case storage::ClientIdentityOrigin::SeededFromDeviceIdentity: return "seeded_from_host_identity";
    case storage::ClientIdentityOrigin::Minted: return "minted";
  }
  return "unknown";
}

// Decides whether the first start shows the window. The size fit comes before show() so that the
// window does not appear first and change afterwards. With no main window the function returns
// before the update marker is taken.
void place_main_window(app::App& app, const std::vector<std::string>& args) {
  auto main = corvane_platform_linux::webview::find_window(shell::MAIN_LABEL);
  if (!main) return;
  window_placement::apply_first_show_fit(shell::MAIN_LABEL);
  // Both are looked at, so the marker is taken even when the arguments
  // already ask for a hidden start.
  const bool marker = update_commands::take_hidden_after_update_marker(app);
  const bool asked = update_commands::argv_requests_hidden(args);
  // Either reason is enough to hide. Both log lines appear when the marker is present and the
  // arguments ask for it too.
  if (marker || asked) {
    main->hide();
    if (marker) logging::info(LOG_TARGET, "[CV-UPDATE] started hidden — the window was closed at hop");
    if (asked) logging::info(LOG_TARGET, "[CV-LOGIN] started hidden — login-start keeps the window closed");
  } else {
    main->show();
  }
}

// The start-up resend of saved problem reports; each upload may wait up to
// its time-out on a relay that does not answer.
net::awaitable<void> resend_saved_reports(std::shared_ptr<app::App> app) {
  if (const std::size_t accepted = co_await bug_report::retry_pending_reports(*app); accepted > 0) {
    logging::info(LOG_TARGET, "pending bug reports delivered on launch", {{"accepted", accepted}});
  }
}

}  // namespace

// Pause outranks resume and the stored setting: with pause and resume both true the result is
// StayPaused. With no pause, either of the other two gives Resume, and all three false gives None.
AutoArm auto_arm_mode(bool pause_marker, bool resume_marker, bool host_on_launch) {
  if (pause_marker) return AutoArm::StayPaused;
  if (resume_marker || host_on_launch) return AutoArm::Resume;
  return AutoArm::None;
}

// The order matters: storage must know its directory before the identity, migration, roster and
// settings calls below use it. Failures of the identity, migration and tray steps are logged and
// the launch goes on without them.
void run(std::shared_ptr<app::App> app, const std::vector<std::string>& args) {
  if (auto dir = app->app_data_dir()) {
    corvane_evidence::configure_evidence_root(*dir / "evidence");
    storage::set_state_dir(*dir);
  }
  if (auto origin = storage::ensure_client_identity()) {
    logging::info(LOG_TARGET, "client identity ready", {{"origin", std::string(origin_word(*origin))}});
  } else {
    logging::error(LOG_TARGET,
                   "client identity unavailable — this app cannot authenticate to the relay as a CLIENT until it is "
                   "resolved",
                   {{"error", origin.error().to_string()}});
  }
  if (auto migrated = corvane_core::storage::migrate_clipboard_default_on(); !migrated) {
    logging::warn(LOG_TARGET, "clipboard default-on migration failed; will retry next launch",
                  {{"error", migrated.error().to_string()}});
  }
  place_main_window(*app, args);
  hr::refresh_paired_clients_view();
  // Browsing starts now only if at least one host is paired.
  if (!corvane_core::storage::load_paired_hosts().empty()) {
    mdns_browse::start();
  } else {
    logging::info("corvane_viewer",
                  "[CV-VIEW] mDNS viewer browse deferred — no paired host yet; starts on first connect/pair (F22)");
  }
  if (auto tray_made = tray::init(app); !tray_made) {
    logging::error(LOG_TARGET, "tray icon setup failed — running without a tray", {{"error", tray_made.error()}});
  }
  settings_commands::rewrite_autostart_hidden_args_if_enabled();
  // Only the "on" state is applied, because a window that starts in the taskbar needs no change
  // for "off".
  if (settings_commands::get_menu_bar_only()) settings_commands::apply_menu_bar_only(*app, true);
  // The lambda is called on the spot and the resulting awaitable is handed over. It captures
  // nothing, so the task does not depend on the lambda object, which is gone by the time the task
  // runs.
  keep("wake readiness report", []() -> net::awaitable<void> {
    (void)co_await wake_commands::collect_then_report(false);
  }());
  auto_update::install_update_push_handler();
  keep_handle(auto_update::spawn_supervisor(app));
  (void)fs_rig::spawn_from_environment(app);
  keep("launch", launch_task(app));
}

// The part of the launch that may wait: markers first, then the binary audit, then hosting.
// PauseRestore gives the time limit and the retry step for restoring a pause, and the clock passed
// in measures both.
net::awaitable<void> launch_task(std::shared_ptr<app::App> app, PauseRestore restore,
                                 corvane_core::clock::ClockPtr clock) {
  // All the markers are taken before the first co_await and whatever branch follows, so a pause
  // that wins does not leave the resume marker untaken.
  const bool resume = update_commands::take_resume_host_marker(*app);
  const bool pause = update_commands::take_pause_after_update_marker(*app);
  const bool service_stopped = update_commands::take_service_stopped_marker(*app);
  const bool host_on_launch = corvane_core::storage::load_host_on_launch();
  // No background host service runs on this system: nothing to revive.
  (void)service_stopped;
  // The audit runs on a blocking thread, and an exception from it surfaces at the co_await.
  // Catching it here keeps a failed audit from stopping the auto-arm below.
  try {
    auto report = co_await runtime::spawn_blocking([] { return service_install_commands::audit_service_binary_report(); });
    if (report.needs_attention) {
      logging::warn(LOG_TARGET, "host service binary needs attention: " + report.detail,
                    {{"verdict", report.verdict}, {"freshness", report.freshness}});
    }
  } catch (const std::exception& e) {
    logging::warn(LOG_TARGET, "host service binary audit task failed", {{"error", std::string(e.what())}});
  }
  // Beside the rest of the launch: hosting does not wait for the uploads.
  keep("resend of saved problem reports", resend_saved_reports(app));
  switch (auto_arm_mode(pause, resume, host_on_launch)) {
    case AutoArm::None:
      break;
    case AutoArm::Resume: {
      logging::info(LOG_TARGET, "auto-arming host on launch (resume hosting)",
                    {{"resume_marker", resume}, {"host_on_launch", host_on_launch}});
      if (auto started = co_await host_commands::start_host(*app); !started) {
        logging::warn(LOG_TARGET, "auto-arm host on launch failed", {{"error", started.error()}});
      }
      break;
    }
    // A paused host is reached by starting it and then sending it a stop. Should the start fail,
    // there is nothing to pause and the wait is skipped.
    case AutoArm::StayPaused: {
      logging::info(LOG_TARGET, "auto-arming host on launch (stay paused)",
                    {{"resume_marker", resume}, {"host_on_launch", host_on_launch}});
      if (auto started = co_await host_commands::start_host(*app); !started) {
        logging::warn(LOG_TARGET, "auto-arm paused host on launch failed", {{"error", started.error()}});
        break;
      }
      const auto deadline = clock->now() + restore.bound;
      // A false from send_ui means the command was not taken, so it is tried again after each
      // restore.step until one is accepted or restore.bound has passed. Waiting with co_await
      // leaves the executor free for other tasks between tries.
      while (clock->now() < deadline) {
        if (host_commands::send_ui(hr::UiCmd::StopHost{})) {
          logging::info(LOG_TARGET, "[CV-UPDATE] pause restored after hop");
          break;
        }
        co_await corvane_core::clock_wait::wait_for(*clock, restore.step);
      }
      break;
    }
  }
}

// Moves the list out under the lock and aborts outside it, so the mutex is not held while abort()
// runs and a task that is just calling keep_handle() is not blocked by it.
void stop() {
  std::vector<runtime::TaskHandle<runtime::Unit>> tasks;
  {
    auto& s = spawned();
    std::lock_guard lock(s.mu);
    tasks = std::move(s.tasks);
  }
  for (auto& t : tasks) t.abort();
}

}  // namespace corvane_desktop::setup
