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
#include "corvane_desktop/rdp/live_pump.h"
#include "corvane_desktop/rdp/monitor_surface.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_platform_linux/clipboard.h"
#include "corvane_platform_linux/webview.h"
#include "corvane_viewer_linux/input.h"
#include "corvane_viewer_linux/tile_display.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::rdp::live_session {

namespace ch = corvane_core::channel;
namespace logging = corvane_core::logging;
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

void set_failed(const std::string& sentence) {
  live::update_state([&](RdpSessionState& st) {
    st.phase = "failed";
    st.failure = sentence;
    st.certificate.reset();
    st.needs_password = false;
  });
}

// The desktop clipboard's two sides; a side that is refused (no display)
// leaves that part out.
std::unique_ptr<clipboard_sync::ClipboardSync> desktop_clipboard() {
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

SessionSetup::SessionSetup()
    : clock(corvane_core::clock::steady()),
      engine(live_backend::engine_factory()),
      clipboard(desktop_clipboard),
      audio(audio_output::RdpAudioOutput::platform) {}

void update_state(const std::function<void(RdpSessionState&)>& change) {
  auto& s = STATE();
  std::lock_guard lock(s.mu);
  if (!s.value) s.value.emplace();
  change(*s.value);
}

void teardown(app::App& app) {
  auto& live = LIVE();
  std::lock_guard lock(live.mu);
  platform::close_window(app);
  live.value.reset();
  std::lock_guard pump(PUMP().mu);
  PUMP().control.reset();
}

void fail(app::App& app, const std::string& sentence) {
  set_failed(sentence);
  teardown(app);
}

std::expected<void, std::string> start(std::shared_ptr<app::App> app, profile::RdpProfile profile,
                                       commands::RdpConnectAccepted accepted, std::optional<Secret> password,
                                       credentials::CredentialStore& store, SessionSetup setup) {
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
  }

  // The last session's pump thread has torn its session down (the slot is
  // empty); it only has the engine left to stop.
  join_finished_pump();
  pump::PumpContext ctx{app,           std::move(profile),  std::move(params), std::move(*attached),
                        mailbox,       std::move(rx),       std::move(password), std::move(setup)};
  auto thread = corvane_core::thread::spawn(std::string(live::PUMP_THREAD_NAME),
                                            [ctx = std::move(ctx)]() mutable { pump::run(std::move(ctx)); });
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

void forget_snapshot() {
  auto& s = STATE();
  std::lock_guard lock(s.mu);
  s.value.reset();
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
