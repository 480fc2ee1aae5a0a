// The command channel's slot and the names of its commands.
#include <array>

#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

std::string_view UiCmd::name() const noexcept {
  static constexpr std::array<std::string_view, 15> kUiCmdNames = {
      "RearmPairing",           "Unpair",        "UnpairAll",       "StopHost",
      "StartHost",              "SetClipboardAutoSync", "SetAllowFileTransfer", "SetAllowControllerDelete",
      "RearmTailnetDoor",       "SendClipboardNow", "RequestDesktopTakeover", "ToggleVirtualDisplay",
      "Teardown",               "DecidePendingPairing", "RefreshWakeInfo"};
  static_assert(kUiCmdNames.size() == std::variant_size_v<decltype(value)>);
  return kUiCmdNames[value.index()];
}

void UiCmdSlot::fill(UiCmdSender sender) {
  std::optional<UiCmdSender> earlier;
  {
    std::lock_guard lock(mu);
    earlier = std::exchange(tx, std::move(sender));
  }
  // Released outside the lock: it may close an older runtime's channel.
}

std::optional<UiCmdSender> UiCmdSlot::take() {
  std::lock_guard lock(mu);
  return std::exchange(tx, std::nullopt);
}

bool UiCmdSlot::filled() {
  std::lock_guard lock(mu);
  return tx.has_value();
}

UiCmdSlot::Push UiCmdSlot::push(UiCmd cmd) {
  std::unique_lock lock(mu);
  if (!tx) return Push::Empty;
  auto sent = tx->try_send(std::move(cmd));
  lock.unlock();
  // A refused command (and with it its reply channel) is dropped here, outside the lock.
  return sent ? Push::Sent : Push::Gone;
}

}  // namespace corvane_host_runtime::host_runtime
