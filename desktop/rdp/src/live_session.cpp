#include "corvane_desktop/rdp/live_session.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>


#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/thread.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/audio_output.h"
#include "corvane_desktop/rdp/clipboard_sync.h"
#include "corvane_desktop/rdp/file_clipboard.h"
#include "corvane_desktop/rdp/live_backend.h"
#include "corvane_desktop/rdp/monitor_surface.h"
#include "corvane_desktop/rdp/session.h"
#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_platform_linux/clipboard.h"
#include "corvane_platform_linux/webview.h"
#include "corvane_viewer_linux/input.h"
#include "corvane_viewer_linux/tile_display.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::rdp::live_session {

namespace ch = corvane_core::channel;
namespace logging = corvane_core::logging;
namespace ev = backend::event;
namespace act = session::action;
namespace vl = corvane_viewer_linux;
using secret::Secret;

namespace {

constexpr std::string_view kTarget = "corvane_desktop::rdp::live_session";
constexpr const char* kEnded = "That connection has already ended.";
constexpr const char* kAlreadyConnected = "Corvane is already connected to a computer by address.";
// The shell's label of the main window, whose page answers the questions.
constexpr std::string_view MAIN_WINDOW_LABEL = "main";


// ---- process-wide state

struct Live {
  live::ControlSender control;
};

// The slot: present while a session is live.
struct LiveSlot {
  std::mutex mu;
  std::optional<Live> value;
};
LiveSlot& LIVE() {
  static LiveSlot slot;
  return slot;
}

struct StateSlot {
  std::mutex mu;
  std::optional<RdpSessionState> value;
  std::string pending_fingerprint;
};
StateSlot& STATE() {
  static StateSlot slot;
  return slot;
}

// The senders' way to the pump: the live session's control sender, whether
// a start is under way (an End sent then ends the session as soon as it
// starts), and the pump thread of the current (or last) session. Held for
// one step only, so the main thread may take it while a start, holding
// LIVE, waits for the main thread.
struct PumpSlot {
  std::mutex mu;
  std::optional<live::ControlSender> control;
  bool starting = false;
  bool end_pending = false;
  std::thread thread;
};
PumpSlot& PUMP() {
  static PumpSlot slot;
  return slot;
}

template <class F>
void with_state(F&& change) {
  auto& s = STATE();
  std::lock_guard lock(s.mu);
  if (!s.value) s.value.emplace();
  change(*s.value);
}

void set_failed(const std::string& sentence) {
  with_state([&](RdpSessionState& st) {
    st.phase = "failed";
    st.failure = sentence;
    st.certificate.reset();
    st.needs_password = false;
  });
}

void teardown(app::App& app) {
  auto& live = LIVE();
  std::lock_guard lock(live.mu);
  live::platform::close_window(app);
  live.value.reset();
  std::lock_guard pump(PUMP().mu);
  PUMP().control.reset();
}

void fail(app::App& app, const std::string& sentence) {
  set_failed(sentence);
  teardown(app);
}

// ---- the pump thread

struct PumpContext {
  std::shared_ptr<app::App> app;
  profile::RdpProfile profile;
  backend::ConnectParams params;
  live::platform::Attached attached;
  std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox> mailbox;
  ch::Receiver<live::Control> control;
  std::optional<Secret> password;
};

class Pump {
 public:
  explicit Pump(PumpContext ctx)
      : ctx_(std::move(ctx)),
        backend_(ctx_.attached.sink, false),
        machine_(ctx_.profile.pinned_cert_sha256, ctx_.profile.security),
        password_(std::move(ctx_.password)) {}

  void run() {
    backend_.set_tunnel(tunnel::take_pending(ctx_.profile.id), ctx_.profile.reach_via_ssh.has_value());
    clipboard_ = make_clipboard();
    audio_ = audio_output::RdpAudioOutput::platform();
    machine_.start();
    if (auto begun = backend_.begin(ctx_.params); !begun) {
      fail(*ctx_.app, begun.error().display());
      return;
    }
    began_ = std::chrono::steady_clock::now();
    while (turn()) std::this_thread::sleep_for(live::PUMP_SLEEP);
    backend_.cancel();
    clipboard_.reset();
    audio_.reset();
  }

 private:
  bool engine_connected() { return backend_.session() && backend_.session()->connected(); }

  // The desktop clipboard's two sides; a side that is refused (no display)
  // leaves that part out.
  static std::unique_ptr<clipboard_sync::ClipboardSync> make_clipboard() {
    namespace cb = corvane_platform_linux::clipboard;
    std::unique_ptr<corvane_core::platform::ClipboardProvider> provider;
    // An item another part of the program marked as ours is reported, so
    // that the session withdraws its offer to the server (ClipboardSync).
    if (auto made = cb::make_gtk_clipboard({}, cb::OriginItems::Report)) {
      provider = std::move(*made);
    } else {
      logging::warn(kTarget, "the desktop clipboard is not available to the session", {{"reason", made.error().detail}});
    }
    std::shared_ptr<cb::FilePasteboard> files;
    if (auto made = cb::make_gtk_file_pasteboard()) files = std::move(*made);
    return std::make_unique<clipboard_sync::ClipboardSync>(
        std::move(provider), std::make_unique<file_clipboard::FileClipboard>(std::move(files)));
  }

  void play_audio() {
    for (auto& block : backend_.audio_queue()->take()) {
      if (!audio_) continue;
      auto played = audio_->play(block);
      if (!played && played.error() != audio_error_) {
        logging::warn(kTarget, "the session's sound could not be played", {{"error", played.error()}});
      }
      audio_error_ = played ? std::string() : played.error();
    }
  }

  // One turn; false when the session ended.
  bool turn() {
    while (auto message = ctx_.control.try_recv()) {
      if (!handle(std::move(*message))) return false;
    }
    play_audio();
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    while (auto event = backend_.next_event()) {
      if (auto* ready = std::get_if<ev::DesktopReady>(&*event)) {
        resized(ready->width, ready->height);
      } else if (auto* re = std::get_if<ev::DesktopResized>(&*event)) {
        resized(re->width, re->height);
      }
      if (!perform(machine_.on_event(*event, now))) return false;
    }
    if (!perform(machine_.tick(now))) return false;
    while (auto item = ctx_.mailbox->next()) {
      if (engine_connected()) (void)backend_.session()->send_input(*item);
    }
    if (clipboard_) clipboard_->tick(viewer_commands::VIEWER_CLIPBOARD_AUTO_SYNC.load(), backend_);
    publish();
    return true;
  }

  void resized(std::uint16_t w, std::uint16_t h) {
    const auto& a = ctx_.attached;
    if (a.presented && ((w >> 1) != (a.layout_width >> 1) || (h >> 1) != (a.layout_height >> 1))) {
      if (a.control) (void)a.control->send(live::control::Fail{live::MONITOR_SIZE_REFUSED});
    }
    if (!a.presented && a.remote_width && a.remote_height) {
      a.remote_width->store(w);
      a.remote_height->store(h);
    }
  }

  // False when the session ended.
  bool handle(live::Control message) {
    if (auto* c = std::get_if<live::control::Certificate>(&message)) {
      std::string fingerprint;
      {
        auto& s = STATE();
        std::lock_guard lock(s.mu);
        fingerprint = s.pending_fingerprint;
        if (s.value) s.value->certificate.reset();
      }
      return perform(c->accept ? machine_.accept_certificate(fingerprint) : machine_.reject_certificate());
    }
    if (auto* p = std::get_if<live::control::Password>(&message)) {
      password_.emplace(std::move(p->password));
      with_state([](RdpSessionState& st) { st.needs_password = false; });
      if (machine_.trusted()) (void)backend_.supply_credentials(take_password());
      return true;
    }
    if (auto* r = std::get_if<live::control::Resize>(&message)) {
      if (engine_connected()) (void)backend_.session()->request_resize(r->width, r->height);
      return true;
    }
    if (std::holds_alternative<live::control::End>(message)) {
      backend_.cancel();
      with_state([](RdpSessionState& st) { st.phase = "disconnected"; });
      teardown(*ctx_.app);
      return false;
    }
    backend_.cancel();
    fail(*ctx_.app, std::get<live::control::Fail>(message).sentence);
    return false;
  }

  // The held password, moved out: the engine is its only holder after.
  Secret take_password() {
    Secret taken = std::move(*password_);
    password_.reset();
    return taken;
  }

  // Carries out the machine's actions in order; false when one ended the
  // session.
  bool perform(std::vector<session::UxAction> actions) {
    for (auto& a : actions) {
      if (auto* show = std::get_if<act::ShowCertificate>(&a)) {
        CertificateView view{show->facts.subject, show->facts.issuer, show->facts.sha256_hex(), ""};
        view.fingerprint_colonized = profile::colonise_fingerprint(view.fingerprint_hex);
        auto& s = STATE();
        std::lock_guard lock(s.mu);
        s.pending_fingerprint = view.fingerprint_hex;
        if (!s.value) s.value.emplace();
        s.value->certificate = std::move(view);
        // The question is asked in the main window: it comes over the
        // session's window, which would otherwise hide it.
        live::platform::present_main_window(*ctx_.app);
        asked_ = true;
      } else if (std::holds_alternative<act::ApproveCertificate>(a)) {
        if (!backend_.answer_certificate(true)) {
          fail(*ctx_.app, kEnded);
          return false;
        }
      } else if (auto* pin = std::get_if<act::PinCertificate>(&a)) {
        if (auto r = pin_fingerprint(ctx_.profile.id, pin->fingerprint); !r) {
          logging::warn(kTarget, "could not persist the accepted fingerprint", {{"error", r.error()}});
        }
      } else if (std::holds_alternative<act::RequestPassword>(a)) {
        if (!password_) {
          with_state([](RdpSessionState& st) { st.needs_password = true; });
          live::platform::present_main_window(*ctx_.app);
          asked_ = true;
        }
      } else if (std::holds_alternative<act::SupplyPassword>(a)) {
        if (!machine_.trusted()) {
          fail(*ctx_.app, backend::BackendError::unavailable().display());
          return false;
        }
        if (password_) {
          if (auto r = backend_.supply_credentials(take_password()); !r) {
            fail(*ctx_.app, r.error().display());
            return false;
          }
        }
      } else if (auto* shown = std::get_if<act::DesktopShown>(&a)) {
        with_state([&](RdpSessionState& st) {
          st.width = shown->width;
          st.height = shown->height;
          st.logon_hint = false;
        });
        // Answered: the desktop comes back over the main window.
        if (std::exchange(asked_, false)) live::platform::present_session_windows(*ctx_.app);
      } else if (std::holds_alternative<act::ShowLogonHint>(a)) {
        with_state([](RdpSessionState& st) { st.logon_hint = true; });
      } else if (std::holds_alternative<act::HideLogonHint>(a)) {
        with_state([](RdpSessionState& st) { st.logon_hint = false; });
      } else if (auto* failure = std::get_if<act::RecordFailure>(&a)) {
        fail(*ctx_.app, session::failure_copy(failure->reason));
        return false;
      } else if (std::holds_alternative<act::Cancel>(a)) {
        backend_.cancel();
      }
    }
    return true;
  }

  void publish() {
    const std::uint64_t tiles = engine_connected() ? backend_.session()->painted() : 0;
    const auto [w, h] = backend_.desktop_size();
    with_state([&](RdpSessionState& st) {
      st.phase = std::string(session::phase_word(machine_.state()));
      st.tiles = tiles;
      if (w != 0) {
        st.width = w;
        st.height = h;
      }
    });
  }

  PumpContext ctx_;
  live_backend::LiveRdpBackend backend_;
  session::RdpSession machine_;
  // The typed or remembered password until the engine takes it.
  std::optional<Secret> password_;
  std::unique_ptr<clipboard_sync::ClipboardSync> clipboard_;
  // A question fronted the main window since the desktop last showed.
  bool asked_ = false;
  std::unique_ptr<audio_output::RdpAudioOutput> audio_;
  std::string audio_error_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

void pump_body(PumpContext ctx) {
  Pump pump(std::move(ctx));
  pump.run();
}

std::uint16_t even_size(std::uint32_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(v, 640, 4096) & ~1u);
}

}  // namespace

Json CertificateView::to_json() const {
  Json out = Json::object();
  out["subject"] = subject;
  out["issuer"] = issuer;
  out["fingerprint_hex"] = fingerprint_hex;
  out["fingerprint_colonized"] = fingerprint_colonized;
  return out;
}

Json RdpSessionState::to_json() const {
  Json out = Json::object();
  out["phase"] = phase;
  if (certificate) out["certificate"] = certificate->to_json();
  out["needs_password"] = needs_password;
  out["logon_hint"] = logon_hint;
  out["width"] = width;
  out["height"] = height;
  if (failure) out["failure"] = *failure;
  out["tiles"] = tiles;
  return out;
}

namespace live {

std::expected<void, std::string> start(std::shared_ptr<app::App> app, profile::RdpProfile profile,
                                       commands::RdpConnectAccepted accepted, std::optional<Secret> password,
                                       credentials::CredentialStore& store) {
  auto& slot = LIVE();
  std::unique_lock lock(slot.mu);
  if (slot.value) return std::unexpected(std::string(kAlreadyConnected));
  {
    std::lock_guard pump(PUMP().mu);
    PUMP().starting = true;
    PUMP().end_pending = false;
  }
  struct Started {
    ~Started() {
      std::lock_guard pump(PUMP().mu);
      PUMP().starting = false;
    }
  } started;
  if (!app) return std::unexpected(std::string(platform::NOT_OPENED));

  // The desktop size: a fixed one clamped and made even, else the default.
  std::uint16_t width = 1280, height = 800;
  if (profile.desktop_size.kind == profile::DesktopSize::Kind::Fixed) {
    width = profile.desktop_size.width;
    height = profile.desktop_size.height;
  }
  width = even_size(width);
  height = even_size(height);

  backend::ConnectParams params;
  params.host = accepted.host;
  params.port = accepted.port;
  params.username = accepted.username;
  params.domain = accepted.domain;
  params.security = profile.security;
  params.width = width;
  params.height = height;
  params.desktop_scale_factor = 100;
  params.keyboard_layout = 0x0409;

  auto display = local_display::resolve(*app, profile, params);
  if (!display) return std::unexpected(display.error());

  // The window's size in points.
  double window_w = width, window_h = height;
  if (profile.desktop_size.kind == profile::DesktopSize::Kind::Fixed && profile.display.desktop_scale_factor > 100) {
    double scale = 1.0;
    auto facts = local_display::machine_facts(*app);
    auto primary = facts.primary();
    if (!primary) return std::unexpected(std::string(local_display::PRIMARY_UNREADABLE));
    if (*primary) scale = std::max(1.0, (*primary)->scale);
    window_w /= scale;
    window_h /= scale;
  }

  // A remembered password is the password at hand when none was typed; it
  // reaches the engine only once the certificate is trusted.
  if (!password && profile.remember_password) {
    auto loaded = store.load(credentials::credential_account(profile));
    if (loaded && *loaded) {
      password.emplace(std::move(**loaded));
    } else if (!loaded) {
      logging::warn(kTarget, "could not read the remembered password; asking for it",
                    {{"error", loaded.error().message()}});
    }
  }

  viewer_commands::VIEWER_CLIPBOARD_AUTO_SYNC.store(
      corvane_core::storage::read_clipboard_sync(corvane_core::storage::VIEWER_CLIPBOARD_AUTO_SYNC_KEY));

  auto mailbox = std::make_shared<corvane_viewer_core::mailbox::InputMailbox>();
  auto [tx, rx] = ch::unbounded<Control>();
  const bool backing_scale = profile.display.desktop_scale_factor > 100;
  auto attached = platform::open(*app, profile.name, mailbox, tx, window_w, window_h, std::move(*display), backing_scale);
  if (!attached) return std::unexpected(attached.error());

  {
    auto& s = STATE();
    std::lock_guard state_lock(s.mu);
    s.value = RdpSessionState{};
    s.value->phase = "connecting";
    s.pending_fingerprint.clear();
  }

  // The last session's pump thread has torn its session down (the slot is
  // empty); it only has the engine left to stop.
  join_finished_pump();
  PumpContext ctx{app, std::move(profile), std::move(params), std::move(*attached), mailbox, std::move(rx),
                  std::move(password)};
  auto thread = corvane_core::thread::spawn(std::string(live::PUMP_THREAD_NAME),
                                            [ctx = std::move(ctx)]() mutable { pump_body(std::move(ctx)); });
  if (!thread) {
    platform::close_window(*app);
    set_failed(thread.error());
    return std::unexpected(thread.error());
  }
  {
    std::lock_guard pump(PUMP().mu);
    PUMP().thread = std::move(*thread);
    PUMP().control = tx;
    // The page gave up while the windows opened.
    if (std::exchange(PUMP().end_pending, false)) (void)tx.send(control::End{});
  }
  slot.value = Live{std::move(tx)};
  return {};
}

std::expected<void, std::string> send(Control control) {
  auto& pump = PUMP();
  std::lock_guard lock(pump.mu);
  if (!pump.control) {
    if (pump.starting && std::holds_alternative<control::End>(control)) {
      pump.end_pending = true;
      return {};
    }
    return std::unexpected(std::string(kEnded));
  }
  if (!pump.control->send(std::move(control))) return std::unexpected(std::string(kEnded));
  return {};
}

std::expected<void, std::string> supply_password(Secret password) {
  return send(control::Password{std::move(password)});
}

RdpSessionState snapshot() {
  auto& s = STATE();
  std::lock_guard lock(s.mu);
  if (!s.value) {
    RdpSessionState idle;
    idle.phase = "idle";
    return idle;
  }
  return *s.value;
}

bool is_live() {
  auto& slot = LIVE();
  std::lock_guard lock(slot.mu);
  return slot.value.has_value();
}

void join_finished_pump() {
  std::thread thread;
  {
    std::lock_guard lock(PUMP().mu);
    thread = std::move(PUMP().thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace live

// ---------------------------------------------------------------- the windows

namespace live::platform {

namespace {

struct SessionWindow {
  std::unique_ptr<vl::window::ViewerWindow> window;
  std::unique_ptr<vl::input::GdkInputSource> input;
};

// The registered windows; an entry is made, closed and dropped on the main
// thread only (other threads only move the list).
struct WindowSlot {
  std::mutex mu;
  std::vector<SessionWindow> windows;
  std::uint64_t generation = 0;  // of the open that registered them
};
WindowSlot& WINDOWS() {
  static WindowSlot slot;
  return slot;
}

std::atomic<std::uint64_t> next_generation{0};

void close_all(std::vector<SessionWindow>& windows) {
  for (auto& w : windows) {
    if (w.input) vl::input::stop_monitor(*w.input);
    if (w.window) w.window->close();
  }
  windows.clear();
}

// A list that cannot reach the main thread is left to the process's end
// rather than destroyed here, off the main thread.
void abandon(std::vector<SessionWindow> windows) {
  for (auto& w : windows) {
    (void)w.window.release();
    (void)w.input.release();
  }
}

struct Built {
  Attached attached;
};

struct Request {
  std::uint64_t generation = 0;
  std::string title;
  std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox> mailbox;
  ControlSender control;
  double width = 0, height = 0;
  local_display::ResolvedDisplay display;
  bool backing_scale = false;
};

// One window with its tile sink and input monitor; `screen` for a presented
// screen (its rectangle in pixels, its offset in the remote desktop).
SessionWindow build_window(const Request& r, std::shared_ptr<vl::tile_display::CairoTileSink> sink,
                           const local_display::ScreenPlacement* screen, std::pair<double, double> offset,
                           Attached& attached) {
  SessionWindow w;
  const double scale = screen ? std::max(1.0, screen->scale) : 1.0;
  const double content_w = screen ? screen->monitor.width / scale : r.width;
  const double content_h = screen ? screen->monitor.height / scale : r.height;
  w.window = std::make_unique<vl::window::ViewerWindow>(r.title, content_w, content_h);
  w.window->show_and_attach_tiles(sink);
  if (screen) {
    w.window->span_local_displays(screen->monitor.x / scale, screen->monitor.y / scale, content_w, content_h);
  }
  const double ratio = r.backing_scale ? w.window->backing_scale() : 1.0;
  const auto size = w.window->size();
  auto view_w = std::make_shared<vl::window::F64Cell>(size.width);
  auto view_h = std::make_shared<vl::window::F64Cell>(size.height);
  auto remote_w = std::make_shared<vl::window::F64Cell>(screen ? screen->monitor.width : size.width * ratio);
  auto remote_h = std::make_shared<vl::window::F64Cell>(screen ? screen->monitor.height : size.height * ratio);
  auto number = std::make_shared<std::atomic<std::int64_t>>(w.window->window_number());
  w.input = std::make_unique<vl::input::GdkInputSource>(offset, true, std::nullopt);
  vl::input::start_monitor(*w.input, r.mailbox, std::make_shared<std::atomic<bool>>(false), view_w, view_h,
                           remote_w, remote_h, number);
  w.window->install_close_handler([control = r.control] { (void)control.send(control::End{}); });
  w.window->install_rdp_resize_handler(view_w, view_h, screen != nullptr, ratio,
                                       [control = r.control](std::uint16_t dw, std::uint16_t dh) {
                                         (void)control.send(control::Resize{dw, dh});
                                       });
  if (!screen) {
    attached.remote_width = remote_w;
    attached.remote_height = remote_h;
  }
  return w;
}

// The window-building step, on the main thread.
void build(app::App& app, Request r, ch::OneshotSender<Built> reply) {
  if (!app.is_main_thread()) {
    logging::error(kTarget, "the viewer windows were to be built off the main thread; none was made");
    return;
  }
  Built built;
  built.attached.control = r.control;
  std::vector<SessionWindow> windows;
  if (const auto* p = std::get_if<local_display::Presentation>(&r.display)) {
    // One borderless window per screen, each with its own sink; over
    // several screens the engine draws into a surface that cuts each update
    // into the windows' parts.
    if (p->screens.empty()) {
      logging::warn(kTarget, "a presentation without screens; no window was made");
      return;
    }
    std::vector<monitor_surface::Viewport> viewports;
    for (const auto& screen : p->screens) {
      auto sink = std::make_shared<vl::tile_display::CairoTileSink>();
      const auto dx = screen.monitor.x - p->origin_x;
      const auto dy = screen.monitor.y - p->origin_y;
      windows.push_back(build_window(r, sink, &screen, {static_cast<double>(dx), static_cast<double>(dy)},
                                     built.attached));
      viewports.push_back({sink, static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy), screen.monitor.width,
                           screen.monitor.height});
    }
    if (viewports.size() == 1) {
      built.attached.sink = viewports.front().sink;
    } else {
      built.attached.sink = std::make_shared<monitor_surface::MonitorSurface>(std::move(viewports));
    }
    built.attached.presented = true;
    built.attached.layout_width = p->width;
    built.attached.layout_height = p->height;
  } else {
    auto sink = std::make_shared<vl::tile_display::CairoTileSink>();
    windows.push_back(build_window(r, sink, nullptr, {0.0, 0.0}, built.attached));
    built.attached.sink = sink;
  }
  if (!reply.receiver_alive()) {
    logging::info(kTarget, "the viewer windows came after the start gave up; closed");
    close_all(windows);
    return;
  }
  std::vector<SessionWindow> replaced;
  {
    auto& slot = WINDOWS();
    std::lock_guard lock(slot.mu);
    replaced = std::exchange(slot.windows, std::move(windows));
    slot.generation = r.generation;
  }
  close_all(replaced);
  if (!reply.send(std::move(built))) {
    // The start gave up in between: these windows belong to nobody.
    std::vector<SessionWindow> mine;
    {
      auto& slot = WINDOWS();
      std::lock_guard lock(slot.mu);
      if (slot.generation == r.generation) mine = std::move(slot.windows);
    }
    logging::info(kTarget, "the viewer windows came after the start gave up; closed");
    close_all(mine);
  }
}

// The exit path's close, on the main thread itself.
void close_registered_here() {
  std::vector<SessionWindow> windows;
  {
    auto& slot = WINDOWS();
    std::lock_guard lock(slot.mu);
    windows = std::move(slot.windows);
    slot.windows.clear();
  }
  close_all(windows);
}

}  // namespace

std::expected<Attached, std::string> open(app::App& app, std::string title,
                                          std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox> mailbox,
                                          ControlSender control, double width, double height,
                                          local_display::ResolvedDisplay display, bool backing_scale) {
  auto [tx, rx] = ch::oneshot<Built>();
  Request r{++next_generation, std::move(title), std::move(mailbox), std::move(control), width, height,
            std::move(display), backing_scale};
  const std::uint64_t generation = r.generation;
  auto job = [&app, r = std::move(r), tx = std::move(tx)]() mutable { build(app, std::move(r), std::move(tx)); };
  if (!app.run_on_main_thread(std::move(job))) return std::unexpected(std::string("the main thread takes no more work"));
  auto got = rx.recv_timeout(OPEN_WAIT);
  if (!got) {
    // A job that registered its windows just as the wait ended: they go too.
    (void)app.run_on_main_thread([generation] {
      std::vector<SessionWindow> late;
      {
        auto& slot = WINDOWS();
        std::lock_guard lock(slot.mu);
        if (slot.generation == generation) late = std::move(slot.windows);
      }
      close_all(late);
    });
    return std::unexpected(std::string(NOT_OPENED));
  }
  return std::move(got->attached);
}

void present_main_window(app::App& app) {
  logging::info(kTarget, "[CV-RDP] main window fronted for a question");
  (void)app.run_on_main_thread([] {
    if (auto main = corvane_platform_linux::webview::find_window(MAIN_WINDOW_LABEL)) main->present();
  });
}

void present_session_windows(app::App& app) {
  (void)app.run_on_main_thread([] {
    auto& slot = WINDOWS();
    std::lock_guard lock(slot.mu);
    for (auto& w : slot.windows) {
      if (w.window && w.window->gtk_window()) gtk_window_present(GTK_WINDOW(w.window->gtk_window()));
    }
  });
}

void close_window(app::App& app) {
  auto list = std::make_shared<std::vector<SessionWindow>>();
  {
    auto& slot = WINDOWS();
    std::lock_guard lock(slot.mu);
    *list = std::move(slot.windows);
    slot.windows.clear();
  }
  const bool posted = app.run_on_main_thread([&app, list] {
    if (!app.is_main_thread()) {
      abandon(std::move(*list));
      return;
    }
    close_all(*list);
  });
  if (!posted) {
    logging::warn(kTarget, "the main thread takes no more work; the viewer windows stay until the end");
    abandon(std::move(*list));
  }
}

std::size_t window_count() {
  auto& slot = WINDOWS();
  std::lock_guard lock(slot.mu);
  return slot.windows.size();
}

}  // namespace live::platform

namespace live {

void end_at_exit() {
  // On the main thread: the windows close here, then the session ends and
  // its pump thread is waited for.
  platform::close_registered_here();
  (void)send(control::End{});
  join_finished_pump();
}

}  // namespace live

}  // namespace corvane_desktop::rdp::live_session
