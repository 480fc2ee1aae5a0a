/*
 * Carries out quitting and closing the main window. A quit runs on its own thread: start_quit_flow
 * admits one at a time, quit_flow asks about a live viewer session, stops it, waits a limited time
 * and requests the exit, and join_quit_flow collects the thread. A close goes through
 * hold_main_close, which puts the window away when close-to-tray is on and shows a still-running
 * notice until a stored marker says it was seen. Asking blocks until the main loop has shown the
 * dialog, so an asking quit_flow must not run on the main thread.
 */
#include "corvane_desktop/lifecycle.h"

#include <mutex>
#include <thread>
#include <variant>

#include "corvane_core/channel_sync.h"
#include "corvane_core/logging.h"
#include "corvane_core/storage.h"
#include "corvane_core/thread.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/shell.h"
#include "corvane_desktop/tray.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_platform_linux/application.h"
#include "corvane_platform_linux/dialogs.h"
#include "corvane_platform_linux/webview.h"
#include "corvane_platform_linux/window_hints.h"

namespace corvane_desktop::tray {

namespace logging = corvane_core::logging;
namespace hr = corvane_host_runtime::host_runtime;
namespace webview = corvane_platform_linux::webview;

namespace {

class DialogQuitConfirm final : public QuitConfirm {
 public:
  bool confirm(app::App& app) override {
    auto [tx, rx] = corvane_core::channel::oneshot<bool>();
    const bool posted = app.run_on_main_thread([tx = std::move(tx)]() mutable {
      corvane_platform_linux::dialogs::Confirmation question;
      question.title = std::string(QUIT_TITLE);
      question.message = std::string(QUIT_MESSAGE);
      question.cancel_label = "_Cancel";
      question.accept_label = "_Quit";  // Alt+Q
      // The sender moves from the posted step into the dialog's callback, so that no other copy
      // keeps the channel open once the dialog is gone.
      corvane_platform_linux::dialogs::confirm(question, [tx = std::move(tx)](bool accepted) mutable { tx.send(accepted); });
    });
    // If the question cannot be shown, or ends unanswered, the result is false and the quit is
    // called off.
    if (!posted) return false;
    // A dialog ended unanswered (the program's end) drops the sender.
    auto answer = rx.recv();
    return answer.value_or(false);
  }
};

std::mutex g_confirm_mu;
std::shared_ptr<QuitConfirm> g_confirm;

// Returns a share of the object and lets go of the lock, so the lock is not held while the user
// thinks about the question.
std::shared_ptr<QuitConfirm> current_confirm() {
  std::lock_guard lock(g_confirm_mu);
  if (!g_confirm) g_confirm = dialog_quit_confirm();
  return g_confirm;
}

// `running` is separate from `thread` because a finished thread stays joinable until it is joined.
// `mu` guards both.
struct QuitThread {
  std::mutex mu;
  std::thread thread;
  bool running = false;
};
QuitThread& quit_thread() {
  static QuitThread q;
  return q;
}

}  // namespace

std::shared_ptr<QuitConfirm> dialog_quit_confirm() { return std::make_shared<DialogQuitConfirm>(); }

void set_quit_confirm(std::shared_ptr<QuitConfirm> confirm) {
  std::lock_guard lock(g_confirm_mu);
  g_confirm = std::move(confirm);
}

// The status is held only for this one look, so the polling in quit_flow does not hold it while
// asleep.
bool hosting_streaming() {
  auto status = hr::status();
  return std::holds_alternative<hr::SessionStatus::Streaming>(status->session.value);
}

void quit_flow(std::shared_ptr<app::App> app, bool ask, QuitTiming timing) {
  if (hosting_streaming()) {
    // The question is put only while a viewer is streaming and only if `ask` is set; otherwise the
    // quit goes ahead unasked.
    if (ask && !current_confirm()->confirm(*app)) {
      logging::info(LOG_TARGET, "quit cancelled — the viewer's session goes on");
      // Without close-to-tray the window was hidden only because the quit
      // was to follow: a cancelled quit brings it back, never leaving a
      // running program with no window.
      if (!settings_commands::load_close_to_tray()) front_main_window(*app);
      return;
    }
    if (host_commands::send_ui(hr::UiCmd::StopHost{})) {
      const auto& clock = *timing.clock;
      // The drain time is an upper limit, not a condition: a session still streaming at the
      // deadline does not stop the exit. With a drain of 2 s and a poll of 100 ms the loop sleeps
      // about 20 times at most.
      const auto deadline = clock.now() + timing.drain;
      while (clock.now() < deadline && hosting_streaming()) clock.sleep_for(timing.poll);
    }
  }
  // Set ahead of the request, so that whatever the request sets off already finds the exit
  // committed.
  EXIT_COMMITTED.exchange(true);
  app->request_exit(0);
}

bool start_quit_flow(std::shared_ptr<app::App> app, bool ask) {
  auto& q = quit_thread();
  std::lock_guard lock(q.mu);
  if (q.running) return false;
  // An earlier, cancelled flow leaves a joinable thread behind, and assigning over one ends the
  // program. With `running` false that thread has already released the lock, so joining it here
  // cannot deadlock.
  if (q.thread.joinable()) q.thread.join();
  auto thread = corvane_core::thread::spawn("cv-quit-flow", [app = std::move(app), ask]() mutable {
    // A destructor clears the flag however quit_flow ends, so a cancelled quit can be asked for
    // again.
    struct Done {
      ~Done() {
        auto& self = quit_thread();
        std::lock_guard done(self.mu);
        self.running = false;
      }
    } done;
    quit_flow(std::move(app), ask);
  });
  if (!thread) return false;
  // Set while the lock is still held. Even a flow that finishes at once has to wait for the lock
  // to clear the flag, so the clearing cannot come before this line.
  q.running = true;
  q.thread = std::move(*thread);
  return true;
}

void join_quit_flow() {
  std::thread thread;
  {
    auto& q = quit_thread();
    std::lock_guard lock(q.mu);
    // Taken out under the lock but joined outside it: the ending flow needs the same lock to clear
    // `running`, and joining while holding it would deadlock.
    thread = std::move(q.thread);
  }
  if (thread.joinable()) thread.join();
}

void front_main_window(app::App& app) {
  logging::info(LOG_TARGET, "[CV-TRAY] front_main_window");
  auto step = [&app](void (webview::Window::*op)()) {
    return app.run_on_main_thread([op] {
      // The window is looked up when the step runs, since it may have gone after the posting.
      if (auto main = webview::find_window(shell::MAIN_LABEL)) ((*main).*op)();
    });
  };
  const bool r1 = step(&webview::Window::deiconify);
  const bool r2 = step(&webview::Window::show);
  const bool r3 = step(&webview::Window::focus);
  // r1 to r3 say whether each step was posted, not whether the window obeyed.
  logging::info(LOG_TARGET, "[CV-TRAY] front_main_window done", {{"r1", r1}, {"r2", r2}, {"r3", r3}});
}

namespace {

namespace storage = corvane_core::storage;

bool notice_due() {
  auto seen = storage::read_state(NOTICE_STATE_KEY);
  // Anything but a stored "1" counts as due, including a marker that is missing or could not be
  // read.
  return !(seen && *seen == "1");
}

void mark_notice_shown() {
  if (auto written = storage::write_state(NOTICE_STATE_KEY, "1"); !written) {
    logging::warn(LOG_TARGET, "could not persist tray-notice marker", {{"error", written.error().to_string()}});
  }
}

std::string_view notice_body() { return shown() ? NOTICE_BODY_TRAY : NOTICE_BODY_NO_TRAY; }

// Hides "main" to the tray, or without one brings it back to the taskbar
// (Tray only may have taken it out) and minimises it there.
void put_main_away() {
  auto main = webview::find_window(shell::MAIN_LABEL);
  if (!main) return;
  if (shown()) {
    main->hide();
    return;
  }
  corvane_platform_linux::window_hints::set_taskbar_hidden(shell::MAIN_LABEL, false);
  main->iconify();
}

}  // namespace

// The marker is written only once the notice was sent, so a failed attempt leaves it due for the
// next close.
void notify_first_hide() {
  if (!notice_due()) return;
  namespace application = corvane_platform_linux::application;
  if (!application::notification_server_present() ||
      !application::send_notification(std::string(NOTICE_ID), std::string(NOTICE_TITLE), std::string(notice_body()))) {
    logging::warn(LOG_TARGET, "still-running notice failed to spawn",
                  {{"error", "no notification server answers on the session bus"}});
    return;
  }
  mark_notice_shown();
}

// Returns true when the close is to be held back, and false to let it go on because close-to-tray
// is off.
bool hold_main_close() {
  if (!settings_commands::load_close_to_tray()) return false;
  if (notice_due() && !corvane_platform_linux::application::notification_server_present()) {
    // Nothing would show the notice: it shows here, and the window goes
    // once it has been read.
    logging::info(LOG_TARGET, "still-running notice shown in the window — no notification server answers");
    // Returns before the dialog is answered. The marker and the hiding wait for the callback, so
    // the window stays visible behind the notice until then.
    corvane_platform_linux::dialogs::inform(std::string(NOTICE_TITLE), std::string(notice_body()), [] {
      mark_notice_shown();
      put_main_away();
    });
    return true;
  }
  put_main_away();
  notify_first_hide();
  return true;
}

}  // namespace corvane_desktop::tray
