/*
 * Drives one live session from connect to end in a polling loop. Each turn handles control
 * messages, backend events and timers, then passes on input, clipboard and progress. Events and
 * timers go to a state machine, and perform() carries out the actions it returns on the backend
 * and on the snapshot the page reads. A step that returns false ends the loop, after which the
 * backend is cancelled before clipboard and audio are released.
 */
#include "corvane_desktop/rdp/live_pump.h"

#include <functional>
#include <utility>

#include "corvane_core/logging.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::rdp::live_session::live::pump {

namespace logging = corvane_core::logging;
namespace ev = backend::event;
namespace act = session::action;
using secret::Secret;

namespace {

constexpr std::string_view kTarget = "corvane_desktop::rdp::live_session";
constexpr const char* kEnded = "That connection has already ended.";

bool engine_connected(PumpState& s) { return s.backend.session() && s.backend.session()->connected(); }

// The held password, moved out: the engine is its only holder after.
Secret take_password(PumpState& s) {
  // The optional is read unchecked, so callers must make sure that a password is held.
  Secret taken = std::move(*s.password);
  s.password.reset();
  return taken;
}

// One change of the snapshot with the phase the machine is in now, under one
// lock: the page never sees a question without its phase, nor the phase
// before the question it asks.
void write_state(PumpState& s, const std::function<void(RdpSessionState&)>& change) {
  const std::string phase(session::phase_word(s.machine.state()));
  update_state([&](RdpSessionState& st) {
    st.phase = phase;
    change(st);
  });
}

// The question is asked in the main window: it comes over the session's
// window, which would otherwise hide it.
void ask_in_main_window(PumpState& s) {
  platform::present_main_window(*s.ctx.app);
  // Remembered so that DesktopShown knows it has to bring the session's windows back to the front.
  s.asked = true;
}

}  // namespace

// The other members are built from ctx, so ctx has to be declared before them in the class.
PumpState::PumpState(PumpContext context)
    : ctx(std::move(context)),
      clock(ctx.setup.clock),
      backend(ctx.attached.sink, false, ctx.setup.engine, ctx.setup.clock),
      machine(ctx.profile.pinned_cert_sha256, ctx.profile.security),
      password(std::move(ctx.password)),
      began(clock->now()) {}

void run(PumpContext context) {
  PumpState s(std::move(context));
  // After a failed begin() the cleanup is left to the destructors; the backend's own destructor
  // calls cancel().
  if (!begin(s)) return;
  while (turn(s)) s.clock->sleep_for(PUMP_SLEEP);
  s.backend.cancel();
  s.clipboard.reset();
  s.audio.reset();
}

bool begin(PumpState& s) {
  // Has to come before the backend's begin(), which takes the tunnel's stream. The second argument
  // makes that call fail if the profile goes through SSH but no tunnel is waiting.
  s.backend.set_tunnel(tunnel::take_pending(s.ctx.profile.id), s.ctx.profile.reach_via_ssh.has_value());
  if (s.ctx.setup.clipboard) s.clipboard = s.ctx.setup.clipboard();
  if (s.ctx.setup.audio) s.audio = s.ctx.setup.audio();
  s.machine.start();
  if (auto begun = s.backend.begin(s.ctx.params); !begun) {
    fail(*s.ctx.app, begun.error().display());
    return false;
  }
  // Restarts the clock here so that the time spent in begin() does not count towards the machine's
  // timers.
  s.began = s.clock->now();
  return true;
}

// Controls come first, so a request to end takes effect before further events are handled. Events
// and timers then share one time value.
bool turn(PumpState& s) {
  if (!take_controls(s)) return false;
  const auto now = turn_now(s);
  if (!take_events(s, now)) return false;
  if (!tick(s, now)) return false;
  send_input(s);
  sync_clipboard(s);
  publish(s);
  return true;
}

bool take_controls(PumpState& s) {
  while (auto message = s.ctx.control.try_recv()) {
    if (!handle_control(s, std::move(*message))) return false;
  }
  return true;
}

bool handle_control(PumpState& s, Control message) {
  if (auto* c = std::get_if<control::Certificate>(&message)) {
    // A refusal's failure takes the question away with it.
    if (!c->accept) return perform(s, s.machine.reject_certificate());
    // Passes on the fingerprint that perform() recorded when it showed the question.
    auto actions = s.machine.accept_certificate(s.pending_fingerprint);
    write_state(s, [](RdpSessionState& st) { st.certificate.reset(); });
    return perform(s, std::move(actions));
  }
  if (auto* p = std::get_if<control::Password>(&message)) {
    s.password.emplace(std::move(p->password));
    write_state(s, [](RdpSessionState& st) { st.needs_password = false; });
    // The engine gets the password only once the machine trusts the certificate. Until then it is
    // held here for the SupplyPassword action.
    if (s.machine.trusted()) (void)s.backend.supply_credentials(take_password(s));
    return true;
  }
  if (auto* r = std::get_if<control::Resize>(&message)) {
    // A resize that arrives before the engine is connected is dropped, not saved for later.
    if (engine_connected(s)) (void)s.backend.session()->request_resize(r->width, r->height);
    return true;
  }
  // The end is published before the engine is stopped: a connect that
  // takes its time to give up must not hold the page's "disconnected" back.
  if (std::holds_alternative<control::End>(message)) {
    update_state([](RdpSessionState& st) { st.phase = "disconnected"; });
    teardown(*s.ctx.app);
  } else {
    // Only Fail is left at this point. A new kind of control message needs its own branch above,
    // or std::get throws.
    fail(*s.ctx.app, std::get<control::Fail>(message).sentence);
  }
  s.backend.cancel();
  return false;
}

std::chrono::milliseconds turn_now(const PumpState& s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->now() - s.began);
}

// Empties the backend's event queue. Sound is played before each event is fetched, so a long run
// of events does not hold it back until the end.
bool take_events(PumpState& s, std::chrono::milliseconds now) {
  for (;;) {
    play_audio(s);
    auto event = s.backend.next_event();
    if (!event) return true;
    if (auto* ready = std::get_if<ev::DesktopReady>(&*event)) {
      check_desktop_size(s, ready->width, ready->height);
    } else if (auto* re = std::get_if<ev::DesktopResized>(&*event)) {
      check_desktop_size(s, re->width, re->height);
    }
    if (!perform(s, s.machine.on_event(*event, now))) return false;
  }
}

void play_audio(PumpState& s) {
  for (auto& block : s.backend.audio_queue()->take()) {
    // Blocks are taken and discarded even without an audio output, so the queue cannot fill up.
    if (!s.audio) continue;
    auto played = s.audio->play(block);
    // Logs a repeated error once. A successful block clears the stored text, so the same error is
    // logged again if it returns later.
    if (!played && played.error() != s.audio_error) {
      logging::warn(kTarget, "the session's sound could not be played", {{"error", played.error()}});
    }
    s.audio_error = played ? std::string() : played.error();
  }
}

void check_desktop_size(PumpState& s, std::uint16_t width, std::uint16_t height) {
  const auto& a = s.ctx.attached;
  // Halving ignores the lowest bit, since the layout was requested with even sides: 1081 matches
  // 1080 (both 540), but 1082 (541) does not.
  if (a.presented && ((width >> 1) != (a.layout_width >> 1) || (height >> 1) != (a.layout_height >> 1))) {
    // Sent as a control message, so the current event is still handled before the session fails.
    if (a.control) (void)a.control->send(control::Fail{MONITOR_SIZE_REFUSED});
  }
  if (!a.presented && a.remote_width && a.remote_height) {
    a.remote_width->store(width);
    a.remote_height->store(height);
  }
}

bool tick(PumpState& s, std::chrono::milliseconds now) { return perform(s, s.machine.tick(now)); }

void send_input(PumpState& s) {
  // The mailbox is emptied even while not connected, so old key presses and clicks are not
  // replayed into the desktop later.
  while (auto item = s.ctx.mailbox->next()) {
    if (engine_connected(s)) (void)s.backend.session()->send_input(*item);
  }
}

void sync_clipboard(PumpState& s) {
  if (s.clipboard) s.clipboard->tick(viewer_commands::VIEWER_CLIPBOARD_AUTO_SYNC.load(), s.backend);
}

void publish(PumpState& s) {
  const std::uint64_t tiles = engine_connected(s) ? s.backend.session()->painted() : 0;
  const auto [w, h] = s.backend.desktop_size();
  write_state(s, [&](RdpSessionState& st) {
    st.tiles = tiles;
    // A width of 0 means no desktop size is known yet, so the snapshot keeps the one it has.
    if (w != 0) {
      st.width = w;
      st.height = h;
    }
  });
}

// Carries out the actions in order. False means the session is over, and the actions after that
// point are skipped.
bool perform(PumpState& s, std::vector<session::UxAction> actions) {
  app::App& app = *s.ctx.app;
  for (auto& a : actions) {
    if (auto* show = std::get_if<act::ShowCertificate>(&a)) {
      CertificateView view{show->facts.subject, show->facts.issuer, show->facts.sha256_hex(), ""};
      view.fingerprint_colonized = profile::colonise_fingerprint(view.fingerprint_hex);
      // Copied before the view is moved into the snapshot; accepting the certificate needs it
      // later.
      s.pending_fingerprint = view.fingerprint_hex;
      write_state(s, [&](RdpSessionState& st) { st.certificate = std::move(view); });
      ask_in_main_window(s);
    } else if (std::holds_alternative<act::ApproveCertificate>(a)) {
      if (!s.backend.answer_certificate(true)) {
        fail(app, kEnded);
        return false;
      }
    } else if (auto* pin = std::get_if<act::PinCertificate>(&a)) {
      // A failure to save is only logged: the session goes on, but the fingerprint is not stored.
      if (auto r = pin_fingerprint(s.ctx.profile.id, pin->fingerprint); !r) {
        logging::warn(kTarget, "could not persist the accepted fingerprint", {{"error", r.error()}});
      }
    } else if (std::holds_alternative<act::RequestPassword>(a)) {
      // With a password already held there is nothing to ask, and SupplyPassword will use it.
      if (!s.password) {
        write_state(s, [](RdpSessionState& st) { st.needs_password = true; });
        ask_in_main_window(s);
      }
    } else if (std::holds_alternative<act::SupplyPassword>(a)) {
      if (!s.machine.trusted()) {
        fail(app, backend::BackendError::unavailable().display());
        return false;
      }
      // Having no password is not an error here: handle_control() supplies it when the user's
      // answer arrives.
      if (s.password) {
        if (auto r = s.backend.supply_credentials(take_password(s)); !r) {
          fail(app, r.error().display());
          return false;
        }
      }
    } else if (auto* shown = std::get_if<act::DesktopShown>(&a)) {
      write_state(s, [&](RdpSessionState& st) {
        st.width = shown->width;
        st.height = shown->height;
        st.logon_hint = false;
      });
      // Answered: the desktop comes back over the main window.
      if (std::exchange(s.asked, false)) platform::present_session_windows(app);
    } else if (std::holds_alternative<act::ShowLogonHint>(a)) {
      write_state(s, [](RdpSessionState& st) { st.logon_hint = true; });
    } else if (std::holds_alternative<act::HideLogonHint>(a)) {
      write_state(s, [](RdpSessionState& st) { st.logon_hint = false; });
    } else if (auto* failure = std::get_if<act::RecordFailure>(&a)) {
      fail(app, session::failure_copy(failure->reason));
      return false;
    } else if (std::holds_alternative<act::Cancel>(a)) {
      // Stops the backend without ending the loop; that takes a RecordFailure action or a control
      // message.
      s.backend.cancel();
    }
  }
  return true;
}

}  // namespace corvane_desktop::rdp::live_session::live::pump
