// The host-busy notice: a host saturated by other programs says so
// (HOST_BUSY) and the viewer tells the user that video may stutter for that
// reason, in the UI (get_viewer_host_busy) and in the viewer window's title
// (" · Host busy" while the notice is active).
//
// The last note is kept process-wide and ages out 15 s after it arrived; a
// read while the viewer slot is not streaming clears it, so a new session
// never starts with an old notice. A watcher thread ("cv-host-busy-title",
// started by the first note) brings the title in line once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "corvane_core/clock.h"
#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_proto/codec.h"
#include "corvane_viewer_core/host_busy_note.h"

namespace corvane_desktop::viewer_host_busy {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::viewer_host_busy";
inline constexpr std::string_view WATCHER_THREAD_NAME = "cv-host-busy-title";  // cut to 15 bytes by Linux

// The reply of get_viewer_host_busy.
struct ViewerHostBusy {
  bool active = false;
  std::uint8_t severity = 0;  // at least 1 while active, else 0
  // {active, severity}.
  corvane_core::json::Json to_json() const;
  friend bool operator==(const ViewerHostBusy&, const ViewerHostBusy&) = default;
};

// The note and whether the window title shows it, on a monotonic clock.
// The process has one (notice()), on the steady clock; tests make their own.
class HostBusyNotice {
 public:
  explicit HostBusyNotice(corvane_core::clock::ClockPtr clock);

  // The body of a HOST_BUSY message: the note is replaced (a body that does
  // not decode is logged with its length and changes nothing), then the
  // title is refreshed.
  void on_control_payload(corvane_proto::ByteView payload);
  // Whether the note is active now (cleared first when not streaming).
  ViewerHostBusy get_viewer_host_busy();
  // Brings the window title in line with the note: when what the title
  // should show changes, the title update is posted to the main thread of
  // the handle in VIEWER_APP (no lock is held while posting).
  void refresh_native_now();

  // What the title was last told to show.
  bool native_shown() const { return native_shown_->load(); }

 private:
  // Under the note's lock: the note cleared when not streaming, and its
  // state now.
  corvane_viewer_core::host_busy_note::BusyState current(bool streaming);

  corvane_core::clock::ClockPtr clock_;
  std::mutex note_mu_;  // NOTE
  corvane_viewer_core::host_busy_note::HostBusyNote note_;
  // NATIVE_SHOWN; shared with the title closures, which apply its value at
  // the time they run (two closures posted by two threads may run in
  // either order, and the last one shows the newest state).
  std::shared_ptr<std::atomic<bool>> native_shown_;
};

// The process's notice, on the monotonic clock; never destroyed (a thread
// may read it while the process exits).
HostBusyNotice& notice();

// The inbound dispatch's entry: the process's notice takes the body, then
// the watcher is started when it is not yet.
void on_control_payload(corvane_proto::ByteView payload);
// The get_viewer_host_busy command.
ViewerHostBusy get_viewer_host_busy();
void refresh_native_now();

// Starts the title watcher once per process (WATCHER; stopped and joined
// when the process exits); a watcher that
// cannot start is logged and never tried again.
void ensure_watcher();

// WATCHER's rule with a spawn of the caller's: `spawn` runs on the first
// call only; when it throws, the warning is logged.
class WatcherCell {
 public:
  void ensure(const std::function<void()>& spawn);

 private:
  std::once_flag once_;
};

// The title closure's body: on `main`, the live session's window shows
// `shown`'s value; on any other thread it does nothing.
void set_native_host_busy(corvane_platform_linux::main_loop::MainThread& main, const std::atomic<bool>& shown);

}  // namespace corvane_desktop::viewer_host_busy
