// The host commands of the desktop.
#include "corvane_desktop/host_commands.h"

namespace corvane_desktop::host_commands {

namespace hr = corvane_host_runtime::host_runtime;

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

}  // namespace corvane_desktop::host_commands
