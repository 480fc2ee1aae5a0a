// The main window's and the program's lifecycle: closing to the tray, the
// one-time still-running notice, bringing the main window forward and
// quitting while a viewer is connected to this machine.
//
// A close request of "main" with close-to-tray on hides the window (or
// iconifies it while no tray is shown) and shows the notice once. A quit
// while a viewer streams from this machine asks first (QuitConfirm), stops
// hosting, waits up to 1.5 s for the session to end, commits the exit and
// asks the application to exit; the committed exit passes at once.
//
// These functions are what the tray calls too (its Open and Quit items).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "corvane_core/clock.h"
#include "corvane_desktop/app.h"

namespace corvane_desktop::tray {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::tray";

// True once a quit has been confirmed: the next exit request passes. Set by
// quit_flow, never reset.
inline std::atomic<bool> EXIT_COMMITTED{false};

inline constexpr std::string_view QUIT_TITLE = "Quit Corvane?";
inline constexpr std::string_view QUIT_MESSAGE =
    "A device is currently viewing this machine. Quitting ends that session, and this machine will no longer be "
    "remotely accessible until Corvane runs again.";

inline constexpr std::string_view NOTICE_STATE_KEY = "tray-notice-shown";
inline constexpr std::string_view NOTICE_ID = "still-running";
inline constexpr std::string_view NOTICE_TITLE = "Corvane";
inline constexpr std::string_view NOTICE_BODY_TRAY =
    "Corvane is still running in the tray. Use its icon to reopen or quit.";
inline constexpr std::string_view NOTICE_BODY_NO_TRAY =
    "Corvane is still running. Its window is minimised; start Corvane again to bring it back.";

// How the quit asks the user. confirm() blocks its caller (the quit flow's
// own thread, never the main thread) and answers true for "Quit"; a dialog
// that is dismissed or cannot be shown answers false.
class QuitConfirm {
 public:
  virtual ~QuitConfirm() = default;
  virtual bool confirm(app::App& app) = 0;
};

// The program's confirmation: a GtkMessageDialog titled QUIT_TITLE, posted
// to the main loop (no nested loop), buttons Cancel (the default, also
// Escape and closing) and Quit.
std::shared_ptr<QuitConfirm> dialog_quit_confirm();

// Replaces the confirmation quit_flow uses (nullptr: the dialog again).
void set_quit_confirm(std::shared_ptr<QuitConfirm> confirm);

// The quit's waits: for the session to end after hosting stopped, and the
// step between two looks, on `clock`.
struct QuitTiming {
  std::chrono::milliseconds drain{1500};
  std::chrono::milliseconds poll{50};
  corvane_core::clock::ClockPtr clock = corvane_core::clock::steady();
};

// Whether a viewer is streaming from this machine (the host status's
// session).
bool hosting_streaming();

// The quit: when a viewer streams, the confirmation (skipped when `ask` is
// false: a signal at logout has no one to answer), StopHost and the drain;
// then EXIT_COMMITTED and the exit request with code 0. A cancelled
// confirmation returns with nothing changed. Blocks; runs on a thread of
// its own.
void quit_flow(std::shared_ptr<app::App> app, bool ask = true, QuitTiming timing = {});

// Runs quit_flow on a thread of its own and returns. While one runs, a
// second is not started (false then). The thread is joined by
// join_quit_flow (the program's end).
bool start_quit_flow(std::shared_ptr<app::App> app, bool ask = true);
void join_quit_flow();

// Leaves the minimised state, shows and focuses "main", each step posted
// to the main loop; the log lines "[CV-TRAY] front_main_window" and
// "... done" with r1, r2, r3 (whether the main loop took each step).
void front_main_window(app::App& app);

// The one-time notice after the first close to the tray: a notification
// (id "still-running") tells that the program keeps running, in the tray or
// minimised, and tray-notice-shown is set to "1" once it was handed to the
// desktop's notification server (WARN "still-running notice failed to
// spawn" when none takes it, and the marker stays unset).
void notify_first_hide();

// The close request of "main": with close-to-tray off, false (the close
// goes on, and the shell raises the exit request); on, the window hides
// (while no tray is shown it comes back to the taskbar and iconifies), the
// notice runs and true comes back (the close is held). With no
// notification server the notice shows in a dialog in front of the window
// first, the window going once it is answered. Main thread.
bool hold_main_close();

// The sentence set_menu_bar_only answers while no tray shows the item.
inline constexpr std::string_view NO_TRAY_FOR_TRAY_ONLY =
    "There is no tray on this desktop to hold Corvane's icon, so Corvane stays in the taskbar: otherwise its "
    "window could not be brought back.";

}  // namespace corvane_desktop::tray
