#include "corvane_desktop/viewer_host_busy.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvane_core/logging.h"
#include "corvane_core/thread.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_proto/host_info.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::viewer_host_busy {

namespace {
namespace busy_logging = corvane_core::logging;
namespace vc = viewer_commands;

constexpr std::chrono::seconds WATCHER_PERIOD{1};
}  // namespace

corvane_core::json::Json ViewerHostBusy::to_json() const {
  corvane_core::json::Json j = corvane_core::json::Json::object();
  j["active"] = active;
  j["severity"] = severity;
  return j;
}

HostBusyNotice::HostBusyNotice(corvane_core::clock::ClockPtr clock)
    : clock_(std::move(clock)), native_shown_(std::make_shared<std::atomic<bool>>(false)) {}

corvane_viewer_core::host_busy_note::BusyState HostBusyNotice::current(bool streaming) {
  if (!streaming) note_.note.reset();
  return note_.active(clock_->now());
}

void HostBusyNotice::on_control_payload(corvane_proto::ByteView payload) {
  const auto decoded = corvane_proto::HostBusy::decode(payload);
  if (!decoded) {
    busy_logging::warn(vc::VIEWER_LOG_TARGET, "[CV-VIEW] unparseable HOST_BUSY \u2014 ignoring",
                       {{"bytes", payload.size()}});
    return;
  }
  busy_logging::debug(vc::VIEWER_LOG_TARGET, "[CV-VIEW] host busy note",
                      {{"busy", decoded->busy}, {"severity", static_cast<unsigned>(decoded->severity)}});
  {
    std::lock_guard lock(note_mu_);
    if (decoded->busy) {
      note_.note = corvane_viewer_core::host_busy_note::HostBusyNote::Raised{decoded->severity, clock_->now()};
    } else {
      note_.note.reset();
    }
  }
  refresh_native_now();
}

ViewerHostBusy HostBusyNotice::get_viewer_host_busy() {
  const bool streaming = vc::viewer_connection_state() == vc::ViewerConnectionState::Streaming;
  std::lock_guard lock(note_mu_);
  const auto state = current(streaming);
  return {state.active, state.severity};
}

void HostBusyNotice::refresh_native_now() {
  // The status lock is taken and let go before the note's.
  const bool streaming = vc::viewer_connection_state() == vc::ViewerConnectionState::Streaming;
  std::shared_ptr<app::App> app;
  {
    std::lock_guard lock(note_mu_);
    const bool active = current(streaming).active;
    if (native_shown_->exchange(active) == active) return;
    app = vc::viewer_app();
  }
  if (!app || !app->main_thread()) return;
  // The closure holds the main thread by address: it only ever runs while
  // that thread exists, and must never own it. A refused post is ignored:
  // the program is ending.
  auto* main = app->main_thread().get();
  (void)app->run_on_main_thread([main, shown = native_shown_] { set_native_host_busy(*main, *shown); });
}

void set_native_host_busy(corvane_platform_linux::main_loop::MainThread& main, const std::atomic<bool>& shown) {
  if (!main.is_current()) return;
  std::lock_guard lock(vc::VIEWER_SESSION.mu);
  if (vc::VIEWER_SESSION.live && vc::VIEWER_SESSION.live->window) {
    vc::VIEWER_SESSION.live->window->set_host_busy(shown.load());
  }
}

HostBusyNotice& notice() {
  // Lives as long as the process: the dispatch and the command threads may
  // still read it while the process exits and static objects are destroyed.
  static auto* process_notice = new HostBusyNotice(corvane_core::clock::steady());
  return *process_notice;
}

void on_control_payload(corvane_proto::ByteView payload) {
  notice().on_control_payload(payload);
  ensure_watcher();
}

ViewerHostBusy get_viewer_host_busy() { return notice().get_viewer_host_busy(); }

void refresh_native_now() { notice().refresh_native_now(); }

void WatcherCell::ensure(const std::function<void()>& spawn) {
  std::call_once(once_, [&] {
    try {
      spawn();
    } catch (const std::exception& e) {
      busy_logging::warn(vc::VIEWER_LOG_TARGET,
                         "[CV-VIEW] host-busy title watcher did not start \u2014 the window tag may linger",
                         {{"error", std::string(e.what())}});
    }
  });
}

namespace {

// The title watcher's thread and its stop: the process's one watcher,
// stopped and joined when this object goes at exit, before the objects its
// refresh reads (made before it) are destroyed.
struct TitleWatcher {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  ~TitleWatcher() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  // True once the watcher is to stop; else after one period.
  bool stop_within_a_period() {
    std::unique_lock lock(mu);
    return wake.wait_for(lock, WATCHER_PERIOD, [this] { return stopping; });
  }
};

TitleWatcher& title_watcher() {
  static TitleWatcher watcher;
  return watcher;
}

void title_watcher_loop(TitleWatcher& watcher) {
  while (!watcher.stop_within_a_period()) {
    try {
      refresh_native_now();
    } catch (const std::exception& e) {
      busy_logging::error(LOG_TARGET, "[PANIC] host-busy title refresh panicked", {{"error", std::string(e.what())}});
    } catch (...) {
      busy_logging::error(LOG_TARGET, "[PANIC] host-busy title refresh panicked", {{"error", "unknown exception"}});
    }
  }
}

}  // namespace

void ensure_watcher() {
  static WatcherCell WATCHER;
  WATCHER.ensure([] {
    auto& watcher = title_watcher();
    auto thread =
        corvane_core::thread::spawn(std::string(WATCHER_THREAD_NAME), [&watcher] { title_watcher_loop(watcher); });
    if (!thread) throw std::runtime_error(thread.error());
    std::lock_guard lock(watcher.mu);
    watcher.thread = std::move(*thread);
  });
}

}  // namespace corvane_desktop::viewer_host_busy
