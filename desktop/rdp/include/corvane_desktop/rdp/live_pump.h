// The pump thread of the live RDP session ("cv-rdp-pump"): what it owns for
// the life of the session, and its loop as the steps it takes, each a
// function over that one state. live::start builds the context and runs
// run() on the thread; tests run it (or its steps) on a virtual clock with a
// scripted engine.
//
// One turn, in order: every waiting control message (take_controls); the
// turn's `now`, the time since the pump loop began; the backend's events
// with the sound queued before each (take_events); the machine's tick; the
// input mailbox (send_input); the clipboard (sync_clipboard); the snapshot
// (publish). Then the pump sleeps PUMP_SLEEP on the session's clock. A step
// that answers false ended the session: the loop stops, and the engine and
// the tunnel are stopped after.
//
// Every change an action makes to the snapshot (a question asked or taken
// away, the desktop shown, the logon hint) is written with the machine's
// phase of that moment, under the snapshot's one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_desktop/rdp/audio_output.h"
#include "corvane_desktop/rdp/backend.h"
#include "corvane_desktop/rdp/clipboard_sync.h"
#include "corvane_desktop/rdp/live_backend.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_desktop/rdp/secret.h"
#include "corvane_desktop/rdp/session.h"
#include "corvane_viewer_core/mailbox.h"

namespace corvane_desktop::rdp::live_session::live::pump {

// What start hands the pump thread.
struct PumpContext {
  std::shared_ptr<app::App> app;
  profile::RdpProfile profile;
  backend::ConnectParams params;
  platform::Attached attached;
  std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox> mailbox;
  corvane_core::channel::Receiver<Control> control;
  std::optional<secret::Secret> password;
  SessionSetup setup;
};

// What the pump thread owns while the session lasts.
struct PumpState {
  explicit PumpState(PumpContext context);
  PumpState(const PumpState&) = delete;
  PumpState& operator=(const PumpState&) = delete;

  PumpContext ctx;
  corvane_core::clock::ClockPtr clock;
  live_backend::LiveRdpBackend backend;
  session::RdpSession machine;
  // The typed or remembered password until the engine takes it.
  std::optional<secret::Secret> password;
  // The fingerprint of the certificate shown for a decision.
  std::string pending_fingerprint;
  std::unique_ptr<clipboard_sync::ClipboardSync> clipboard;
  // A question fronted the main window since the desktop last showed.
  bool asked = false;
  std::unique_ptr<audio_output::RdpAudioOutput> audio;
  std::string audio_error;  // the last play error logged (each new one is logged once)
  corvane_core::clock::Instant began;
};

// The thread's body: begin, then turns with PUMP_SLEEP between them until
// the session ends, then the engine and the tunnel stopped.
void run(PumpContext context);

// The tunnel into the backend, the clipboard and sound, the machine to
// connecting, the engine started; `began` set. False after publishing the
// failure (and tearing down) when the engine did not start.
bool begin(PumpState& s);
// One turn; false once the session ended.
bool turn(PumpState& s);

// The steps of a turn.
bool take_controls(PumpState& s);
bool handle_control(PumpState& s, Control message);
std::chrono::milliseconds turn_now(const PumpState& s);
bool take_events(PumpState& s, std::chrono::milliseconds now);
void play_audio(PumpState& s);
// A desktop size the engine reported: a presented layout the server
// changed (beyond the lowest bit) fails the session; a windowed session's
// input maps pointer positions by it.
void check_desktop_size(PumpState& s, std::uint16_t width, std::uint16_t height);
bool tick(PumpState& s, std::chrono::milliseconds now);
void send_input(PumpState& s);
void sync_clipboard(PumpState& s);
void publish(PumpState& s);

// Carries out the machine's actions in order; false when one ended the
// session (the rest are dropped).
bool perform(PumpState& s, std::vector<session::UxAction> actions);

}  // namespace corvane_desktop::rdp::live_session::live::pump
