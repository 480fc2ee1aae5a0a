/*
 * Shows the app in the system tray and carries out its menu commands. init writes the first icon,
 * creates the item and starts a repeating refresh; each refresh collects a snapshot of hosting,
 * viewer and update state and touches the item only when it differs from the last one. Menu clicks
 * arrive by id and read the live state again before acting. The handles in TRAY belong to the main
 * thread, while the shown flag and the update source can be used from other threads. shutdown
 * takes everything down in reverse order.
 */
#include "corvane_desktop/tray.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/lifecycle.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/shell.h"
#include "corvane_desktop/startup.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_platform_linux/window_hints.h"

namespace corvane_desktop::tray {

namespace fs = std::filesystem;
namespace logging = corvane_core::logging;
namespace platform_tray = corvane_platform_linux::tray;
namespace main_loop = corvane_platform_linux::main_loop;
namespace hr = corvane_host_runtime::host_runtime;
namespace vc = viewer_commands;

// Tells whether the menu should offer the update in this phase. Once it is installing, or after it
// failed, there is nothing to offer. Each phase is listed without a default, so a compiler can
// point out a new one.
bool offers_update(UpdatePhase phase) noexcept {
  switch (phase) {
    case UpdatePhase::Available:
    case UpdatePhase::Downloading:
    case UpdatePhase::DeferredSession:
    case UpdatePhase::Countdown:
    case UpdatePhase::Postponed: return true;
    case UpdatePhase::Idle:
    case UpdatePhase::Installing:
    case UpdatePhase::Failed: break;
  }
  return false;
}

namespace {

// The unattended updates' phase, countdown and queued flag, and the
// install of the update commands.
class ProductUpdateSource final : public UpdateSource {
 public:
  UpdatePhase phase() override { return auto_update::phase(); }
  std::optional<std::uint32_t> countdown_s() override {
    const auto running = auto_update::countdown();
    if (!running) return std::nullopt;
    return running->remaining_s;
  }
  bool queued() override { return auto_update::TRAY_UPDATE_QUEUED.load(); }
  // This class only sets the flag and has no way to clear it.
  void set_queued() override { auto_update::TRAY_UPDATE_QUEUED.store(true); }
  boost::asio::awaitable<std::expected<void, std::string>> install(app::App& app) override {
    co_return co_await update_commands::install_update(app);
  }
};

std::mutex g_source_mu;
// Guarded by g_source_mu and empty until first asked for or set.
std::shared_ptr<UpdateSource> g_source;

// The tray's handles: made by init, used and dropped on the main thread.
struct TrayHandles {
  std::shared_ptr<app::App> app;
  fs::path icon_folder;
  std::unique_ptr<platform_tray::StatusItem> item;
  std::unique_ptr<main_loop::Repeating> refresh;
  // Empty until the first refresh, which is therefore applied in full.
  std::optional<TraySnapshot> previous;  // the last applied snapshot
  // Empty until the first report, so that report counts as a change even when it says there is no
  // connection.
  std::optional<bool> connected;         // what the item last reported
};
std::unique_ptr<TrayHandles> TRAY;  // main thread
// Kept apart from TRAY and atomic, so shown can be asked without touching the main thread's
// handles.
std::atomic<bool> g_shown{false};

constexpr std::chrono::seconds kRefreshPeriod{1};

// $XDG_RUNTIME_DIR/corvane-desktop/tray; without a runtime folder, "tray"
// in the application-data folder (both this user's own).
std::expected<fs::path, std::string> icon_folder(const app::App& app) {
  fs::path folder;
  // A relative value is ignored, since the folder would then depend on the working directory.
  if (const auto runtime = corvane_core::env::text("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    folder = fs::path(std::string(*runtime)) / "corvane-desktop" / "tray";
  } else {
    auto data = app.app_data_dir();
    if (!data) return std::unexpected(data.error().to_string());
    folder = *data / "tray";
  }
  if (auto made = corvane_core::files::create_private_dirs(folder); !made) {
    return std::unexpected("the icon folder " + folder.string() + " cannot be made: " + made.error().to_string());
  }
  return folder;
}

// The name has no file ending: the item receives it together with the folder, and only write_icon
// adds ".png".
std::string icon_name(IndicatorKind kind) { return "tray-" + std::string(kind_name(kind)); }

// Decodes the icon afresh, paints the kind's disc and writes
// tray-<kind>.png; the icon's name.
std::expected<std::string, std::string> write_icon(const fs::path& folder, IndicatorKind kind) {
  auto picture = platform_tray::decode_png(icon_png());
  if (!picture) return std::unexpected("the icon does not decode: " + picture.error());
  paint_indicator(*picture, kind);
  auto png = platform_tray::encode_png(*picture);
  if (!png) return std::unexpected("the icon cannot be encoded: " + png.error());
  const std::string name = icon_name(kind);
  // The temporary name begins with a dot and ends in ".tmp", so it differs from the name under
  // which the tray looks for the icon.
  if (auto written = corvane_core::files::replace_file(folder / (name + ".png"), *png, "." + name + ".png.tmp");
      !written) {
    return std::unexpected("the icon cannot be written: " + written.error().to_string());
  }
  return name;
}

void on_connection(bool connected) {
  // Stored before the check for TRAY, so the flag follows each report even when there are no
  // handles.
  g_shown.store(connected);
  if (!TRAY) return;
  const bool changed = TRAY->connected != connected;
  TRAY->connected = connected;
  if (changed && !connected) logging::info(LOG_TARGET, std::string(NO_TRAY_HOST));
  // Tray only leaves the taskbar only while a tray holds the icon: without
  // one the window comes back to the taskbar, never out of reach.
  if (changed && settings_commands::get_menu_bar_only()) {
    corvane_platform_linux::window_hints::set_taskbar_hidden(shell::MAIN_LABEL, connected);
  }
}

// Runs once per period. Comparing whole snapshots keeps an idle tray from being updated every
// second.
void refresh() {
  TraySnapshot now = current_snapshot();
  if (TRAY == nullptr || (TRAY->previous && *TRAY->previous == now)) return;
  apply_snapshot(now, TRAY->previous);
  // Moved only after the snapshot is applied, because applying compares it with the previous one.
  // TRAY is tested again in case it was dropped meanwhile.
  if (TRAY) TRAY->previous = std::move(now);
}

// True while someone is streaming from this computer, or while this computer views another or is
// connecting to it. An update started then would cut the session.
bool session_live() {
  bool hosting_streams = false;
  {
    // The inner block lets go of the host status before the viewer state is read.
    auto status = hr::status();
    hosting_streams = std::holds_alternative<hr::SessionStatus::Streaming>(status->session.value);
  }
  const auto viewing = vc::viewer_connection_state();
  return hosting_streams || viewing == vc::ViewerConnectionState::Connecting ||
         viewing == vc::ViewerConnectionState::Streaming;
}

// Both pointers are taken by value and so live in the coroutine, keeping the app and the source
// alive until the install ends, even if the tray is shut down or the source replaced.
boost::asio::awaitable<void> install_from_tray(std::shared_ptr<app::App> app, std::shared_ptr<UpdateSource> source) {
  auto installed = co_await source->install(*app);
  if (!installed) logging::warn(LOG_TARGET, "[CV-UPDATE] tray Update install failed", {{"error", installed.error()}});
}

// Runs on the shared runtime's executor, so the menu handler returns without waiting for the
// install.
void start_install(const std::shared_ptr<app::App>& app, std::shared_ptr<UpdateSource> source) {
  corvane_core::task::spawn(corvane_core::runtime::shared().executor(), LOG_TARGET, "tray update install",
                            install_from_tray(app, std::move(source)));
}

}  // namespace

// Passing null brings back the built-in source, which update_source creates at its next call.
void set_update_source(std::shared_ptr<UpdateSource> source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

// The caller shares ownership, so the source it got stays valid when another one is set.
std::shared_ptr<UpdateSource> update_source() {
  std::lock_guard lock(g_source_mu);
  if (!g_source) g_source = std::make_shared<ProductUpdateSource>();
  return g_source;
}

// A second call while the tray is up does nothing and reports success. The folder and icon are
// prepared before TRAY is set, so a failure there leaves no half-made tray.
std::expected<void, std::string> init(std::shared_ptr<app::App> app) {
  if (TRAY) return {};
  if (!app) return std::unexpected(std::string("no application"));
  auto folder = icon_folder(*app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The item is given this icon by name, so the file has to exist first.
  auto first = write_icon(*folder, IndicatorKind::None);
  if (!first) return std::unexpected(std::move(first.error()));
  auto handles = std::make_unique<TrayHandles>();
  handles->app = app;
  handles->icon_folder = *folder;
  platform_tray::ItemSettings settings;
  settings.id = std::string(ITEM_ID);
  settings.icon_folder = *folder;
  settings.icon = *first;
  settings.title = std::string(TITLE);
  settings.menu = initial_menu(startup::version());
  // The handler holds the app weakly: a menu event that comes after the app is gone is dropped and
  // does not keep it alive.
  std::weak_ptr<app::App> weak = app;
  settings.on_activate = [weak](const std::string& id) {
    if (auto held = weak.lock()) on_menu_event(held, id);
  };
  settings.on_connection = on_connection;
  // Set before the item is made, so that a connection report arriving during its creation is
  // recorded and not lost at the null check.
  TRAY = std::move(handles);
  TRAY->item = platform_tray::make_status_item(std::move(settings));
  if (!TRAY->item) {
    TRAY.reset();
    return std::unexpected(std::string("no tray backend came up (see the tray backend lines)"));
  }
  // Started last, when there is an item to update; the failure path above has no timer to stop.
  TRAY->refresh = std::make_unique<main_loop::Repeating>(kRefreshPeriod, refresh);
  return {};
}

bool shown() { return g_shown.load(); }

// The timer goes first so that no refresh meets a missing item. The flag is cleared at the end,
// which also overrides a report made while the item was being dropped.
void shutdown() {
  if (!TRAY) return;
  TRAY->refresh.reset();
  TRAY->item.reset();
  TRAY.reset();
  g_shown.store(false);
}

TraySnapshot current_snapshot() {
  TraySnapshot s;
  s.version = std::string(startup::version());
  s.hosting = hr::HOST_STARTED.load();
  const hr::HostStatus status = host_commands::get_status();
  // The viewer's name is filled in only while a stream runs. The pointer refers to the local copy
  // of the status, which lives to the end of the function.
  if (const auto* streaming = std::get_if<hr::SessionStatus::Streaming>(&status.session.value)) {
    s.viewer_name = plain_name(streaming->client_name);
  }
  s.accepting = status.accepting;
  s.fs_transfers = status.fs_transfers;
  s.fs_browsing = status.fs_browsing;
  // Fetched once, so the countdown, phase and queued flag come from the same source even if
  // another is set meanwhile.
  const auto source = update_source();
  s.countdown_s = source->countdown_s();
  s.update_offered = offers_update(source->phase());
  s.update_queued = source->queued();
  return s;
}

// Labels and states are set each time, but an icon is written only when the view names one, which
// spares decoding and encoding a picture for a mere text change.
void apply_snapshot(const TraySnapshot& now, const std::optional<TraySnapshot>& previous) {
  if (!TRAY || !TRAY->item) return;
  auto& item = *TRAY->item;
  const TrayView view = view_of(now, previous);
  item.set_label(STATUS_ID, view.status);
  item.set_label(PAUSE_ID, view.pause);
  item.set_enabled(PAUSE_ID, view.pause_enabled);
  item.set_label(COUNTDOWN_ID, view.countdown);
  item.set_label(UPDATE_ID, view.update);
  item.set_enabled(UPDATE_ID, view.update_enabled);
  if (view.icon) {
    // A failed write leaves the icon as it was; the next change retries.
    if (auto name = write_icon(TRAY->icon_folder, *view.icon)) item.set_icon(*name);
    else logging::warn(LOG_TARGET, "tray icon not changed", {{"error", name.error()}});
  }
  item.set_title(view.title);
}

// An unknown id is logged and otherwise ignored.
void on_menu_event(const std::shared_ptr<app::App>& app, std::string_view id) {
  logging::info(LOG_TARGET, "[CV-TRAY] menu event", {{"id", id}});
  if (id == OPEN_ID) front_main_window(*app);
  else if (id == PAUSE_ID) toggle_pause();
  else if (id == UPDATE_ID) on_tray_update(app);
  else if (id == QUIT_ID) (void)start_quit_flow(app);
}

// Decides from the live state at the click and not from the menu label, which can be about a
// second old. The status is released before the command is sent.
void toggle_pause() {
  bool accepting = false;
  {
    auto status = hr::status();
    accepting = status->accepting;
  }
  auto sent = accepting ? host_commands::send_ui(hr::UiCmd::StopHost{}) : host_commands::send_ui(hr::UiCmd::StartHost{});
  if (!sent) logging::warn(LOG_TARGET, "tray pause/resume ignored — host runtime not running", {{"error", sent.error()}});
}

void on_tray_update(const std::shared_ptr<app::App>& app) {
  auto source = update_source();
  // The phase may have moved on since the menu was drawn, so the offer is checked again. An update
  // queued earlier still passes after its phase stopped being offered.
  if (!offers_update(source->phase()) && !source->queued()) return;
  if (session_live()) {
    // Only marks the wish and leaves the session running; nothing is installed by this click.
    source->set_queued();
    logging::info(LOG_TARGET, "[CV-UPDATE] tray Update queued — a session is live");
    return;
  }
  start_install(app, std::move(source));
}

}  // namespace corvane_desktop::tray
