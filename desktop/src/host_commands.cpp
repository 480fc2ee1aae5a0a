// The host commands of the desktop.
#include "corvane_desktop/host_commands.h"

#include <boost/asio/strand.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/wake_commands.h"

namespace corvane_desktop::host_commands {

namespace hr = corvane_host_runtime::host_runtime;
namespace net = boost::asio;
namespace logging = corvane_core::logging;

namespace {
constexpr std::string_view kHostCommandsTarget = "corvane_desktop::host_commands";
}  // namespace

std::expected<void, std::string> send_ui(UiCmd cmd) {
  switch (hr::UI_CMD_TX.push(std::move(cmd))) {
    case hr::UiCmdSlot::Push::Sent:
      return {};
    case hr::UiCmdSlot::Push::Empty:
      return std::unexpected(std::string(NOT_HOSTING));
    case hr::UiCmdSlot::Push::Gone:
      break;
  }
  return std::unexpected(std::string(RUNTIME_STOPPED));
}

std::expected<void, std::string> send_ui_if_running(UiCmd cmd) {
  switch (hr::UI_CMD_TX.push(std::move(cmd))) {
    case hr::UiCmdSlot::Push::Sent:
    case hr::UiCmdSlot::Push::Empty:
      return {};
    case hr::UiCmdSlot::Push::Gone:
      break;
  }
  return std::unexpected(std::string(RUNTIME_STOPPED_BEFORE_SETTING));
}

net::awaitable<std::expected<std::string, std::string>> start_host(const app::App& app) {
  auto directory = app.app_data_dir();
  if (!directory) co_return std::unexpected(directory.error().to_string());
  co_return start_host_with_dir(*directory);
}

std::string start_host_with_dir(const std::filesystem::path& directory) {
  if (settings_commands::load_remote_login_enabled()) {
    logging::warn(kHostCommandsTarget, std::string(REMOTE_LOGIN_SKIP_WARNING));
    return std::string(SKIPPED_REMOTE_LOGIN);
  }
  if (hr::HOST_STARTED.exchange(true)) return std::string(ALREADY_STARTED);
  // Detached: nothing holds the boot task, which ends with the runtime.
  auto& rt = corvane_core::runtime::shared();
  corvane_core::task::spawn(net::make_strand(rt.executor()), kHostCommandsTarget, "host boot",
                            spawn_host_boot(directory));
  return std::string(STARTING);
}

net::awaitable<void> spawn_host_boot(std::filesystem::path directory) {
  std::expected<void, std::string> ended;
  try {
    ended = co_await hr::start(std::move(directory));
  } catch (...) {
    ended = std::unexpected(corvane_core::task::describe(std::current_exception()));
  }
  if (ended) co_return;
  std::optional<std::string> hint;
  if (ended.error().find(hr::INJECTOR_CONTEXT) != std::string::npos) hint = std::string(hr::INJECTOR_HINT);
  hr::set_error(hr::HostErrorKind::Runtime, "host runtime exited: " + ended.error(), std::move(hint));
  hr::HOST_STARTED.store(false);
  hr::PAIR_ON_START.store(false);
}

HostStatus get_status() {
  // The copy is taken first: the cache's lock is taken only after the
  // status lock is released.
  HostStatus copy = hr::status_snapshot();
  // A running host's own record wins over the desktop's cache.
  if (!copy.wake_readiness) copy.wake_readiness = wake_commands::cache::cached_wake_readiness();
  if (!copy.network_profile_note) copy.network_profile_note = wake_commands::cache::cached_network_profile_note();
  return copy;
}

void dismiss_error() { hr::clear_error(); }

void dismiss_last_pairing() { hr::status()->last_pairing.reset(); }

net::awaitable<std::expected<void, std::string>> start_host_accepting(const app::App& app) {
  if (send_ui(hr::UiCmd::StartHost{})) co_return std::expected<void, std::string>{};
  auto word = co_await start_host(app);
  if (!word) co_return std::unexpected(std::move(word.error()));
  if (*word == STARTING || *word == ALREADY_STARTED) co_return std::expected<void, std::string>{};
  co_return std::unexpected(
      "hosting did not start on this machine (" + *word +
      "). If a background remote-login service owns hosting here, manage it from Settings instead.");
}

std::expected<void, std::string> stop_host() { return send_ui(hr::UiCmd::StopHost{}); }

std::expected<void, std::string> toggle_virtual_display() {
  return std::unexpected(std::string(VIRTUAL_DISPLAY_REFUSAL));
}

}  // namespace corvane_desktop::host_commands
