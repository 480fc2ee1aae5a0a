/*
 * Keeps the process-wide location of the VPN helper, asks the helper there to stop, and refuses
 * profile imports. Removal from the settings goes through best_effort_vpn_cleanup, which takes the
 * removal as a callback and turns its failure into a log warning and a line for the caller. A
 * failed removal therefore never stops the cleanup around it.
 */
#include "corvane_desktop/vpn_commands.h"

#include "corvane_desktop/uninstall_commands.h"

#include <mutex>

#include "corvane_core/logging.h"
#include "corvane_vpn_broker/app_service.h"
#include "corvane_vpn_broker/secret.h"

namespace corvane_desktop::vpn_commands {
namespace {

struct LocationSlot {
  std::mutex mu;
  std::optional<corvane_vpn_broker::HelperLocation> location;
};

LocationSlot& slot() {
  static LocationSlot s;
  return s;
}

}  // namespace

corvane_vpn_broker::HelperLocation helper_location() {
  std::lock_guard lock(slot().mu);
  return slot().location.value_or(corvane_vpn_broker::HelperLocation::defaults());
}

// An empty optional brings back the defaults, since helper_location() falls back to them when the
// slot holds nothing.
void set_helper_location(std::optional<corvane_vpn_broker::HelperLocation> location) {
  std::lock_guard lock(slot().mu);
  slot().location = std::move(location);
}

bool helper_installed() { return corvane_vpn_broker::app_service::installed(helper_location()); }

std::expected<void, std::string> remove_helper() {
  // One copy serves both the check and the connection, so a location set meanwhile cannot split
  // them.
  const auto location = helper_location();
  // A helper that is not installed counts as removed.
  if (!corvane_vpn_broker::app_service::installed(location)) return {};
  // No service manager runs the helper here: the older road (ask the
  // helper itself to stop; nothing to unregister).
  auto client = corvane_vpn_broker::wire::Client::connect(location);
  if (!client) return std::unexpected(std::string(VPN_DISABLED));
  auto reply = client->request(corvane_vpn_broker::wire::command::Disable{});
  // Only a reply of Stopped is success; a failed request and a reply in another state end in the
  // same error.
  if (!reply || reply->state != corvane_vpn_broker::wire::ReplyState::Stopped) {
    return std::unexpected(std::string(VPN_DISABLED));
  }
  return {};
}

void disable_from_settings() {
  std::vector<std::string> scratch;
  // The lines are dropped here, so a failure shows only in the log.
  uninstall_commands::best_effort_vpn_cleanup(helper_installed(), scratch, [] { return remove_helper(); });
}

std::expected<void, std::string> vpn_import_profile(std::string id, std::string name, std::string& ovpn) {
  // Wiped before clear(), which resets the length but need not overwrite the bytes. The caller's
  // string ends up empty although the import is refused.
  corvane_vpn_broker::secret::wipe(ovpn.data(), ovpn.size());
  ovpn.clear();
  (void)id;
  (void)name;
  return std::unexpected(std::string(VPN_DISABLED));
}

}  // namespace corvane_desktop::vpn_commands

namespace corvane_desktop::uninstall_commands {

void best_effort_vpn_cleanup(bool installed, std::vector<std::string>& lines,
                             const std::function<std::expected<void, std::string>()>& removal,
                             const std::function<bool()>& still_installed) {
  if (!installed) return;
  const bool removed = removal().has_value();
  // A removal that reports success still counts as failed when the optional probe finds the helper
  // afterwards.
  if (!removed || (still_installed && still_installed())) {
    corvane_core::logging::warn("corvane_desktop::uninstall_commands", "VPN helper removal failed; continuing local cleanup");
    lines.emplace_back(VPN_REMOVAL_FAILED_LINE);
  }
}

}  // namespace corvane_desktop::uninstall_commands
