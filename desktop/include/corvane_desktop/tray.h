// The tray: the program's status item with its menu (open the main window,
// the version, the hosting status, the update countdown, pause or resume
// incoming connections, Update, Quit), refreshed from the program's states
// every second, and its icon with a disc while this machine is viewed
// (red) or files move (amber).
//
// The start-up calls init() once, on the main thread. A GLib timer on the
// main loop then takes current_snapshot() every second and, when it differs
// from the last one, applies it: menu texts and states, the Title (the
// hosts' tooltip) and, when the indicator's kind changed, the icon. The
// icons are written as tray-<kind>.png into $XDG_RUNTIME_DIR/corvane-desktop/tray
// (0700), the folder the item reads them from.
//
// shown() tells the window lifecycle whether a tray host shows the item:
// without a StatusNotifierWatcher on the bus (a stock GNOME session) or once
// it has gone, INFO "[CV-TRAY] no tray host — closing minimises the window"
// is logged and closing the main window iconifies it.
//
// The update facts come through an UpdateSource: the unattended updates'
// phase, countdown and queued flag and update_commands' install in the
// program, a fake in tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_desktop/app.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/tray_view.h"

namespace corvane_desktop::tray {

inline constexpr std::string_view NO_TRAY_HOST =
    "[CV-TRAY] no tray host — closing minimises the window";

using auto_update::UpdatePhase;

// Available, downloading, deferred:session, countdown and postponed offer
// an update; idle, installing and failed do not.
bool offers_update(UpdatePhase phase) noexcept;

// What the tray reads of the unattended updates and the install it starts.
// Every member may be called from any thread.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual UpdatePhase phase() = 0;
  // The running install countdown's remaining seconds; none when none runs.
  virtual std::optional<std::uint32_t> countdown_s() = 0;
  // The queued flag: the user asked for the update while a session was live.
  virtual bool queued() = 0;
  virtual void set_queued() = 0;
  // Checks, downloads and installs the available update (and relaunches);
  // the error text on failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> install(app::App& app) = 0;
};

// The source the tray reads (the unattended updates' until another is
// installed; nullptr puts that one back).
void set_update_source(std::shared_ptr<UpdateSource> source);
std::shared_ptr<UpdateSource> update_source();

// Decodes the icon, writes the first icon file, builds the item with its
// menu and starts the refresh; the error text when any of that fails (the
// program then runs without a tray). Main thread, once.
std::expected<void, std::string> init(std::shared_ptr<app::App> app);

// Whether a StatusNotifierWatcher has taken the item now.
bool shown();

// Stops the refresh and removes the item (the program's end). Main thread.
void shutdown();

// The states the refresh compares, each read under its own lock in turn.
TraySnapshot current_snapshot();

// Shows `now` (view_of with `previous`); nothing while no tray is built.
// Main thread.
void apply_snapshot(const TraySnapshot& now, const std::optional<TraySnapshot>& previous);

// A chosen menu entry: logs INFO "[CV-TRAY] menu event" with its id and
// opens the main window, pauses or resumes, asks for the update or starts
// the quit. Main thread.
void on_menu_event(const std::shared_ptr<app::App>& app, std::string_view id);

// Turns accepting of incoming connections off when on, on when off; with
// no host runtime WARN "tray pause/resume ignored — host runtime not
// running" with the refusal.
void toggle_pause();

// The Update entry: with an update offered (or one queued), queues it while
// a session is live (this machine hosts a streaming viewer or views another
// machine) and logs INFO "[CV-UPDATE] tray Update queued — a session is
// live", else starts the install as a task; a failed install logs WARN
// "[CV-UPDATE] tray Update install failed". Otherwise nothing.
void on_tray_update(const std::shared_ptr<app::App>& app);

}  // namespace corvane_desktop::tray
