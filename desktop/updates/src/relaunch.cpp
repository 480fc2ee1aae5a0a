/*
 * Ends the process after an update and leaves a detached shell helper to start the program again.
 * restart_after_update() arms the helper for the installed program, or failing that for the
 * running program with its own arguments. Either way it then asks the app to exit and does not
 * return.
 */
#include "corvane_desktop/relaunch.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "corvane_core/logging.h"
#include "corvane_core/process.h"
#include "corvane_desktop/install_root.h"

namespace corvane_desktop::relaunch {

namespace logging = corvane_core::logging;

namespace {
constexpr std::string_view kRelaunchLog = "corvane_desktop::relaunch";
}

std::vector<std::string> helper_argv(int pid, const std::vector<std::string>& command) {
  // With `sh -c`, the word after the script becomes $0, so the script sees the pid as $1 and the
  // command from $2 on.
  std::vector<std::string> argv{"/bin/sh", "-c", std::string(HELPER_SCRIPT), "sh", std::to_string(pid)};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::expected<int, std::string> arm_helper(int pid, const std::vector<std::string>& command) {
  if (command.empty()) return std::unexpected(std::string("no program to relaunch"));
  auto helper = corvane_core::process::spawn_detached(helper_argv(pid, command));
  if (!helper) return std::unexpected(helper.error().to_string());
  return *helper;
}

std::vector<std::string> running_command() {
  std::vector<std::string> command{install_root::running_program().string()};
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Arguments are separated by zero bytes. For "app\0--tray\0" the search starts at 3, takes
  // "--tray" up to 10, and stops as nothing follows. Empty arguments are kept.
  std::size_t start = all.find('\0');  // argv[0] is replaced by the resolved program
  while (start != std::string::npos && start + 1 < all.size()) {
    const std::size_t end = all.find('\0', start + 1);
    command.push_back(all.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    start = end;
  }
  return command;
}

void restart_after_update(app::App& app) {
  const int pid = static_cast<int>(::getpid());
  std::string failure;
  if (auto root = install_root::running_install_root(); !root) {
    failure = root.error();
  } else {
    // The path comes from the install root, since the running program's resolved path names the
    // version folder it was started from.
    const std::string program = root->current_program().string();
    if (auto helper = arm_helper(pid, {program})) {
      logging::info(kRelaunchLog, "[CV-UPDATE] relaunch helper armed (own process group) — exiting",
                    {{"helper_pid", *helper}, {"bundle", program}});
    } else {
      failure = helper.error();
    }
  }
  if (!failure.empty()) {
    logging::warn(kRelaunchLog, "[CV-UPDATE] relaunch helper unavailable — falling back to app.restart()",
                  {{"error", failure}});
    // The restart: the same program with the arguments it was started with,
    // once this process has ended.
    if (auto helper = arm_helper(pid, running_command()); !helper) {
      logging::error(kRelaunchLog, "restart helper could not be started — exiting without a restart",
                     {{"error", helper.error()}});
    }
  }
  app.request_exit(0);
  // Not returning keeps the caller's blocking job alive, and with it the install lock, until the
  // process exits.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace corvane_desktop::relaunch
