#include "corvane_desktop/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "corvane_core/logging.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/command_bridge.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/ui_assets.h"
#include "corvane_platform_linux/application.h"
#include "corvane_platform_linux/webview.h"

extern char** environ;

namespace corvane_desktop::shell {

namespace logging = corvane_core::logging;
namespace webview = corvane_platform_linux::webview;
namespace application = corvane_platform_linux::application;
namespace bridge = command_bridge;
using corvane_core::json::Json;

namespace {

struct Running {
  Options options;
  bool start_hidden = false;
  std::shared_ptr<app::App> app;
  std::shared_ptr<webview::Window> main;
};
Running* running = nullptr;  // main thread

bool loopback_inspector(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  if (!v.starts_with("127.0.0.1:")) return false;
  const auto port = v.substr(10);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void clear_inspector_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("WEBKIT_INSPECTOR_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

void on_page_message(const std::string& label, std::string text, webview::MessageReply reply) {
  auto app = running != nullptr ? running->app : nullptr;
  auto responder = bridge::Responder::for_callback([app, reply = std::move(reply)](bridge::Reply answer) mutable {
    std::string text_out = bridge::reply_text(answer);
    auto deliver = [reply = std::move(reply), text_out = std::move(text_out)]() mutable { reply.send(text_out); };
    if (app) (void)app->run_on_main_thread(std::move(deliver));
  });
  auto message = bridge::read_message(text);
  if (!message) {
    responder.fail(message.error());
    return;
  }
  if (message->name.starts_with("plugin:")) {
    auto result = plugin_command(label, message->name, message->args);
    if (result) responder.ok(std::move(*result));
    else responder.fail(std::move(result.error()));
    return;
  }
  bridge::dispatch(bridge::Call{std::move(message->name), std::move(message->args), std::move(responder), app, label});
}

void present_main() {
  if (running != nullptr && running->main) running->main->present();
}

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
  if (running->options.registry) bridge::set_command_handler(registry::dispatch);
  webview::WindowSettings settings;
  settings.label = std::string(MAIN_LABEL);
  settings.title = std::string(MAIN_TITLE);
  settings.width = MAIN_WIDTH;
  settings.height = MAIN_HEIGHT;
  settings.min_width = MAIN_MIN_WIDTH;
  settings.min_height = MAIN_MIN_HEIGHT;
  settings.page = std::string(MAIN_PAGE);
  settings.visible = false;
  auto window = webview::create_window(std::move(settings));
  if (!window) {
    std::fprintf(stderr, "corvane-desktop: the main window cannot be made: %s\n", window.error().c_str());
    std::exit(101);
  }
  running->main = *window;
  application::add_window(running->main->gtk_window());
  logging::info(LOG_TARGET, "main window made", {{"page", std::string(webview::ORIGIN) + std::string(MAIN_PAGE)}});
}

int on_command_line(const std::vector<std::string>&, bool remote) {
  if (remote) {
    // A second launch: its arguments are not looked at; the main window
    // comes forward.
    logging::info(LOG_TARGET, "a second launch brings the main window forward");
    present_main();
    return 0;
  }
  if (!running->start_hidden) present_main();
  return 0;
}

void on_shutdown() {
  if (running->app) running->app->stop_accepting();
  running->main.reset();
  if (running->options.registry) bridge::set_command_handler({});
  app::set_current(nullptr);
}

}  // namespace

bool take_test_seam(const std::vector<std::string>& args) {
  const bool flag = std::find(args.begin(), args.end(), "--automation") != args.end();
  if (flag && loopback_inspector(std::getenv("WEBKIT_INSPECTOR_SERVER"))) {
    // WebDriver's variable stays for the web process; no other inspector
    // variable does.
    const std::string server = std::getenv("WEBKIT_INSPECTOR_SERVER");
    clear_inspector_variables();
    ::setenv("WEBKIT_INSPECTOR_SERVER", server.c_str(), 1);
    return true;
  }
  clear_inspector_variables();
  return false;
}

bool asks_hidden(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end() ||
         std::find(args.begin(), args.end(), "--minimized") != args.end();
}

std::expected<Json, std::string> plugin_command(std::string_view label, std::string_view name, const Json& args) {
  const auto bar = name.find('|');
  const std::string_view op = bar == std::string_view::npos ? name.substr(7) : name.substr(bar + 1);
  const std::string_view group = bar == std::string_view::npos ? std::string_view() : name.substr(7, bar - 7);
  const bool allowed = group == "window" && label == MAIN_LABEL &&
                       std::find(std::begin(WINDOW_OPERATIONS), std::end(WINDOW_OPERATIONS), op) != std::end(WINDOW_OPERATIONS);
  if (!allowed) return std::unexpected(std::string(op) + " is not allowed on this window");
  return webview::window_operation(label, op, args);
}

int run(int argc, char** argv, Options options) {
  std::vector<std::string> args(argv, argv + argc);
  Running state;
  state.options = options;
  state.start_hidden = asks_hidden(args);
  running = &state;
  std::string bus_error;
  const int code = application::run(std::string(APPLICATION_ID), argc, argv,
                                     {on_startup, on_command_line, on_shutdown}, bus_error);
  if (!bus_error.empty()) std::fprintf(stderr, "corvane-desktop needs a D-Bus session bus: %s\n", bus_error.c_str());
  running = nullptr;
  return code;
}

}  // namespace corvane_desktop::shell
