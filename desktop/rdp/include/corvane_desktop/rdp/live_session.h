// The one live RDP session of the program: the slot that says a session is
// live, the snapshot the page polls, the start, the pump thread that drives
// the backend and the state machine while the session lasts, the control
// messages by which the commands and the viewer windows reach that thread,
// and the orderly end.
//
// The start claims the slot (LIVE), works out the displays, opens the viewer
// windows on the main thread (platform::open, bounded), publishes
// "connecting" and spawns the pump thread "cv-rdp-pump". The pump builds
// the backend and the state machine, starts the engine and turns: control
// messages, backend events, the machine's tick, input, the snapshot, 8 ms
// of sleep. The session ends by a failure of the machine, by Control::End
// (rdp_end_session, a closed window, the program's exit) or by the pump's
// own Control::Fail: the end publishes the final phase, closes the windows,
// empties the slot, and the pump thread then stops the engine and the SSH
// tunnel.
//
// LIVE is never taken on the main thread: the start holds it while it waits
// for the main thread, so the window handlers hold control senders of their
// own and send (the commands, the exit path) reaches the pump through a
// slot of its own that is held for one step only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_core/json.h"
#include "corvane_desktop/rdp/audio_output.h"
#include "corvane_desktop/rdp/backend.h"
#include "corvane_desktop/rdp/clipboard_sync.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/credentials.h"
#include "corvane_desktop/rdp/local_display.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_desktop/rdp/secret.h"
#include "corvane_viewer_core/mailbox.h"
#include "corvane_viewer_core/platform/tile_sink.h"

namespace corvane_desktop::app {
class App;
}

namespace corvane_viewer_linux::window {
class F64Cell;
}

namespace corvane_desktop::rdp::live_session {

using Json = corvane_core::json::Json;

// The certificate waiting for the user's decision.
struct CertificateView {
  std::string subject;
  std::string issuer;
  std::string fingerprint_hex;         // lower case, no separators
  std::string fingerprint_colonized;   // upper case, a colon between byte pairs

  Json to_json() const;
};

// The reply of rdp_session_state.
struct RdpSessionState {
  std::string phase;
  std::optional<CertificateView> certificate;
  bool needs_password = false;
  bool logon_hint = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::string> failure;
  std::uint64_t tiles = 0;

  // "phase", "certificate" (left out when none), "needs_password",
  // "logon_hint", "width", "height", "failure" (left out when none),
  // "tiles", in that order.
  Json to_json() const;
};

namespace live {

inline constexpr const char* PUMP_THREAD_NAME = "cv-rdp-pump";
inline constexpr std::chrono::milliseconds PUMP_SLEEP{8};
inline constexpr const char* MONITOR_SIZE_REFUSED =
    "The server did not accept the selected monitor size. Choose a single window and reconnect.";

namespace control {
struct Certificate {
  bool accept = false;
};
struct Password {
  secret::Secret password;
};
struct Resize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct End {};
struct Fail {
  std::string sentence;
};
}  // namespace control

using Control = std::variant<control::Certificate, control::Password, control::Resize, control::End, control::Fail>;
using ControlSender = corvane_core::channel::Sender<Control>;

// What a session runs on: the clock of its pump thread (its turns, its
// sleep, the machine's times), the engine it starts, and the desktop's
// clipboard and sound (a maker may give none: that part is left out). The
// product's: the steady clock, the real engine, the GTK clipboard and file
// pasteboard, audio_output::RdpAudioOutput::platform.
struct SessionSetup {
  corvane_core::clock::ClockPtr clock;
  backend::EngineFactory engine;
  std::function<std::unique_ptr<clipboard_sync::ClipboardSync>()> clipboard;
  std::function<std::unique_ptr<audio_output::RdpAudioOutput>()> audio;

  SessionSetup();
};

// Starts the session of `profile` (built by accept_connect, `accepted` its
// reply) with the typed password, or, when none was typed and the profile
// remembers its password, the one `store` holds (reaching the engine only
// after the certificate is trusted). Called by rdp_start_session only, on
// a thread other than the main thread.
std::expected<void, std::string> start(std::shared_ptr<app::App> app, profile::RdpProfile profile,
                                       commands::RdpConnectAccepted accepted, std::optional<secret::Secret> password,
                                       credentials::CredentialStore& store, SessionSetup setup = {});
// Delivers one message to the pump thread; "That connection has already
// ended." without a session. An End while a start opens its windows ends
// that session as soon as it is started.
std::expected<void, std::string> send(Control control);
// Hands the typed password to the pump, which passes it on to the engine
// once the certificate is trusted and keeps no copy.
std::expected<void, std::string> supply_password(secret::Secret password);
RdpSessionState snapshot();
// Whether a session is live (the slot is filled).
bool is_live();
// The program's exit, on the main thread: closes the session's windows,
// ends the session and waits for its pump thread.
void end_at_exit();
// Waits for a pump thread whose session has ended (tests).
void join_finished_pump();
// Empties the snapshot, as before the first start (tests).
void forget_snapshot();

// The pump thread's side of the process-wide state (live_pump.h).
//
// fail: phase "failed" with `sentence` as the failure, no certificate, no
// password asked, then teardown. teardown: closes the viewer windows and
// empties the slot; the pump notices the end through its own loop.
void fail(app::App& app, const std::string& sentence);
void teardown(app::App& app);
// One change of the snapshot under its lock (a default record first when
// there is none).
void update_state(const std::function<void(RdpSessionState&)>& change);

}  // namespace live

namespace live::platform {

using SharedF64 = std::shared_ptr<corvane_viewer_linux::window::F64Cell>;

// What the window-building step hands the pump thread: the tile sink the
// engine draws into, a control sender, for a session in one window the
// cells of the remote desktop's size (the input monitor maps pointer
// positions by them), and the presentation check. The windows and their
// input monitors stay in the registry, on the main thread.
struct Attached {
  std::shared_ptr<corvane_viewer_core::tile_sink::TileSink> sink;
  std::optional<ControlSender> control;
  SharedF64 remote_width;
  SharedF64 remote_height;
  bool presented = false;
  std::uint32_t layout_width = 0;
  std::uint32_t layout_height = 0;
};

inline constexpr std::chrono::seconds OPEN_WAIT{5};
inline constexpr const char* NOT_OPENED = "The viewer windows did not open.";

// Opens the session's windows on the main thread and waits for them at most
// OPEN_WAIT: one window of `width` x `height` points for a windowed
// session, one borderless window over the screen for a presented one. The
// windows replace those registered before.
std::expected<Attached, std::string> open(app::App& app, std::string title,
                                          std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox> mailbox,
                                          ControlSender control, double width, double height,
                                          local_display::ResolvedDisplay display, bool backing_scale);
// Closes the registered windows on the main thread.
void close_window(app::App& app);
// Brings the main window (its page asks the session's questions) to the
// front over the session's windows, on the main thread; the log line
// "[CV-RDP] main window fronted for a question" tells it was asked.
void present_main_window(app::App& app);
// Brings the session's windows back to the front once the questions are
// answered and the desktop shows.
void present_session_windows(app::App& app);
// The number of registered windows (tests).
std::size_t window_count();

}  // namespace live::platform

}  // namespace corvane_desktop::rdp::live_session
