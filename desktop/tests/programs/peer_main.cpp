// A desktop peer for the two-process tests: the GTK main loop and the async
// runtime on the application-data directory given as the one argument (it
// is also the state directory), and the desktop's command bodies, called by
// name. Each line on standard input is one JSON command,
//   {"id": 1, "cmd": "start_viewer_session", "hostDeviceId": "...", "endpoint": null}
// and is answered by one JSON line on standard output, in the order the
// commands end: {"id": 1, "ok": <value>} or {"id": 1, "error": "<text>"}.
// Commands run at once, each on its own task, so a slow one never holds
// the next. The end of standard input disconnects and ends the program.
// A line {"id": 1, "invoke": "<command>", "args": {...}} goes through the
// command registry as a page's call would, answered the same way.
// With CORVANE_TEST_AUTOCONNECT (and CORVANE_TEST_FS_SCRIPT) set, the
// scripted transfer rig starts as the application set-up starts it; with
// CORVANE_TEST_AUTO_UPDATE=1 the unattended update supervisor and the relay's
// update-push handler do. The program reports the build's version as the
// desktop program does (and answers --version the same way), and an exit it
// asks for (the relaunch after an update) ends it at once with that code.
//
//   init                               {"device_id", "public_key"} of this viewer
//   pin {host, key, lan_url?, mac?}    pins a host in the viewer roster
//   start_viewer_session {hostDeviceId, endpoint}
//   start_viewer_session_relay_once {hostDeviceId}
//   disconnect_viewer
//   run_viewer_self_test {hostDeviceId, endpoint}   the self-test report
//   get_viewer_status                  the status JSON
//   history                            the session history records
//   relay_once                         the armed relay allowance (null: none)
//   relay_fallback_never {never}       stores the relay-fallback setting
//   relay_url {url}                    stores the relay URL setting
//   refuse_main_thread                 the App takes no more main-thread work
//   hold_main {ms}                     the main thread sleeps that long
//   start_host                         starts hosting here (the start word)
//   host_status                        the host status JSON
//   toggle_viewer_control {enabled}    takes or gives back control of the host
//   fs_send {localRoot, localPath, remoteRoot, remotePath}
//   fs_receive {remoteRoot, remotePath, localRoot, localPath}
//   fs_events                          the transfer window's poll (takes the events)
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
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
#include "corvane_core/session_history.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/fs_rig.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/startup.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_fs_commands.h"
#include "corvane_desktop/viewer_self_test.h"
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

Answer from_connect(const std::expected<std::string, std::string>& r) {
  if (r) return Json(*r);
  return std::unexpected(r.error());
}

Answer from_void(const std::expected<void, std::string>& r) {
  if (r) return Json(true);
  return std::unexpected(r.error());
}

// The host and file commands.
std::optional<Answer> run_host_or_files(corvane_desktop::app::App& app, const std::string& cmd,
                                        const Json& command) {
  const auto arg = [&](const char* key) { return text_arg(command, key).value_or(""); };
  if (cmd == "host_status") {
    return Json::parse(corvane_host_runtime::host_runtime::status_json(corvane_desktop::host_commands::get_status()));
  }
  if (cmd == "toggle_viewer_control") {
    const bool enabled = command.contains("enabled") && command["enabled"].is_boolean() && command["enabled"].get<bool>();
    vc::toggle_viewer_control(app, enabled);
    return Json(true);
  }
  if (cmd == "fs_send") return from_void(vc::fs_send(arg("localRoot"), arg("localPath"), arg("remoteRoot"), arg("remotePath")));
  if (cmd == "fs_receive") {
    return from_void(vc::fs_receive(arg("remoteRoot"), arg("remotePath"), arg("localRoot"), arg("localPath")));
  }
  if (cmd == "fs_events") return vc::fs_events().to_json();
  if (cmd == "stop_host") return from_void(corvane_desktop::host_commands::stop_host());
  return std::nullopt;
}

net::awaitable<Answer> run(std::shared_ptr<corvane_desktop::app::App> app, Json command) {
  const std::string cmd = text_arg(command, "cmd").value_or("");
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
    auto added = storage::add_paired_host_with_origin(text_arg(command, "host").value_or(""),
                                                      text_arg(command, "key").value_or(""), "Test Host",
                                                      storage::PairingOrigin::Code);
    if (!added) co_return std::unexpected(added.error().to_string());
    const auto lan_url = text_arg(command, "lan_url");
    const auto mac = text_arg(command, "mac");
    if (lan_url || mac) {
      auto hosts = storage::load_paired_hosts();
      for (auto& h : hosts) {
        if (h.user_id != text_arg(command, "host").value_or("")) continue;
        if (lan_url) h.lan_url = lan_url;
        if (mac) h.mac = mac;
      }
      if (auto saved = storage::save_paired_hosts(hosts); !saved) co_return std::unexpected(saved.error().to_string());
    }
    co_return Json(true);
  }
  // Arguments are named locals: g++ 12 destroys a temporary of a co_await
  // expression twice.
  std::string host = text_arg(command, "hostDeviceId").value_or("");
  std::optional<std::string> endpoint = text_arg(command, "endpoint");
  if (cmd == "start_viewer_session") {
    auto result = co_await vc::start_viewer_session(app, std::move(host), std::move(endpoint));
    co_return from_connect(result);
  }
  if (cmd == "start_viewer_session_relay_once") {
    auto result = co_await vc::start_viewer_session_relay_once(app, std::move(host));
    co_return from_connect(result);
  }
  if (cmd == "run_viewer_self_test") {
    auto report = co_await vc::run_viewer_self_test(app, std::move(host), std::move(endpoint));
    co_return report.to_json();
  }
  if (cmd == "disconnect_viewer") {
    vc::disconnect_viewer(app);
    co_return Json(nullptr);
  }
  if (cmd == "get_viewer_status") co_return vc::get_viewer_status().to_json();
  if (cmd == "history") {
    Json records = Json::array();
    for (const auto& r : storage::load_session_history()) records.push_back(storage::session_record_to_json(r));
    co_return records;
  }
  if (cmd == "relay_once") {
    std::lock_guard lock(vc::RELAY_ONCE.mu);
    co_return vc::RELAY_ONCE.value ? Json(*vc::RELAY_ONCE.value) : Json(nullptr);
  }
  if (cmd == "relay_fallback_never") {
    const bool never = command.contains("never") && command["never"].is_boolean() && command["never"].get<bool>();
    if (auto saved = storage::save_relay_fallback_never(never); !saved) co_return std::unexpected(saved.error().to_string());
    co_return Json(true);
  }
  if (cmd == "relay_url") {
    if (auto saved = storage::save_relay_url(text_arg(command, "url").value_or("")); !saved) {
      co_return std::unexpected(saved.error().to_string());
    }
    co_return Json(true);
  }
  if (cmd == "start_host") {
    auto result = co_await corvane_desktop::host_commands::start_host(*app);
    co_return from_connect(result);
  }
  if (cmd == "start_host_accepting") {
    auto result = co_await corvane_desktop::host_commands::start_host_accepting(*app);
    co_return from_void(result);
  }
  if (auto answered = run_host_or_files(*app, cmd, command)) co_return std::move(*answered);
  if (cmd == "refuse_main_thread") {
    app->stop_accepting();
    co_return Json(true);
  }
  if (cmd == "hold_main") {
    const auto ms = command.contains("ms") && command["ms"].is_number() ? command["ms"].get<int>() : 0;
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
      if (command.contains("invoke") && command["invoke"].is_string()) {
        corvane_desktop::command_bridge::Call call{
            command["invoke"].get<std::string>(),
            command.contains("args") && command["args"].is_object() ? command["args"] : Json::object(),
            corvane_desktop::command_bridge::Responder::for_callback([id](Answer result) { answer(id, result); }), app, "main"};
        if (!corvane_desktop::registry::dispatch(call)) call.responder.fail("unknown command " + call.name);
        continue;
      }
      auto task = corvane_core::runtime::spawn(
          rt.executor(), "corvane_peer", "peer command",
          [](std::shared_ptr<corvane_desktop::app::App> a, Json c, Json i) -> net::awaitable<void> {
            answer(i, co_await run(std::move(a), std::move(c)));
          }(app, std::move(command), id));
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
