// A desktop peer for the two-process tests: the GTK main loop and the async
// runtime on the application-data directory given as the one argument (it
// is also the state directory), and the desktop's commands. Each line on
// standard input is one JSON command with its argument object,
//   {"id": 1, "cmd": "start_viewer_session", "args": {"hostDeviceId": "...", "endpoint": null}}
// and is answered by one JSON line on standard output, in the order the
// commands end: {"id": 1, "ok": <value>} or {"id": 1, "error": "<text>"}.
// A command of desktop/commands.txt goes through the command registry as a
// page's call does, with a key its line does not list refused first (the
// registry itself ignores extra keys, so a misspelt optional key would pass
// unseen). The peer's own commands below run as tasks, so a slow one never
// holds the next. The end of standard input disconnects and ends the program.
// With CORVANE_TEST_AUTOCONNECT (and CORVANE_TEST_FS_SCRIPT) set, the
// scripted transfer rig starts as the application set-up starts it; with
// CORVANE_TEST_AUTO_UPDATE=1 the unattended update supervisor and the relay's
// update-push handler do. The program reports the build's version as the
// desktop program does (and answers --version the same way), and an exit it
// asks for (the relaunch after an update) ends it at once with that code.
//
// The peer's own commands:
//   init                               {"device_id", "public_key"} of this viewer
//   pin {host, key, lan_url?, mac?}    pins a host in the viewer roster
//   relay_once                         the armed relay allowance (null: none)
//   relay_fallback_never {never}       stores the relay-fallback setting
//   refuse_main_thread                 the App takes no more main-thread work
//   hold_main {ms}                     the main thread sleeps that long
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane_core/base64.h"
#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/commands.h"
#include "corvane_desktop/fs_rig.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/startup.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_platform_linux/main_loop.h"

namespace {

namespace net = boost::asio;
namespace storage = corvane_core::storage;
namespace vc = corvane_desktop::viewer_commands;
using Json = corvane_core::json::Json;
using Answer = std::expected<Json, std::string>;

std::mutex out_mu;

void answer(const Json& id, const Answer& result) {
  Json line = Json::object();
  line["id"] = id;
  if (result) {
    line["ok"] = *result;
  } else {
    line["error"] = result.error();
  }
  std::lock_guard lock(out_mu);
  std::cout << line.dump() << std::endl;
}

std::optional<std::string> text_arg(const Json& command, const char* key) {
  if (!command.contains(key) || !command[key].is_string()) return std::nullopt;
  return command[key].get<std::string>();
}

// The keys each of the peer's own commands takes.
const std::map<std::string, std::set<std::string>, std::less<>> OWN_COMMANDS = {
    {"init", {}},          {"pin", {"host", "key", "lan_url", "mac"}}, {"relay_once", {}},
    {"relay_fallback_never", {"never"}}, {"refuse_main_thread", {}},       {"hold_main", {"ms"}},
};

// The first key of `args` the command does not take, if any.
std::optional<std::string> unknown_key(const std::string& cmd, const Json& args) {
  const auto* command = corvane_desktop::commands::find(cmd);
  for (const auto& [key, value] : args.items()) {
    (void)value;
    if (command != nullptr) {
      if (std::none_of(command->params.begin(), command->params.end(), [&](const auto& p) { return p.key == key; })) {
        return key;
      }
    } else if (const auto own = OWN_COMMANDS.find(cmd); own != OWN_COMMANDS.end() && !own->second.contains(key)) {
      return key;
    }
  }
  return std::nullopt;
}

net::awaitable<Answer> run(std::shared_ptr<corvane_desktop::app::App> app, std::string cmd, Json args) {
  if (cmd == "init") {
    auto id = storage::get_or_create_client_device_id();
    auto keys = corvane_core::crypto::load_or_generate_client_keypair();
    if (!id || !keys) co_return std::unexpected(std::string("no identity"));
    Json j = Json::object();
    j["device_id"] = *id;
    j["public_key"] = corvane_core::base64::encode(keys->public_key);
    co_return j;
  }
  if (cmd == "pin") {
    const std::string host = text_arg(args, "host").value_or("");
    auto added = storage::add_paired_host_with_origin(host, text_arg(args, "key").value_or(""), "Test Host",
                                                      storage::PairingOrigin::Code);
    if (!added) co_return std::unexpected(added.error().to_string());
    const auto lan_url = text_arg(args, "lan_url");
    const auto mac = text_arg(args, "mac");
    if (lan_url || mac) {
      auto hosts = storage::load_paired_hosts();
      for (auto& h : hosts) {
        if (h.user_id != host) continue;
        if (lan_url) h.lan_url = lan_url;
        if (mac) h.mac = mac;
      }
      if (auto saved = storage::save_paired_hosts(hosts); !saved) co_return std::unexpected(saved.error().to_string());
    }
    co_return Json(true);
  }
  if (cmd == "relay_once") {
    std::lock_guard lock(vc::RELAY_ONCE.mu);
    co_return vc::RELAY_ONCE.value ? Json(*vc::RELAY_ONCE.value) : Json(nullptr);
  }
  if (cmd == "relay_fallback_never") {
    const bool never = args.contains("never") && args["never"].is_boolean() && args["never"].get<bool>();
    if (auto saved = storage::save_relay_fallback_never(never); !saved) co_return std::unexpected(saved.error().to_string());
    co_return Json(true);
  }
  if (cmd == "refuse_main_thread") {
    app->stop_accepting();
    co_return Json(true);
  }
  if (cmd == "hold_main") {
    const auto ms = args.contains("ms") && args["ms"].is_number() ? args["ms"].get<int>() : 0;
    app->run_on_main_thread([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    co_return Json(true);
  }
  co_return std::unexpected("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  namespace startup = corvane_desktop::startup;
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(startup::version().size()), startup::version().data());
    return 0;
  }
  spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
  corvane_core::logging::init_from_env();
  startup::install_host_version();
  if (argc != 2) {
    std::cerr << "usage: corvane-peer <application-data directory>\n";
    return 64;
  }
  gtk_init(nullptr, nullptr);
  auto app = std::make_shared<corvane_desktop::app::App>(corvane_platform_linux::main_loop::glib_main_thread(),
                                                         std::filesystem::path(argv[1]));
  corvane_desktop::app::set_current(app);
  auto dir = app->app_data_dir();
  if (!dir) {
    std::cerr << "no application-data directory\n";
    return 1;
  }
  storage::set_state_dir(*dir);
  corvane_desktop::fs_rig::spawn_from_environment(app);
  std::optional<corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit>> supervisor;
  if (const char* on = std::getenv("CORVANE_TEST_AUTO_UPDATE"); on != nullptr && std::string_view(on) == "1") {
    corvane_desktop::auto_update::install_update_push_handler();
    supervisor = corvane_desktop::auto_update::spawn_supervisor(app);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto& rt = corvane_core::runtime::shared();
  // An exit the program asks for ends the main loop and the process with
  // its code, as the window's loop does.
  static std::atomic<int> requested_exit{-1};
  app->set_exit_handler([loop](int code) {
    requested_exit.store(code);
    g_main_loop_quit(loop);
  });

  std::thread reader([app, loop, &rt] {
    // The commands still running (their handles would abort them).
    std::vector<corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit>> tasks;
    std::string line;
    while (std::getline(std::cin, line)) {
      auto command = Json::parse(line, nullptr, false);
      if (command.is_discarded() || !command.is_object()) continue;
      const Json id = command.contains("id") ? command["id"] : Json(nullptr);
      std::string cmd = text_arg(command, "cmd").value_or("");
      Json args = command.contains("args") ? command["args"] : Json::object();
      if (!args.is_object() || std::any_of(command.items().begin(), command.items().end(), [](const auto& item) {
            return item.key() != "id" && item.key() != "cmd" && item.key() != "args";
          })) {
        answer(id, std::unexpected(cmd + ": a command's arguments are one object under \"args\""));
        continue;
      }
      if (auto key = unknown_key(cmd, args)) {
        answer(id, std::unexpected(cmd + ": no argument " + *key + " (desktop/commands.txt)"));
        continue;
      }
      if (corvane_desktop::commands::find(cmd) != nullptr) {
        corvane_desktop::command_bridge::Call call{
            std::move(cmd), std::move(args),
            corvane_desktop::command_bridge::Responder::for_callback([id](Answer result) { answer(id, result); }), app,
            "main"};
        (void)corvane_desktop::registry::dispatch(call);
        continue;
      }
      auto task = corvane_core::runtime::spawn(
          rt.executor(), "corvane_peer", "peer command",
          [](std::shared_ptr<corvane_desktop::app::App> a, std::string c, Json g, Json i) -> net::awaitable<void> {
            answer(i, co_await run(std::move(a), std::move(c), std::move(g)));
          }(app, std::move(cmd), std::move(args), id));
      std::erase_if(tasks, [](const auto& t) { return t.finished(); });
      tasks.push_back(std::move(task));
    }
    vc::disconnect_viewer(app);
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  if (const int code = requested_exit.load(); code >= 0) {
    std::cout.flush();
    std::_Exit(code);
  }
  reader.join();
  std::cout.flush();
  std::_Exit(0);
}
