/*
 * Runs the desktop program from its command line to its exit code. The application hooks drive it:
 * start-up builds the app object, web context and hidden main window, later launches are passed to
 * the running program, and shutdown takes everything down in a fixed order. Page messages go
 * through the command bridge and are answered on the main thread. Exits asked for through the app,
 * a window close, --quit or the last hook meet in one function, which can hold them back while a
 * viewer is streaming. State is shared through one pointer, valid only while the main loop call
 * lasts.
 */
#include "corvane_desktop/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/command_bridge.h"
#include "corvane_desktop/lifecycle.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_desktop/tray.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/setup.h"
#include "corvane_desktop/ui_assets.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_platform_linux/application.h"
#include "corvane_platform_linux/dialogs.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_platform_linux/webview.h"
#include "corvane_ssh_tunnel/io/process.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace corvane_desktop::shell {

namespace logging = corvane_core::logging;
namespace webview = corvane_platform_linux::webview;
namespace application = corvane_platform_linux::application;
namespace bridge = command_bridge;
using corvane_core::json::Json;

namespace {

// The state of one program run. It lives on the stack of run(), so nothing may keep a reference to
// it after run() returns.
struct Running {
  Options options;
  std::vector<std::string> args;
  std::shared_ptr<app::App> app;
  std::shared_ptr<webview::Window> main;
  int exit_code = 0;
  bool exiting = false;
};
Running* running = nullptr;  // main thread

bool loopback_inspector(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string_view v = *value;
  if (!v.starts_with("127.0.0.1:")) return false;
  const auto port = v.substr(10);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names are collected first because unsetenv may rearrange the array that the loop is walking.
// The copies in names also outlive the entries they came from.
void clear_inspector_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("WEBKIT_INSPECTOR_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

// Hands a page's message to the bridge together with a responder that sends the answer back. The
// responder holds its own reference to the app, so an answer that comes late still has a live
// object to post through.
void on_page_message(const std::string& label, std::string text, webview::MessageReply reply) {
  auto app = running != nullptr ? running->app : nullptr;
  auto responder = bridge::Responder::for_callback([app, reply = std::move(reply)](bridge::Reply answer) mutable {
    std::string text_out = bridge::reply_text(answer);
    // The answer is turned into text on the calling thread; only the send itself is posted to the
    // main thread.
    auto deliver = [reply = std::move(reply), text_out = std::move(text_out)]() mutable { reply.send(text_out); };
    if (app) (void)app->run_on_main_thread(std::move(deliver));
  });
  bridge::route(text, label, app, std::move(responder), plugin_command);
}

// The exit request (main thread): while a viewer streams from this machine
// and no quit was committed, the quit flow runs on its own thread (with its
// confirmation unless `ask` is false) and the exit waits for it; otherwise
// the main loop ends with `code`.
void exit_request(int code, bool ask) {
  // Once an exit is under way further requests are ignored, so the first exit code is the one that
  // stands.
  if (running == nullptr || running->exiting) return;
  if (!tray::EXIT_COMMITTED.load() && tray::hosting_streaming()) {
    logging::info(LOG_TARGET, "exit held — a viewer is connected to this machine");
    (void)tray::start_quit_flow(running->app, ask);
    return;
  }
  running->exiting = true;
  running->exit_code = code;
  logging::info(LOG_TARGET, "exiting", {{"code", code}});
  application::quit();
}

// "main" is never destroyed by a close: with close-to-tray on the lifecycle
// hides it; off, it hides and the exit request follows, so a quit that is
// cancelled leaves a window a second launch brings back.
bool on_main_close_request() {
  if (tray::hold_main_close()) return false;
  if (running != nullptr && running->main) running->main->hide();
  // A visible transfer window keeps the program running after the main window is hidden. Only
  // without one does the close go on to an exit request.
  auto transfer = webview::find_window("transfer");
  if (!transfer || !transfer->visible()) exit_request(0, true);
  return false;
}

// Builds everything the main window relies on before the window itself. The data folder, web
// context and window are indispensable: failing to make one prints a message and ends the process
// with code 101.
void on_startup() {
  running->app = app::make_gtk_app();
  app::set_current(running->app);
  auto data_dir = running->app->app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "corvane-desktop: the application data folder cannot be made: %s\n",
                 data_dir.error().to_string().c_str());
    std::exit(101);
  }
  webview::ContextOptions context;
  context.data_dir = *data_dir / "webview";
  const ui_assets::Table* table = running->options.table ? running->options.table : &ui_assets::product_table();
  // Serves the page's files out of the chosen asset table. The lambda keeps only a pointer, so a
  // table given in the options must outlive the web context.
  context.resources = [table](std::string_view path) -> std::expected<webview::Resource, std::string> {
    auto served = ui_assets::Assets(*table).serve(path);
    if (!served) return std::unexpected(std::move(served.error()));
    return webview::Resource{std::move(served->content_type), std::move(served->body), std::move(served->csp)};
  };
  context.on_message = on_page_message;
  context.automation = running->options.automation;
  context.on_automation_close = [] { application::quit(); };
  if (auto made = webview::init(std::move(context)); !made) {
    std::fprintf(stderr, "corvane-desktop: the web context cannot be made: %s\n", made.error().c_str());
    std::exit(101);
  }
  // Installed before the window is created, so the page finds the command handler in place when it
  // sends its first message.
  if (running->options.registry) bridge::set_command_handler(registry::dispatch);
  webview::WindowSettings settings;
  settings.label = std::string(MAIN_LABEL);
  settings.title = std::string(MAIN_TITLE);
  settings.width = MAIN_WIDTH;
  settings.height = MAIN_HEIGHT;
  settings.min_width = MAIN_MIN_WIDTH;
  settings.min_height = MAIN_MIN_HEIGHT;
  settings.page = std::string(MAIN_PAGE);
  // Created hidden so that the end of start-up can choose between showing the window and a hidden
  // start without a flash.
  settings.visible = false;
  settings.on_close_request = on_main_close_request;
  settings.file_drops = true;
  auto window = webview::create_window(std::move(settings));
  if (!window) {
    std::fprintf(stderr, "corvane-desktop: the main window cannot be made: %s\n", window.error().c_str());
    std::exit(101);
  }
  running->main = *window;
  application::add_window(running->main->gtk_window());
  logging::info(LOG_TARGET, "main window made", {{"page", std::string(webview::ORIGIN) + std::string(MAIN_PAGE)}});
  // The exit handler may be called off the main thread, while exit_request() works on main-thread
  // state, so the call is posted and not made directly.
  running->app->set_exit_handler([](int code) {
    corvane_platform_linux::main_loop::post_to_main([code] { exit_request(code, true); });
  });
  // The window is queried on the main thread with a wait of at most two seconds. The result is an
  // optional inside another; value_or flattens it, so both no answer and no window become nullopt,
  // while false means a window that exists and is hidden.
  update_commands::set_main_window_visibility_probe([]() -> std::optional<bool> {
    return corvane_platform_linux::main_loop::on_main(std::chrono::seconds(2), []() -> std::optional<bool> {
      auto main = webview::find_window(MAIN_LABEL);
      if (!main) return std::nullopt;
      return main->visible();
    }).value_or(std::nullopt);
  });
  viewer_commands::set_report_button_action([](app::App& app) { bug_report::request_bug_report_sheet(app); });
  // With setup on, setup::run() decides whether the window shows. Without it the window is
  // presented here unless the arguments ask for a hidden start.
  if (running->options.setup) setup::run(running->app, running->args);
  else if (!update_commands::argv_requests_hidden(running->args)) running->main->present();
}

// Handles the arguments of this launch and of later ones, which arrive with remote set. --quit is
// tested first, so a second launch carrying it asks for an exit and does not bring the window
// forward.
int on_command_line(const std::vector<std::string>& args, bool remote) {
  if (std::find(args.begin(), args.end(), "--quit") != args.end()) {
    logging::info(LOG_TARGET, "a launch with --quit asks the program to exit", {{"remote", remote}});
    exit_request(0, true);
    return 0;
  }
  if (remote && running->app) {
    // A second launch: the main window comes forward.
    logging::info(LOG_TARGET, "a second launch brings the main window forward");
    tray::front_main_window(*running->app);
  }
  return 0;
}

// The exit: what may still run children or sessions is ended, in order,
// before the objects of the process go away.
// The live RDP session ends (its windows close, its pump thread is waited
// for), then every ssh child still registered ends, then every parked RDP
// tunnel.
void run_exit_cleanup() {
  rdp::live_session::live::end_at_exit();
  corvane_ssh_tunnel::process::shutdown_all();
  rdp::tunnel::cancel_pending();
}

// Takes the program down in dependency order: the app stops accepting work, the quit thread is
// joined and the tasks are aborted before sessions and tunnels end. The callbacks installed at
// start-up are then replaced by empty ones, so none is left to reach state that run() is about to
// drop.
void on_shutdown() {
  if (running->app) running->app->stop_accepting();
  corvane_platform_linux::dialogs::close_all();
  tray::join_quit_flow();
  tray::shutdown();
  setup::stop();
  run_exit_cleanup();
  update_commands::set_main_window_visibility_probe({});
  viewer_commands::set_report_button_action({});
  if (running->app) running->app->set_exit_handler({});
  running->main.reset();
  if (running->options.registry) bridge::set_command_handler({});
  app::set_current(nullptr);
}

}  // namespace

// Leaves the web inspector reachable only when --automation is given and the variable names a
// loopback address. In any other case every WEBKIT_INSPECTOR_ variable is removed and the result
// is false.
bool take_test_seam(const std::vector<std::string>& args) {
  const bool flag = std::find(args.begin(), args.end(), "--automation") != args.end();
  const auto inspector = corvane_core::env::raw("WEBKIT_INSPECTOR_SERVER");
  if (flag && loopback_inspector(inspector)) {
    // WebDriver's variable stays for the web process; no other inspector
    // variable does.
    const std::string server(*inspector);
    // The accepted value was copied above because this call unsets its variable too; the setenv
    // below puts that one back.
    clear_inspector_variables();
    ::setenv("WEBKIT_INSPECTOR_SERVER", server.c_str(), 1);
    return true;
  }
  clear_inspector_variables();
  return false;
}

// Runs a window operation named by a page. The name starts with a seven-character prefix, then a
// group, a bar and the operation. For "window|hide" after the prefix, bar is 13, so the group is
// the 6 characters "window" and op is "hide". A name shorter than seven characters with no bar
// makes substr throw.
std::expected<Json, std::string> plugin_command(std::string_view label, std::string_view name, const Json& args) {
  const auto bar = name.find('|');
  const std::string_view op = bar == std::string_view::npos ? name.substr(7) : name.substr(bar + 1);
  const std::string_view group = bar == std::string_view::npos ? std::string_view() : name.substr(7, bar - 7);
  // Three things must hold: the group is "window", the caller is the main window and the operation
  // is listed. A name without a bar has an empty group and is therefore refused.
  const bool allowed = group == "window" && label == MAIN_LABEL &&
                       std::find(std::begin(WINDOW_OPERATIONS), std::end(WINDOW_OPERATIONS), op) != std::end(WINDOW_OPERATIONS);
  if (!allowed) return std::unexpected(std::string(op) + " is not allowed on this window");
  return webview::window_operation(label, op, args);
}

// Owns the Running state for the length of the main loop. The pointer is set before
// application::run(), because the hooks use it, and cleared before the state leaves scope.
int run(int argc, char** argv, Options options) {
  std::vector<std::string> args(argv, argv + argc);
  Running state;
  state.options = options;
  state.args = args;
  running = &state;
  std::string bus_error;
  // The last hook asks for an exit with code 0 and no confirmation, unlike --quit and the window
  // close, which do ask.
  application::Hooks hooks{on_startup, on_command_line, on_shutdown,
                           [](int) { exit_request(0, false); }};
  int code = application::run(std::string(APPLICATION_ID), argc, argv, std::move(hooks), bus_error);
  if (!bus_error.empty()) std::fprintf(stderr, "corvane-desktop needs a D-Bus session bus: %s\n", bus_error.c_str());
  // A code of its own from application::run() is kept. Only a zero is replaced, and only if
  // exit_request() really ended the loop.
  if (code == 0 && state.exiting) code = state.exit_code;
  running = nullptr;
  return code;
}

}  // namespace corvane_desktop::shell
