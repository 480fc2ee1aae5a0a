// The transfer window's life, its two commands and the GTK window behind
// TransferWindows.
#include "corvane_desktop/transfer_window.h"

#include <mutex>

#include "corvane_core/logging.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_fs_commands.h"
#include "corvane_platform_linux/webview.h"

namespace corvane_desktop::transfer_window {

namespace {
namespace logging = corvane_core::logging;
namespace vf = viewer_files;
namespace webview = corvane_platform_linux::webview;

// Holds the TransferWindows in use; mu guards the pointer, not the object behind it.
struct WindowsSlot {
  std::mutex mu;
  std::shared_ptr<TransferWindows> windows;
};
WindowsSlot& slot() {
  static auto* s = new WindowsSlot;  // lives as long as the process
  return *s;
}

// The window of label "transfer" on the program's web context. The
// window's destroy handler empties the slot, however the window went
// (the user's close button included).
class GtkTransferWindows final : public TransferWindows {
 public:
  bool exists() const override { return current() != nullptr; }
  // current() hands out its own shared pointer, so the window object stays alive during the call
  // even if the destroy handler empties the slot meanwhile.
  void front() override {
    if (auto w = current()) w->present();
  }
  std::expected<void, std::string> build() override {
    // An existing window counts as success, so a second build does not open another one.
    if (exists()) return {};
    webview::WindowSettings settings;
    settings.label = std::string(LABEL);
    settings.title = std::string(TITLE);
    settings.width = WIDTH;
    settings.height = HEIGHT;
    settings.min_width = MIN_WIDTH;
    settings.min_height = MIN_HEIGHT;
    settings.page = std::string(PAGE);
    // Held weakly for two reasons: a strong pointer could tie slot, window and handler into a
    // cycle, and a window that outlives this object then finds no slot and does nothing.
    settings.on_destroyed = [slot = std::weak_ptr<Slot>(slot_)] {
      if (auto s = slot.lock()) {
        std::lock_guard lock(s->mu);
        s->window.reset();
      }
    };
    auto made = webview::create_window(std::move(settings));
    if (!made) return std::unexpected(std::move(made.error()));
    // Locked only after create_window has returned. The destroy handler takes the same mutex,
    // which is not recursive, so holding it during creation could deadlock if the handler ran
    // then.
    std::lock_guard lock(slot_->mu);
    slot_->window = std::move(*made);
    return {};
  }
  void focus() override { front(); }
  std::expected<void, std::string> post_close() override {
    auto w = current();
    if (!w) return std::unexpected(std::string("there is no transfer window"));
    // Does not empty the slot itself; that is left to the destroy handler, so exists() may stay
    // true for a while after this returns.
    w->close();
    return {};
  }

 private:
  struct Slot {
    mutable std::mutex mu;
    std::shared_ptr<webview::Window> window;
  };
  std::shared_ptr<webview::Window> current() const {
    std::lock_guard lock(slot_->mu);
    return slot_->window;
  }
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace

// True from the moment a request wins the right to build until its main-thread task is gone. It
// closes the gap in which exists() is still false although a window is on its way.
std::atomic<bool> CREATING{false};

std::shared_ptr<TransferWindows> gtk_transfer_windows() { return std::make_shared<GtkTransferWindows>(); }

// The two values are read one after the other, not as one atomic pair.
SessionNow session_now() { return SessionNow{viewer_commands::file_capable(), vf::SESSION_GENERATION.load()}; }

std::shared_ptr<TransferWindows> windows() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  // The GTK implementation is made on first use, unless set_windows has put another in place
  // before. Setting a null pointer brings the default back on the next call.
  if (!s.windows) s.windows = gtk_transfer_windows();
  return s.windows;
}

void set_windows(std::shared_ptr<TransferWindows> windows) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.windows = std::move(windows);
}

void log_stale_close_failed(const std::string& error) {
  logging::error(LOG_TARGET, "[CV-VIEW-FS] could not close a transfer window whose session ended during its build",
                 {{"error", error}});
}

void show_transfer_window(app::App& app) {
  // Taken at the time of the request. The build runs later on the main thread, which can then tell
  // by this number that the session has changed since.
  const std::uint64_t generation = vf::SESSION_GENERATION.load();
  auto wins = windows();
  if (wins->exists()) {
    // Fronting does not look at the session: the tick closes a window whose
    // session went away.
    (void)app.run_on_main_thread([wins] { wins->front(); });
    logging::info(LOG_TARGET, "[CV-VIEW-FS] transfer window fronted");
    return;
  }
  // exchange sets the flag and returns its old value in one step, so of several simultaneous
  // requests just one goes on to build.
  if (CREATING.exchange(true)) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] transfer window already being created \u2014 this request joins it");
    return;
  }
  vf::clear_events();
  CreatingGuard guard(true);
  // The guard moves into the task, so CREATING stays set until the task has run or been dropped,
  // not merely until this function returns.
  const bool handed = app.run_on_main_thread([wins, generation, guard = std::move(guard)] {
    bool closed = false;
    struct Built {};
    // The session is passed as a function rather than a value, so it can be asked afresh around
    // the build. The outcome is an error, true for a window that stays, or false; with false,
    // closed tells a window that was built and shut again from one that was never built.
    auto outcome = create_for_session(
        generation, closed, [] { return session_now(); },
        [&]() -> std::expected<Built, std::string> {
          if (auto built = wins->build(); !built) return std::unexpected(std::move(built.error()));
          return Built{};
        },
        [&](Built&) { return wins->post_close(); }, [&](Built&) { wins->focus(); });
    if (!outcome) {
      logging::error(LOG_TARGET, "[CV-VIEW-FS] transfer window could not be created", {{"error", outcome.error()}});
    } else if (*outcome) {
      logging::info(LOG_TARGET, "[CV-VIEW-FS] transfer window created");
    } else if (closed) {
      logging::info(LOG_TARGET,
                    "[CV-VIEW-FS] session ended or changed while the transfer window was being built \u2014 closed it");
    } else {
      logging::info(LOG_TARGET,
                    "[CV-VIEW-FS] no file-capable session for this request (it ended or changed, or the host does not "
                    "offer file transfer) \u2014 not creating the transfer window",
                    {{"offered", session_now().file_capable}});
    }
    // `guard` clears CREATING when the task goes away.
  });
  // CREATING is not cleared by hand here, because the guard went with the task and clears it.
  if (!handed) {
    logging::error(LOG_TARGET, "[CV-VIEW-FS] could not hop to the main thread to create the transfer window",
                   {{"error", "the main thread takes no more work"}});
  }
}

void on_transfer_button(app::App& app) {
  // The request is also left for transfer_panel_tick. If the direct attempt below ends without a
  // window, the next tick tries again as long as the session can transfer files; if the window is
  // there by then, it is merely fronted.
  vf::PANEL_REQUESTED.store(true);
  show_transfer_window(app);
  logging::info(LOG_TARGET, "[CV-VIEW-FS] transfer window requested from the viewer titlebar");
}

void close_transfer_window(app::App& app) {
  auto wins = windows();
  if (!wins->exists()) return;
  (void)app.run_on_main_thread([wins] {
    // Asked again on the main thread, since the user may have closed the window between the check
    // above and this task.
    if (wins->exists()) (void)wins->post_close();
  });
  logging::info(LOG_TARGET, "[CV-VIEW-FS] transfer window closed with the session");
}

void transfer_panel_tick(app::App& app) {
  const bool capable = viewer_commands::file_capable();
  viewer_commands::refresh_transfer_glyph(capable);
  // Taken even when the session cannot transfer files. A click made then is dropped, rather than
  // kept to open a window unasked in some later session.
  const bool requested = vf::PANEL_REQUESTED.exchange(false);
  if (!capable) {
    close_transfer_window(app);
  } else if (requested) {
    show_transfer_window(app);
  }
}

// Success means only that the request was accepted. The window is built later on the main thread,
// and a failure there is logged, not returned.
std::expected<void, std::string> open_transfer_window(app::App& app) {
  if (!viewer_commands::file_capable()) return std::unexpected(std::string(NO_FILE_TRANSFER));
  show_transfer_window(app);
  return {};
}

}  // namespace corvane_desktop::transfer_window
