// The connect road: the connect commands, the session build, the live
// session with its window, and the ends of a session with its history.
#include "corvane_desktop/viewer_connect.h"

#include <functional>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/app_build.h"
#include "corvane_core/base64.h"
#include "corvane_core/clock.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/relay_candidates.h"
#include "corvane_core/rosters.h"
#include "corvane_core/session_history.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/transfer_window.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_fs_commands.h"
#include "corvane_desktop/viewer_supervisor.h"
#include "corvane_viewer_core/io/context.h"
#include "corvane_viewer_core/io/dial_guard.h"
#include "corvane_viewer_core/io/lan.h"
#include "corvane_viewer_core/io/relay.h"
#include "corvane_viewer_core/io/settings.h"
#include "corvane_viewer_core/transport_class.h"
#include "corvane_viewer_linux/display_picker.h"
#include "corvane_viewer_linux/platform_factory.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::viewer_commands {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace runtime = corvane_core::runtime;
namespace vr = viewer_runtime;
namespace vt = corvane_viewer_core::transport;
namespace vl = corvane_viewer_linux;
namespace vp = corvane_viewer_core::viewer_platform;
using corvane_viewer_core::traits::VideoDisplaySink;
using corvane_core::text::trim_unicode_whitespace;
using Instant = corvane_core::clock::Instant;

// These are defined out of line so that the code destroying the members is generated here, where
// the headers above supply their full types.
AssembledSession::AssembledSession() = default;
AssembledSession::AssembledSession(AssembledSession&&) noexcept = default;
AssembledSession& AssembledSession::operator=(AssembledSession&&) noexcept = default;
AssembledSession::~AssembledSession() = default;
LiveParts::LiveParts() = default;
LiveParts::~LiveParts() = default;

namespace {

// What the connect's stage timings are read from.
const corvane_core::clock::Clock& stage_clock() { return *corvane_core::clock::steady(); }

// Truncates rather than rounds, so 1999 microseconds give 1. A negative duration would wrap to a
// huge unsigned value, so the later instant must be the left operand of the subtraction.
std::uint64_t whole_ms(Instant::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What the viewer reads and draws once per process: its settings from the
// environment and the seed of the sessions' fragment reassemblers.
const corvane_viewer_core::ViewerContext& viewer_context() {
  // The static is built at the first call and kept, so environment changes made after that are not
  // seen, and the sessions of one process share the same seed.
  static const auto context = corvane_viewer_core::ViewerContext::create();
  return context;
}

std::uint64_t reassembler_seed() { return viewer_context().reassembler_seed; }

void build_stage(std::string_view stage, Instant start) {
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] build stage",
                {{"stage", stage}, {"elapsed_ms", whole_ms(stage_clock().now() - start)}});
}

// The first active, unblocked roster record of the host.
std::optional<storage::PairedClient> active_record(std::string_view host_device_id) {
  for (auto& r : storage::load_paired_hosts()) {
    // The roster is a temporary that lives as long as the loop, so the record is moved out of it
    // instead of copied.
    if (r.user_id == host_device_id && r.status == "active" && !r.blocked) return std::move(r);
  }
  return std::nullopt;
}

bool blank(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

// The settings a ScopedViewerSettings handed in, if one lives.
std::atomic<const corvane_viewer_core::settings::ViewerSettings*> HANDED_IN_SETTINGS{nullptr};

}  // namespace

// A handed-in set takes precedence over the environment's. The returned reference then points into
// the ScopedViewerSettings object, so it must not be kept beyond that object's life.
const corvane_viewer_core::settings::ViewerSettings& viewer_settings() {
  if (const auto* handed = HANDED_IN_SETTINGS.load()) return *handed;
  return viewer_context().settings;
}

// Publishes the address of its own member and remembers what was published before, which lets
// scopes nest. The object must stay where it is while it is published.
ScopedViewerSettings::ScopedViewerSettings(corvane_viewer_core::settings::ViewerSettings settings)
    : settings_(std::move(settings)), previous_(HANDED_IN_SETTINGS.exchange(&settings_)) {}

// Scopes must end in the reverse order of their creation. If A is outer and B inner, B's end
// restores A and A's end restores null; ended the other way round, B would put back a pointer to
// the dead A.
ScopedViewerSettings::~ScopedViewerSettings() { HANDED_IN_SETTINGS.store(previous_); }

// ---------------------------------------------------------------- session build

std::uint8_t viewer_capability_bits(bool clipboard_auto_sync, bool local_files) noexcept {
  // The bits combine independently: clipboard sync alone gives 0x01, local files alone 0x0A, both
  // together 0x0B, and neither 0x00.
  std::uint8_t bits = clipboard_auto_sync ? 0x01 : 0x00;
  if (local_files) bits |= 0x02 | 0x08;
  return bits;
}

// The absence of a direct URL is what selects the relay. The label goes to the status and the
// transport class to the consumer loop, and both are derived here from the same URL so that they
// cannot disagree.
SessionPath session_path_of(const std::optional<std::string>& first_url) {
  if (!first_url) {
    return {"relay", corvane_viewer_core::transport_class::for_session(true, std::nullopt)};
  }
  return {std::string(CandidateKind::of_direct_url(*first_url).token()),
          corvane_viewer_core::transport_class::for_direct_url(*first_url)};
}

// The stored setting comes first, then the relay URL of the host's active, unblocked record, each
// trimmed and skipped when blank. With neither, resolve_relay_url is asked with no preference. Its
// answer is the primary from which the candidate list is loaded.
std::vector<std::string> session_relay_candidates(std::string_view host_device_id) {
  std::optional<std::string> chosen;
  if (auto stored = storage::load_relay_url(); !blank(stored)) {
    chosen = std::string(trim_unicode_whitespace(*stored));
  } else if (auto record = active_record(host_device_id); record && !blank(record->relay_url)) {
    chosen = std::string(trim_unicode_whitespace(*record->relay_url));
  }
  const std::string primary = corvane_core::app_build::resolve_relay_url(chosen);
  return corvane_core::relay_candidates::load(primary);
}

namespace {

// Fits the live session's window to the host's capture extent w x h, on the
// main thread. A window not yet committed is left alone; its spawn fits it
// at the commit.
void post_window_fit(const std::shared_ptr<app::App>& a, vl::window::SharedF64 window_w,
                     vl::window::SharedF64 window_h, double w, double h) {
  // The caller passes the result of locking a weak pointer, so null here means that the app is
  // already gone and there is no window to fit.
  if (!a) return;
  const bool posted = a->run_on_main_thread([a, window_w, window_h, w, h] {
    if (!a->is_main_thread()) return;
    // The ends of a session take the live record out under this same mutex, so the window found
    // here stays in place until the closure is done with it.
    std::lock_guard lock(VIEWER_SESSION.mu);
    if (!VIEWER_SESSION.live || !VIEWER_SESSION.live->window) return;
    auto& window = *VIEWER_SESSION.live->window;
    window.fit_to_source(w, h);
    // The host has answered with its picture's size: a window held until
    // then comes on screen, fitted.
    window.reveal();
    // The size is read back after the fit because the window may not have taken exactly w x h. The
    // cells are the ones the input monitor was started with, so they must hold the real window
    // size.
    const auto size = window.size();
    window_w->store(size.width);
    window_h->store(size.height);
    logging::info(LOG_TARGET, "[CV-VIEW] fitted viewer window to host capture extent",
                  {{"cap_w", w}, {"cap_h", h}, {"window_w", size.width}, {"window_h", size.height}});
  });
  if (!posted) {
    logging::warn(LOG_TARGET, "could not dispatch viewer window re-fit to main thread",
                  {{"error", "the main thread takes no more work"}});
  }
}

}  // namespace

std::shared_ptr<vp::ViewerPlatform> default_viewer_platform() {
  // Created at the first use and shared by later sessions of the process.
  static const auto platform = vl::platform_factory::make_viewer_platform();
  return platform;
}

// Builds what a session needs without starting its loop or window: checks the pairing, sets up the
// connection driver, opens a direct or relay transport, queues the opening of the connection, and
// prepares decoding and the shared cells. A failure that prevents a connection returns a text;
// missing video decoding does not. The caller hands the result to spawn_live_session, which starts
// the consumer and commits the session.
std::expected<AssembledSession, std::string> build_viewer_session(const std::shared_ptr<app::App>& app,
                                                                  vp::ViewerPlatform& platform,
                                                                  std::string_view host_device_id,
                                                                  std::optional<std::string> first_url) {
  // The state directory must be set before the roster, the keypair and the device id are read
  // below, since those come from storage.
  if (app) {
    if (auto dir = app->app_data_dir()) storage::set_state_dir(*dir);
  }
  const auto start = stage_clock().now();
  const auto record = active_record(host_device_id);
  if (!record) {
    return std::unexpected("no active pairing for host " + std::string(host_device_id) +
                           " \u2014 pair the host first");
  }
  auto key = corvane_core::base64::decode(record->public_key);
  if (!key) return std::unexpected("pinned host key is not valid base64: " + key.error());
  // The decoded key is pinned in the driver and again in the loop's dependencies, so a wrong
  // length is refused here, before a transport is opened.
  if (key->size() != 32) {
    return std::unexpected("pinned host key is " + std::to_string(key->size()) +
                           " bytes, expected 32 (Noise static public key)");
  }
  build_stage("pin_resolved", start);
  auto keys = corvane_core::crypto::load_or_generate_client_keypair();
  if (!keys) return std::unexpected("client keypair: " + keys.error().to_string());
  auto device_id = storage::get_or_create_client_device_id();
  if (!device_id) return std::unexpected("client device id: " + device_id.error().to_string());

  corvane_viewer_core::driver::DriverConfig config;
  config.client_device_id = *device_id;
  config.client_label = std::string(CLIENT_SOFTWARE);
  config.target_host_id = std::string(host_device_id);
  config.pinned_host_key = *key;
  config.local_static_key.assign(keys->private_key.begin(), keys->private_key.end());
  config.codecs = {"h265", "h264"};
  config.link = "unknown";
  config.caps_byte = viewer_capability_bits(VIEWER_CLIPBOARD_AUTO_SYNC.load(), viewer_files::local_available());
  auto drv = std::make_unique<corvane_viewer_core::driver::ConnectionDriver>(std::move(config),
                                                                             corvane_core::noise::EphemeralKeySource{});

  auto [plane_tx, plane_rx] = corvane_core::channel::bounded<vt::ViewerInbound>(vt::SESSION_PLANE_CAPACITY);
  AssembledSession out;
  auto executor = runtime::shared().executor();
  std::unique_ptr<vr::RealViewerTransport> transport;
  // One optional URL drives the whole choice: the label, the transport class, the client type, and
  // which of the two outbound queues the transport wrapper gets. The other queue stays nullopt.
  const SessionPath path = session_path_of(first_url);
  out.transport_label = path.label;
  out.deps.transport_class = path.transport_class;
  if (first_url) {
    auto client = std::make_unique<vt::lan::LanClient>(vt::lan::LanClient::connect(executor, *first_url, plane_tx));
    transport = std::make_unique<vr::RealViewerTransport>(client->outbound_queue(), std::nullopt);
    out.transport_client.value = std::move(client);
    out.source = vr::Source::Lan;
  } else {
    auto client = std::make_unique<vt::relay::RelayClient>(
        vt::relay::RelayClient::connect_candidates(executor, session_relay_candidates(host_device_id), plane_tx));
    transport = std::make_unique<vr::RealViewerTransport>(std::nullopt, client->outbound_queue());
    out.transport_client.value = std::move(client);
    out.source = vr::Source::Relay;
    out.relay = true;
  }
  plane_tx = vt::PlaneSender();  // only the transport task feeds the plane
  // Priming needs both the driver and the transport, so it has to happen before they are moved
  // into the dependencies. On failure the half-built session, with its transport client, is
  // destroyed by the return.
  if (auto primed = vr::prime_connection(*drv, *transport, out.source); !primed) {
    return std::unexpected("prime connection: " + primed.error());
  }

  std::shared_ptr<VideoDisplaySink> sink = platform.video_display(viewer_settings().media_trace);
  auto [au_tx, au_rx] = corvane_viewer_core::pump::au_channel();
  auto [decoded_tx, decoded_rx] = corvane_viewer_core::traits::decoded_channel();
  auto pump_backlog = std::make_shared<std::atomic<bool>>(false);
  // Video is optional at three points: no sink, no decoder, or a pump that does not start. In each
  // case decode_pump stays empty and the build still succeeds, so users of the session must allow
  // for a missing pump.
  if (sink) {
    if (auto decoder = platform.video_decoder(std::move(decoded_tx))) {
      auto pump = corvane_viewer_core::pump::VideoDecodePump::start(std::move(decoder), std::move(au_rx),
                                                                    std::move(decoded_rx), sink, pump_backlog,
                                                                    viewer_settings().cushion);
      if (pump) out.decode_pump.emplace(std::move(*pump));
    }
  }
  out.deps.audio_output = platform.audio_output();
  out.deps.input_mailbox = std::make_shared<corvane_viewer_core::mailbox::InputMailbox>();
  // Start values only. The window cells get the real size once the window is shown, and again
  // after a fit to the host's extent.
  out.window_width = std::make_shared<vl::window::F64Cell>(1280.0);
  out.window_height = std::make_shared<vl::window::F64Cell>(720.0);
  out.deps.capture_width = std::make_shared<vl::window::F64Cell>(1920.0);
  out.deps.capture_height = std::make_shared<vl::window::F64Cell>(1080.0);
  out.window_number = std::make_shared<std::atomic<std::int64_t>>(0);
  // A new build starts without control, whatever the last session ended with. The flag is one
  // shared object for the process, so the session, the hotkey hooks and the window's toggle see
  // the same value.
  VIEWER_VIEW_ONLY->store(true);
  out.view_only = VIEWER_VIEW_ONLY;
  const bool auto_sync = storage::read_clipboard_sync("viewer-clipboard-auto-sync");
  VIEWER_CLIPBOARD_AUTO_SYNC.store(auto_sync);
  viewer_status()->clipboard_auto_sync = auto_sync;
  out.deps.direct_url = first_url;
  out.deps.clipboard = platform.clipboard();
  // The window's re-fit to the host's capture size, on the main thread.
  std::weak_ptr<app::App> weak_app = app;
  auto window_w = out.window_width;
  auto window_h = out.window_height;
  out.source_size_reported = std::make_shared<std::atomic<bool>>(false);
  out.deps.source_size = [weak_app, window_w, window_h, reported = out.source_size_reported](double w, double h) {
    // The flag is set before the fit is posted. A report that arrives before the commit finds no
    // live window, but spawn_live_session reads the flag after committing and fits then; a report
    // after that check finds the window live.
    reported->store(true);
    post_window_fit(weak_app.lock(), window_w, window_h, w, h);
  };
  out.deps.driver = std::move(drv);
  out.deps.transport = std::move(transport);
  out.deps.inbound = std::move(plane_rx);
  out.deps.decode_input = std::move(au_tx);
  out.deps.display_sink = sink;
  out.deps.session_id = std::make_shared<vr::SessionIdCell>();
  out.deps.pump_backlog = pump_backlog;
  out.deps.pinned_host_key = *key;
  out.deps.establish_timeout = viewer_settings().establish_timeout;
  out.deps.media_trace = viewer_settings().media_trace;
  out.deps.reassembler_seed = reassembler_seed();
  // The dependencies already hold a reference to the sink. This second one lets spawn_live_session
  // attach the window and start the watchers after the dependencies have moved into the loop.
  out.display_sink = std::move(sink);
  build_stage("media_stack_ready", start);
  return out;
}

// ---------------------------------------------------------------- the live session

namespace {

// Travels from the main thread, which builds it, to the coroutine waiting for it. Either pointer
// may be null, and release goes through close_on_main.
struct WindowPair {
  std::unique_ptr<vl::window::ViewerWindow> window;
  std::unique_ptr<vl::input::GdkInputSource> input;
};

std::mutex report_button_mu;
std::function<void(app::App&)> report_button;

// Returns a copy, so the action is run without the mutex held and may itself call
// set_report_button_action.
std::function<void(app::App&)> report_button_action() {
  std::lock_guard lock(report_button_mu);
  return report_button;
}

// The hooks for the monitor of a window that was set up on the main thread. They reach the window
// through VIEWER_SESSION rather than by pointer, so a hotkey pressed before the commit or after
// the teardown finds no window and does nothing to it.
vl::input::SessionHooks session_hooks(const std::shared_ptr<std::atomic<bool>>& view_only) {
  vl::input::SessionHooks hooks;
  hooks.view_only = view_only;
  hooks.apply_viewer_control = [](bool enabled) {
    apply_viewer_control(enabled);
    logging::info(LOG_TARGET, "viewer hotkey toggled control", {{"control", enabled}});
  };
  hooks.refresh_control_toggle = [] {
    std::lock_guard lock(VIEWER_SESSION.mu);
    if (VIEWER_SESSION.live && VIEWER_SESSION.live->window) VIEWER_SESSION.live->window->refresh_control_toggle();
  };
  return hooks;
}

// Releases a window and its input source on the main thread (or, when that
// takes no more work, here).
void close_on_main(const std::shared_ptr<app::App>& app, WindowPair pair) {
  // The pair is move-only, while the closure is passed on as a copy, so the pair sits in a shared
  // box. If the dispatch is refused, the box kept here is the last holder and releases the pair
  // when this function returns.
  auto box = std::make_shared<WindowPair>(std::move(pair));
  auto close = [app, box] {
    if (!app->is_main_thread()) {
      logging::error(LOG_TARGET, "teardown run_on_main_thread closure not on main \u2014 skipping AppKit teardown");
      return;
    }
    // Input goes first, so the monitor is stopped before the window it was started for is closed.
    // Each part is checked because a pair may hold just one of them.
    if (box->input) {
      vl::input::stop_monitor(*box->input);
      box->input.reset();
    }
    if (box->window) {
      box->window->close();
      box->window.reset();
    }
  };
  // A null app ends the test before the dispatch, so the closure never runs with a null app.
  if (!app || !app->run_on_main_thread(close)) {
    logging::warn(LOG_TARGET, "failed to dispatch viewer teardown to main thread \u2014 AppKit objects may leak",
                  {{"error", "the main thread takes no more work"}});
  }
}

using Watcher = runtime::TaskHandle<runtime::Unit>;
Watcher spawn_fps_snapshot(std::shared_ptr<VideoDisplaySink> sink);
Watcher spawn_first_frame_stamp(Instant t0, std::shared_ptr<VideoDisplaySink> sink);

}  // namespace

// Takes effect for windows set up afterwards, since the setup reads the action once. An empty
// function means that new windows get no report button.
void set_report_button_action(std::function<void(app::App&)> action) {
  std::lock_guard lock(report_button_mu);
  report_button = std::move(action);
}

// Starts the consumer loop, has the window built on the main thread, waits for it within a limit,
// and then commits the whole session if the attempt is still the current one. Returns the consumer
// after a commit. Returns null when a disconnect or a newer attempt came first; the fresh session
// has then been torn down and the caller must not supervise it.
net::awaitable<std::shared_ptr<ConsumerTask>> spawn_live_session(std::shared_ptr<app::App> app,
                                                                 AssembledSession session, std::uint64_t generation) {
  viewer_status()->transport = session.transport_label;
  const auto spawn_start = stage_clock().now();
  // What the window shares with the loop, kept before the loop takes its
  // dependencies.
  auto mailbox = session.deps.input_mailbox;
  auto capture_w = session.deps.capture_width;
  auto capture_h = session.deps.capture_height;
  auto& rt = runtime::shared();
  // The loop starts before the window exists, so connecting does not wait for the window. It may
  // therefore report the host's picture size too early, which is made good after the commit.
  auto consumer = std::make_shared<ConsumerTask>(runtime::spawn(
      rt.executor(), LOG_TARGET, "viewer consumer", vr::run_consumer(std::move(session.deps), session.source)));
  {
    std::lock_guard lock(VIEWER_APP.mu);
    VIEWER_APP.value = app;
  }

  // (No structured binding here: g++ 12 mishandles them in coroutines.)
  auto pair_channel = corvane_core::channel::bounded<WindowPair>(1);
  auto setup = [app, tx = std::move(pair_channel.first), sink = session.display_sink, view_only = session.view_only,
                window_w = session.window_width, window_h = session.window_height,
                number = session.window_number, mailbox, capture_w, capture_h,
                held = session.window_waits_for_host]() mutable {
    if (!app->is_main_thread()) {
      logging::error(LOG_TARGET, "run_on_main_thread closure not on main \u2014 cannot show viewer window");
      return;
    }
    WindowPair pair;
    pair.window = std::make_unique<vl::window::ViewerWindow>(std::string(VIEWER_WINDOW_TITLE), 1280.0, 720.0);
    // A held window stays off screen until post_window_fit reveals it, so the user does not see
    // the 1280 x 720 start size jump to the host's shape.
    if (held) pair.window->hold_until_revealed();
    pair.window->show_and_attach(vl::content_layer::layer_of(sink));
    // The real size and the window number are stored before start_monitor is called, because the
    // monitor is given these cells and would otherwise begin with the start values.
    const auto size = pair.window->size();
    window_w->store(size.width);
    window_h->store(size.height);
    number->store(pair.window->window_number());
    pair.input = std::make_unique<vl::input::GdkInputSource>(std::pair{0.0, 0.0}, true, session_hooks(view_only));
    vl::input::start_monitor(*pair.input, mailbox, view_only, window_w, window_h, capture_w, capture_h, number);
    // The window's handlers hold the app weakly. A strong reference would make the app live as
    // long as the window that the app's session owns.
    std::weak_ptr<app::App> weak_app = app;
    pair.window->install_close_handler([weak_app] {
      if (auto a = weak_app.lock()) disconnect_viewer(a);
    });
    pair.window->add_control_toggle(view_only, [] {
      // The flag says "view only" while the call takes "control enabled", so passing the present
      // value flips the state: true, meaning only viewing, asks for control, and false gives it
      // up.
      const bool v = VIEWER_VIEW_ONLY->load();
      apply_viewer_control(v);
      logging::info(LOG_TARGET, "viewer in-window glyph toggled control", {{"control", v}});
    });
    std::weak_ptr<app::App> button_app = app;
    // Without an action set, the button is left out. The window keeps its own copy, so replacing
    // the action later does not change windows already open.
    if (auto report = report_button_action()) {
      pair.window->add_report_button([button_app, report = std::move(report)] {
        if (auto a = button_app.lock()) report(*a);
      });
    }
    pair.window->add_transfer_button([button_app] {
      if (auto a = button_app.lock()) transfer_window::on_transfer_button(*a);
    });
    LAST_TRANSFER_VISIBLE.store(false);
    vl::display_picker::set_display_picker_remove(
        [] { return removable_virtual_slot(); }, [](std::uint32_t slot) { request_remove_virtual_display(slot); });
    pair.window->add_display_picker(vl::display_picker::Closures{
        .list =
            [] {
              // Until the host's displays are known the picker gets an empty list with selection
              // 0, so it must not index the list by the selection without checking its length.
              auto shown = viewer_displays();
              if (!shown) return std::pair{std::vector<std::string>{}, std::size_t{0}};
              return std::pair{shown->labels, static_cast<std::size_t>(shown->selected)};
            },
        .pick = [](std::size_t index) { request_display_pick(static_cast<std::uint32_t>(index)); },
        .offers = [] { return host_offers_virtual_display(); },
        .add = [](std::uint32_t w, std::uint32_t h, std::uint32_t hz) { request_add_virtual_display(w, h, hz); },
    });
    // From here on, user resizes update the same two cells, which keeps the size the input monitor
    // reads in step with the window.
    pair.window->install_resize_handler(window_w, window_h);
    // When the waiting spawn is gone the pair comes back and is released
    // here, on the main thread.
    (void)tx.try_send(std::move(pair));
  };
  if (!app || !app->run_on_main_thread(std::move(setup))) {
    logging::warn(LOG_TARGET, "failed to dispatch viewer window setup to main thread",
                  {{"error", "the main thread takes no more work"}});
  }
  // The wait runs on the blocking pool, bounded; a pair that comes later is
  // released on the main thread.
  // (A named function object: g++ 12 destroys a temporary of a co_await
  // expression twice.)
  auto wait_for_pair = [rx = std::move(pair_channel.second), app]() mutable -> std::optional<WindowPair> {
        auto got = rx.recv_timeout(WINDOW_SETUP_WAIT);
        if (got) return std::move(*got);
        // Closing comes before the last look. After it no send can succeed, so a late pair either
        // is already in the channel and is found by try_recv, or stays with the setup closure on
        // the main thread. Looking first would leave a gap in which a pair could arrive unseen and
        // be dropped on this pool thread.
        rx.close();
        if (auto late = rx.try_recv()) close_on_main(app, std::move(*late));
        return std::nullopt;
      };
  // recv_timeout blocks its thread, and on the shared executor that would hold up the consumer
  // loop started above.
  auto waited = co_await runtime::spawn_blocking(rt.blocking_executor(), std::move(wait_for_pair));
  WindowPair pair = waited ? std::move(*waited) : WindowPair{};
  // When no pair came in time, the session still goes on with a window that is not shown here and
  // an input source without hooks or a started monitor. The record below is thus built with both
  // pointers set.
  if (!pair.window) {
    pair.window = std::make_unique<vl::window::ViewerWindow>(std::string(VIEWER_WINDOW_TITLE), 1280.0, 720.0);
  }
  if (!pair.input) pair.input = std::make_unique<vl::input::GdkInputSource>(std::pair{0.0, 0.0}, true, std::nullopt);
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] spawn stage",
                {{"stage", "window_on_screen"}, {"elapsed_ms", whole_ms(stage_clock().now() - spawn_start)}});

  // From here the record owns the window, the input source, the pump and the transport client.
  // Whoever takes the record out of VIEWER_SESSION is the one who must tear it down.
  ViewerSession record(std::move(pair.window));
  record.parts = std::make_shared<LiveParts>();
  record.parts->input = std::move(pair.input);
  record.parts->consumer = consumer;
  record.parts->display_sink = session.display_sink;
  record.parts->view_only = session.view_only;
  record.parts->window_width = session.window_width;
  record.parts->window_height = session.window_height;
  record.parts->decode_pump = std::move(session.decode_pump);
  record.parts->transport_client = std::move(session.transport_client);
  // Nothing comes back after a commit. If the generation has moved on or the started latch is
  // clear, the record is handed back, so a disconnect made while the window was being built is not
  // undone by a late commit.
  auto handed_back = corvane_viewer_core::session_commit::commit_session_if_current(
      VIEWER_SESSION, VIEWER_GENERATION, generation, VIEWER_STARTED, std::move(record));
  if (!handed_back) {
    // The loop may have learnt the host's capture extent while the window
    // was built; its re-fit then found no live session.
    if (session.source_size_reported && session.source_size_reported->load()) {
      post_window_fit(app, session.window_width, session.window_height, capture_w->load(), capture_h->load());
    }
    // The watchers end by themselves once the session's other holders of
    // the sink are gone; the live session keeps their handles.
    auto sink = session.display_sink;
    std::vector<Watcher> watchers;
    if (sink) watchers.push_back(spawn_fps_snapshot(sink));
    std::optional<Instant> t0;
    {
      // The start time is copied out under its own lock, so that this lock is not held while the
      // watchers are spawned or the session lock is taken.
      std::lock_guard lock(VIEWER_CONNECT_T0.mu);
      t0 = VIEWER_CONNECT_T0.value;
    }
    // The stamp belongs to a connect and not to each transport, so a later session of the same
    // connect does not start this watcher once the first frame has been logged.
    if (sink && !VIEWER_FIRST_FRAME_STAMPED.load() && t0) watchers.push_back(spawn_first_frame_stamp(*t0, sink));
    // The watchers judge by the sink's use count, so the local reference is given up as soon as
    // they have theirs.
    sink.reset();
    std::lock_guard lock(VIEWER_SESSION.mu);
    // The session lock was free since the commit, so the live session may have been taken or
    // replaced by now. Comparing the consumer pointer makes sure the handles go to this session
    // and not to a successor.
    if (VIEWER_SESSION.live && VIEWER_SESSION.live->parts && VIEWER_SESSION.live->parts->consumer == consumer) {
      for (auto& w : watchers) VIEWER_SESSION.live->parts->watchers.push_back(std::move(w));
    }
    co_return consumer;
  }
  logging::info(LOG_TARGET,
                "viewer superseded during spawn \u2014 tearing down freshly-built session (no resurrect, holder "
                "untouched)");
  // Only the handed-back record is torn down. Status, history and the file session are left alone,
  // since they may already belong to a newer attempt.
  teardown_taken_viewer_session(app, std::move(handed_back));
  co_return nullptr;
}

namespace {

// Ends once the task holds the sink's last reference, or `tick` says so.
template <class Tick>
Watcher spawn_sink_watch(std::string name, std::chrono::milliseconds period,
                      std::shared_ptr<VideoDisplaySink> sink, Tick tick) {
  // The sink, the period and the step are parameters of the coroutine and not captures of the
  // lambda. The lambda object is a temporary that dies with this statement, whereas parameters are
  // moved into the coroutine frame and live as long as the task.
  return runtime::spawn(runtime::shared().executor(), LOG_TARGET, std::move(name),
                             [](std::shared_ptr<VideoDisplaySink> watched,
                                std::chrono::milliseconds every, Tick step) -> net::awaitable<void> {
                               net::steady_timer timer(co_await net::this_coro::executor);
                               for (;;) {
                                 // Checked before each step, the first of which runs at once
                                 // without a wait. Two watchers on one sink count each other; the
                                 // first-frame one ends by itself after about a minute at most,
                                 // and then the fps one can see a count of 1.
                                 if (watched.use_count() <= 1) co_return;
                                 if (step(*watched)) co_return;
                                 timer.expires_after(every);
                                 co_await timer.async_wait(net::use_awaitable);
                               }
                             }(std::move(sink), period, std::move(tick)));
}

// Reads the frame counter once a second, so the difference between two readings is the frame rate.
// The same tick also moves the status from Connecting to Streaming once a decodable frame has
// arrived.
Watcher spawn_fps_snapshot(std::shared_ptr<VideoDisplaySink> sink) {
  auto previous = std::make_shared<std::uint64_t>(0);
  return spawn_sink_watch("viewer fps", std::chrono::seconds(1), std::move(sink),
                   [previous](VideoDisplaySink& s) {
                     const std::uint64_t count = s.frame_count_snapshot();
                     // Readings of 120 and then 178 give 58. If the counter has gone back, say
                     // from 178 to 5, the result is 0 instead of a wrapped unsigned difference,
                     // and 5 becomes the new base.
                     const std::uint64_t delta = count >= *previous ? count - *previous : 0;
                     *previous = count;
                     auto status = viewer_status();
                     if (status->connection_state == ViewerConnectionState::Connecting &&
                         s.has_received_decodable_frame()) {
                       promote_to_streaming(*status, corvane_core::clock::unix_now_secs());
                       mark_streaming_started();
                     }
                     // Tested after the promotion, so the tick that turns the status to Streaming
                     // also writes the first rate. In other states the rate is left as it is.
                     if (status->connection_state == ViewerConnectionState::Streaming) {
                       status->recv_fps = static_cast<std::uint32_t>(delta);
                     }
                     // The step never ends the watch; that is left to the sink's use count.
                     return false;
                   });
}

// Polls every 10 ms, so the logged time can lag the real first frame by about that much. Time runs
// from the start of the connect and not from the start of this watch.
Watcher spawn_first_frame_stamp(Instant t0, std::shared_ptr<VideoDisplaySink> sink) {
  return spawn_sink_watch("viewer first frame", std::chrono::milliseconds(10), std::move(sink),
                   [t0](VideoDisplaySink& s) {
                     if (s.has_received_decodable_frame()) {
                       bool expected = false;
                       // Of several watchers only the one that turns the flag from false to true
                       // logs, which keeps it to one line per connect. The others end quietly.
                       if (VIEWER_FIRST_FRAME_STAMPED.compare_exchange_strong(expected, true)) {
                         logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] connect stage",
                                       {{"stage", "first_frame"}, {"elapsed_ms", whole_ms(stage_clock().now() - t0)}});
                       }
                       return true;
                     }
                     // The cast drops the fraction, so 59.9 seconds count as 59 and the watch goes
                     // on; it gives up from 60 seconds.
                     if (std::chrono::duration_cast<std::chrono::seconds>(stage_clock().now() - t0).count() > 59) {
                       logging::warn(VIEWER_LOG_TARGET, "[CV-VIEW] gave up waiting for a first decoded frame",
                                     {{"watched_ms", whole_ms(stage_clock().now() - t0)}});
                       return true;
                     }
                     return false;
                   });
}

}  // namespace

// ---------------------------------------------------------------- the connect commands

namespace {

// Status writes of a failed attempt, only while it still owns the slot:
// VIEWER_STARTED set and its generation current, checked under the status
// lock. Answers whether it still owned it (and then frees the slot).
bool fail_if_current(std::uint64_t gen, const std::function<void(ViewerStatus&)>& write) {
  auto status = viewer_status();
  if (!VIEWER_STARTED.load() || VIEWER_GENERATION.load() != gen) return false;
  // The writer runs with the status lock held, so it must use the status handed to it and not
  // fetch it again. The slot is freed after the write, so a new attempt cannot claim it before the
  // failure is recorded.
  write(*status);
  VIEWER_STARTED.store(false);
  return true;
}

// Returned as a value and not as an error, because a cancelled attempt has nothing to show the
// user.
const std::string CANCELLED = "cancelled";

}  // namespace

// Claims the single session slot, looks for a direct address, plans the candidates, builds a
// session for the first one and leaves the rest to the supervisor. The value is "already-started",
// "cancelled" or "connecting"; the last means that the spawn was reached, not that the host has
// answered. An error means that the plan was refused or the build failed, and it is then also in
// the status.
net::awaitable<std::expected<std::string, std::string>> start_viewer_session(std::shared_ptr<app::App> app,
                                                                             std::string host_device_id,
                                                                             std::optional<std::string> endpoint) {
  mdns_browse::start();
  {
    std::lock_guard lock(VIEWER_DISPLAYS.mu);
    VIEWER_DISPLAYS.value.reset();
  }
  VIEWER_PENDING_DISPLAY_PICK.store(NO_DISPLAY_PICK);
  {
    std::lock_guard lock(VIEWER_PENDING_ADD_VDISPLAY.mu);
    VIEWER_PENDING_ADD_VDISPLAY.value.reset();
  }
  VIEWER_HOST_VIRTUAL_DISPLAY.store(false);
  set_virtual_display_removal_state(false, {});
  {
    std::lock_guard lock(VIEWER_PENDING_REMOVE_VDISPLAY.mu);
    VIEWER_PENDING_REMOVE_VDISPLAY.value.reset();
  }
  const auto t0 = begin_connect_instrument();
  // The exchange tests and claims in one step, so of two calls arriving together only one goes on.
  if (VIEWER_STARTED.exchange(true)) co_return std::string("already-started");
  // fetch_add returns the old number, so with 4 stored this attempt becomes 5. Later checks need
  // both latch and generation: a plain disconnect clears the latch but keeps the number, and a
  // newer connect sets the latch again under a new number.
  const std::uint64_t gen = VIEWER_GENERATION.fetch_add(1) + 1;
  co_await corvane_viewer_core::dial_guard::CONTROL_DIAL_SLOT.wait_until_free();
  mark_connecting_early(host_device_id);
  PathContext context = path_context_for(host_device_id, endpoint);
  auto direct = co_await resolve_direct_first_endpoint(host_device_id, endpoint);
  // The waits above let a disconnect or another connect run in between. Without this check an
  // attempt that has been given up would go on to overwrite the status.
  if (!VIEWER_STARTED.load() || VIEWER_GENERATION.load() != gen) {
    logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] connect cancelled or superseded during the direct probe");
    co_return CANCELLED;
  }
  // The extra facts are gathered only where a refusal is to be expected, with the relay ruled out
  // and no direct address found, so other connects do not pay for the wait.
  if (context.policy == PathPolicy::never_relay && blank(direct)) co_await refusal_facts_for(host_device_id, context);
  auto planned = plan_candidates_with_pin(direct ? std::optional<std::string_view>(*direct) : std::nullopt, context);
  if (!planned) {
    const auto& refusal = planned.error();
    const bool owned = fail_if_current(gen, [&](ViewerStatus& status) {
      logging::error(VIEWER_LOG_TARGET, "[CV-VIEW] " + refusal.message + " - refusing to connect");
      logging::error(LOG_TARGET, "viewer error surfaced to UI", {{"message", refusal.message}});
      status.last_error = ViewerError{ViewerErrorKind::Connect, refusal.message, refusal.hint,
                                      corvane_core::clock::unix_now_secs()};
      status.connection_state = ViewerConnectionState::Failed;
    });
    // When the slot was lost meanwhile, nothing was written to the status, and the caller hears
    // "cancelled" instead of an error that concerns an attempt already over.
    if (!owned) co_return CANCELLED;
    co_return std::unexpected(refusal.message);
  }
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] connect stage",
                {{"stage", "planned"}, {"elapsed_ms", whole_ms(stage_clock().now() - t0)}});
  {
    auto status = viewer_status();
    status->connection_state = ViewerConnectionState::Connecting;
    status->host_name = host_device_id;
    // Readings, reconnect state and the trail of the previous session are cleared here. The trail
    // matters most, because finalize_viewer_history derives the transport and the outcome from it.
    status->clear_session_readings();
    status->view_only = true;
    status->lan_url_known = planned->has_lan;
    status->reconnect.reset();
    status->trail.clear();
  }
  // Zero means that no history entry is open, so a clock that reads 0 is stored as 1 and the entry
  // is still written at the end.
  VIEWER_HISTORY_OPEN_SINCE.store(std::max<std::uint64_t>(corvane_core::clock::unix_now_secs(), 1));
  clear_viewer_transient_error();
  // A granted plan must hold at least one candidate, since the front is taken unchecked. The copy
  // keeps its kind and URL apart from the plan, which moves to the supervisor later.
  const EndpointCandidate first = planned->plan.front();
  const auto build_start = stage_clock().now();
  auto built = build_viewer_session(app, *default_viewer_platform(), host_device_id, first.url);
  if (!built) {
    const std::string text = built.error();
    const std::string hint = "Check the host is paired + online, then retry";
    // Closing the history entry belongs to the attempt that opened it; a
    // disconnect that came first has closed it already.
    {
      auto status = viewer_status();
      if (!VIEWER_STARTED.load() || VIEWER_GENERATION.load() != gen) co_return CANCELLED;
    }
    // finalize_viewer_history takes the status lock itself, so the check above has to let go of it
    // first. That leaves a moment for a disconnect, which is why fail_if_current checks the
    // ownership again.
    finalize_viewer_history(text);
    if (!fail_if_current(gen, [&](ViewerStatus& status) {
          logging::error(LOG_TARGET, "viewer error surfaced to UI", {{"message", text}});
          status.last_error =
              ViewerError{ViewerErrorKind::Connect, text, hint, corvane_core::clock::unix_now_secs()};
          status.connection_state = ViewerConnectionState::Failed;
        })) {
      co_return CANCELLED;
    }
    co_return std::unexpected(text);
  }
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] connect stage",
                {{"stage", "session_built"},
                 {"elapsed_ms", whole_ms(stage_clock().now() - t0)},
                 {"stage_ms", whole_ms(stage_clock().now() - build_start)}});
  {
    auto status = viewer_status();
    // The attempt is entered before the spawn, so a session that ends early still has a trail from
    // which the history can tell the transport.
    connection_diagnostics::append_attempt(
        status->trail,
        connection_diagnostics::ConnectionAttempt{first.kind, first.url,
                                                  connection_diagnostics::AttemptOutcome::connecting()});
  }
  const std::string transport = built->transport_label;
  // The window is kept back until the host reports its picture size.
  built->window_waits_for_host = true;
  auto consumer = co_await spawn_live_session(app, std::move(*built), gen);
  if (consumer) {
    // The plan and the consumer move into the supervisor, together with the generation by which it
    // can tell whether this attempt is still the current one. Creating the awaitable does not run
    // it; the spawn below does, on a strand so that its handlers do not overlap.
    auto supervising = run_supervisor(app, host_device_id, std::move(planned->plan), std::move(consumer), gen);
    corvane_core::task::spawn(net::make_strand(runtime::shared().executor()), LOG_TARGET, "viewer supervisor",
                              std::move(supervising));
    logging::info(LOG_TARGET, "viewer session started (LIVE)",
                  {{"host_device_id", host_device_id}, {"transport", transport}});
  } else {
    logging::info(LOG_TARGET, "viewer disconnected during initial spawn \u2014 not starting supervisor");
  }
  co_return std::string("connecting");
}

// Arms the relay permission for a single connect and withdraws it on both ways out, a result and
// an exception. The planning takes place inside the awaited call, so the permission has to be
// armed before it and must not be withdrawn until it returns.
net::awaitable<std::expected<std::string, std::string>> start_viewer_session_relay_once(
    std::shared_ptr<app::App> app, std::string host_device_id) {
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] relay once requested for this connect (setting unchanged)");
  arm_relay_once(host_device_id);
  // The empty error is only a start value: either the awaited result replaces it, or an exception
  // leaves before it could be returned.
  std::expected<std::string, std::string> result = std::unexpected(std::string());
  try {
    result = co_await start_viewer_session(std::move(app), std::move(host_device_id), std::nullopt);
  } catch (...) {
    disarm_relay_once();
    throw;
  }
  disarm_relay_once();
  co_return result;
}

// ---------------------------------------------------------------- ends of a session

namespace {

// The caller must hold the status lock. Connection state, host name, last error and trail are not
// touched, so each kind of end sets those itself.
void reset_status_fields(ViewerStatus& status) {
  status.clear_session_readings();
  status.lan_url_known = false;
  status.tailnet_url_known = false;
}

void end_file_session(const std::shared_ptr<app::App>& app) {
  viewer_files::session_ended();
  if (app) transfer_window::close_transfer_window(*app);
}

}  // namespace

// Works on a record that is already out of VIEWER_SESSION, so no lock is needed. The consumer is
// stopped first, then its transport is closed, then the window and input go to the main thread. An
// empty optional is a no-op, which lets callers pass on whatever they took.
void teardown_taken_viewer_session(const std::shared_ptr<app::App>& app, std::optional<ViewerSession> session) {
  if (!session) return;
  auto parts = std::move(session->parts);
  if (parts && parts->consumer) parts->consumer->abort();
  if (parts && parts->transport_client) {
    (void)vr::ViewerTransportClient::close_detached(std::move(*parts->transport_client));
    parts->transport_client.reset();
  }
  close_on_main(app, WindowPair{std::move(session->window), parts ? std::move(parts->input) : nullptr});
  logging::info(LOG_TARGET, "viewer session torn down");
  // The pump, the sink and the cells go with `parts` here.
}

// Ends the live session without touching the started latch, the status or the history, so the
// caller decides whether the attempt as a whole is over. A disconnect does all of that as well.
void teardown_viewer_session(const std::shared_ptr<app::App>& app) {
  {
    std::lock_guard lock(STREAMING_SINCE.mu);
    STREAMING_SINCE.value.reset();
  }
  std::optional<ViewerSession> taken;
  {
    std::lock_guard lock(VIEWER_SESSION.mu);
    taken = std::move(VIEWER_SESSION.live);
    // A moved-from optional still counts as holding a value, so without the reset the slot would
    // look occupied by an empty session.
    VIEWER_SESSION.live.reset();
  }
  const bool had = taken.has_value();
  // Done after the session lock is released, because closures on the main thread take the same
  // lock to reach the window.
  teardown_taken_viewer_session(app, std::move(taken));
  if (had) end_file_session(app);
}

// The user's way out, also reached from the window's close handler. It works with no live session
// too, for instance during the direct probe: clearing the latch is then what makes the waiting
// attempt give up at its next check.
void disconnect_viewer(const std::shared_ptr<app::App>& app) {
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] disconnect_viewer invoked");
  std::optional<ViewerSession> taken;
  {
    std::lock_guard lock(VIEWER_SESSION.mu);
    // Cleared under the same lock as the session is taken. A spawn that commits later finds the
    // latch clear and gets its record back, so no session is left live after the disconnect.
    VIEWER_STARTED.exchange(false);
    taken = std::move(VIEWER_SESSION.live);
    VIEWER_SESSION.live.reset();
  }
  const bool had = taken.has_value();
  teardown_taken_viewer_session(app, std::move(taken));
  if (had) end_file_session(app);
  // Must come before the status is reset, since the history record reads the host name, the
  // connection state and the trail from it. A second disconnect finds no open entry and writes
  // nothing.
  finalize_viewer_history("disconnected by user");
  {
    auto status = viewer_status();
    status->connection_state = ViewerConnectionState::Idle;
    status->host_name.reset();
    reset_status_fields(*status);
  }
  set_virtual_display_removal_state(false, {});
  logging::info(LOG_TARGET, "viewer disconnected \u2014 latch reset");
}

// Ends an attempt with an error that stays visible. The history is closed first, while the status
// can still say Streaming; setting Failed earlier could turn a session that had streamed into a
// failed one in the record.
void surface_terminal_failure(const std::shared_ptr<app::App>& app, std::string message, std::string hint) {
  finalize_viewer_history(message);
  set_viewer_error(ViewerErrorKind::Runtime, message, hint);
  {
    auto status = viewer_status();
    status->connection_state = ViewerConnectionState::Failed;
    reset_status_fields(*status);
  }
  set_virtual_display_removal_state(false, {});
  // The latch is freed after the status is written, so a new connect cannot begin and then have
  // its own state overwritten with Failed.
  VIEWER_STARTED.exchange(false);
  teardown_viewer_session(app);
}

// Resets only history and status; a live session and the started latch are the caller's business.
// The history is closed before the guard is taken because that call locks the status itself.
// Unlike a disconnect, this also drops the reconnect state.
void reset_viewer_status_idle() {
  finalize_viewer_history("cancelled by user");
  auto status = viewer_status();
  status->connection_state = ViewerConnectionState::Idle;
  status->host_name.reset();
  reset_status_fields(*status);
  status->reconnect.reset();
}

void finalize_viewer_history(std::string_view end_reason) {
  // The exchange hands the start time to exactly one caller. When several ends of a session meet,
  // the first writes the record with its reason and the others see 0 and return.
  const std::uint64_t since = VIEWER_HISTORY_OPEN_SINCE.exchange(0);
  if (since == 0) return;
  storage::SessionHistoryRecord record;
  {
    auto status = viewer_status();
    const std::string host = status->host_name.value_or("");
    std::string name = host;
    // The first roster record of the host decides the name: its nickname, else its name, else the
    // id. With nickname "  " and name "Desk" the result is "Desk". Status and blocking are
    // ignored, so a host unpaired meanwhile can still be named.
    for (const auto& r : storage::load_paired_hosts()) {
      if (r.user_id != host) continue;
      if (!blank(r.nickname)) {
        name = *r.nickname;
      } else if (!trim_unicode_whitespace(r.name).empty()) {
        name = r.name;
      }
      break;
    }
    using connection_diagnostics::AttemptOutcome;
    // A session counts as established if it is streaming now or if an attempt in the trail was.
    // The second test keeps a session that streamed and then dropped into reconnecting from being
    // recorded as failed.
    bool established = status->connection_state == ViewerConnectionState::Streaming;
    // Both pointers lead into the trail, so they are valid only while the status lock of this
    // block is held.
    const connection_diagnostics::ConnectionAttempt* newest_established = nullptr;
    const connection_diagnostics::ConnectionAttempt* newest_failed = nullptr;
    for (const auto& a : status->trail) {
      if (a.outcome.kind == AttemptOutcome::Kind::Established) {
        established = true;
        newest_established = &a;
      }
      if (a.outcome.kind == AttemptOutcome::Kind::Failed) newest_failed = &a;
    }
    std::string transport;
    // The newest established attempt names the transport. For a trail of a failed direct attempt
    // and an established relay one, that is the relay's. With none established the last attempt
    // tried counts, and with an empty trail the choice rests on whether a LAN address was known.
    if (newest_established) {
      transport = std::string(newest_established->kind.token());
    } else if (!status->trail.empty()) {
      transport = std::string(status->trail.back().kind.token());
    } else {
      transport = status->lan_url_known ? "lan" : "relay";
    }
    const auto now = corvane_core::clock::unix_now_secs();
    record.id = "viewer-" + std::to_string(since) + "-" + host;
    record.client_device_id = host;
    record.client_name = name;
    record.start_unix = static_cast<std::int64_t>(since);
    // If the system clock was set back during the session, the end is raised to the start: with
    // since 1000 and now 990 the record ends at 1000, so the duration is never negative.
    record.end_unix = static_cast<std::int64_t>(std::max<std::uint64_t>(now, since));
    record.transport = transport;
    record.e2e_enabled = true;
    record.role = "viewer";
    // For a session that was never established, the newest failure says more than the caller's
    // reason. If the user cancels after a failed attempt, the record carries that attempt's detail
    // and not "cancelled by user".
    record.end_reason = (!established && newest_failed) ? newest_failed->outcome.detail : std::string(end_reason);
    record.outcome = established ? "streamed" : "failed";
  }
  // Written after the status lock is released, so storage work does not hold up readers of the
  // status. A failed write is only logged, and the entry is not tried again because its start time
  // is already cleared.
  if (auto appended = storage::append_session_record(std::move(record)); !appended) {
    logging::warn(LOG_TARGET, "failed to record viewer session history", {{"error", appended.error().to_string()}});
  }
}

// An absent cause means that the inbound plane ended without the transport saying why, and the
// text keeps that apart from a reported close.
std::string describe_transport_close(const std::optional<vt::CloseCause>& cause) {
  if (!cause) return "connection closed (inbound plane ended; no transport cause reported)";
  return "connection closed \u2014 " + cause->display();
}

// Replaces the outcome of the newest attempt, whatever it was, and keeps its kind and URL.
// finalize_viewer_history can later use this detail as the end reason. With an empty trail nothing
// is recorded.
void resolve_last_trail_failure(std::string_view detail) {
  auto status = viewer_status();
  if (status->trail.empty()) return;
  status->trail.back().outcome = connection_diagnostics::AttemptOutcome::failed(std::string(detail));
}

}  // namespace corvane_desktop::viewer_commands
