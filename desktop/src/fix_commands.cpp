/*
 * Answers two kinds of request from the interface: asking the system for a permission, and opening
 * the remedy for a readiness problem. request_permission reports success only when the session
 * grants the request, and otherwise picks a sentence that fits Wayland or X11. open_fix matches an
 * id against fixed names and either returns a name for its caller to act on or starts the browser
 * itself. No state is kept between calls.
 */
#include "corvane_desktop/fix_commands.h"

#include <array>
#include <cstdlib>
#include <memory>

#include <boost/asio/post.hpp>

#include "corvane_core/env.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/process.h"
#include "corvane_host_linux/permissions.h"
#include "corvane_host_linux/platform_factory.h"

#ifndef CORVANE_TAILNET_UNATTENDED_GUIDE_URL
// A build can define its own address; this one applies only when none was given.
#define CORVANE_TAILNET_UNATTENDED_GUIDE_URL "https://tailscale.com/kb/1088/run-unattended"
#endif

namespace corvane_desktop::permission_commands {

std::expected<void, std::string> request_permission(std::string_view kind) {
  namespace perms = corvane_host_linux::permissions;
  namespace factory = corvane_host_linux::platform_factory;
  namespace hp = corvane_host_core::permissions;
  if (kind != "screen_recording" && kind != "accessibility") {
    return std::unexpected("unknown permission kind: " + std::string(kind));
  }
  // Asked the way this session grants it: through the desktop portal on
  // Wayland compositors other than GNOME, nothing to ask for elsewhere.
  const auto asked = factory::request_session_permission(kind);
  corvane_core::logging::info("corvane_desktop::permission_commands",
                              kind == "screen_recording" ? "permissions: asked the system for Screen Recording"
                                                         : "permissions: asked the system for Accessibility",
                              {{"already_granted", asked.has_value()}});
  if (asked) return {};
  const auto session = factory::session_description();
  // On Wayland the error from the request already says what went wrong, so it is passed on.
  if (session.starts_with("Wayland")) return std::unexpected(asked.error());
  // X11 has no settings pane to open: say what is missing instead.
  const auto display = corvane_core::env::raw("DISPLAY");
  // The X11 reason is found by a fresh check: a denied screen recording status is reported as a
  // display that cannot be opened, and any other status as the missing extension. An unset DISPLAY
  // shows as an empty name.
  const auto state = perms::check_permissions();
  if (state.screen_recording == hp::PermissionStatus::Denied) {
    return std::unexpected("Corvane cannot open the X display " + std::string(display.value_or("")));
  }
  return std::unexpected(std::string("This X server has no XTEST extension, so remote input cannot be injected"));
}

}  // namespace corvane_desktop::permission_commands

namespace corvane_desktop::fix_commands {
namespace {

// Ids are limited to 48 characters of lower-case letters, digits, underscores and single dots.
// win.bitlocker passes; Win.bitlocker and win..bitlocker do not.
bool well_formed(std::string_view id) {
  if (id.empty() || id.size() > 48 || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string_view describe(FixError error) noexcept {
  return error == FixError::Malformed ? "malformed fix id" : "unknown fix id";
}

std::string_view unattended_guide_url() noexcept { return CORVANE_TAILNET_UNATTENDED_GUIDE_URL; }

// A string in the result names something for the caller to open, an empty optional means the work
// was done here, and an error is a sentence to show. The shape is checked first, so malformed and
// unknown ids get different messages.
std::expected<std::optional<std::string>, std::string> open_fix(std::string_view fix_id) {
  if (!well_formed(fix_id)) return std::unexpected(std::string(describe(FixError::Malformed)) + ": " + std::string(fix_id));
  static constexpr std::array<std::string_view, 3> kOtherPlatform = {"win.power_options", "win.device_manager",
                                                                     "win.bitlocker"};
  for (auto other : kOtherPlatform) {
    if (fix_id == other) return std::unexpected(std::string(fix_id) + " is not available on this platform");
  }
  if (fix_id == "corvane.remote_login") return std::optional<std::string>("remote_login");
  if (fix_id != "tailscale.run_unattended_guide") {
    return std::unexpected(std::string(describe(FixError::Unknown)) + ": " + std::string(fix_id));
  }
  corvane_core::logging::info("corvane_desktop::fix_commands", "readiness: opening a web guide", {{"fix_id", fix_id}});
  // The program is named by its full path and the address comes from the build, so no text from
  // fix_id reaches the command line.
  auto child = corvane_core::process::Child::spawn({"/usr/bin/xdg-open", std::string(unattended_guide_url())});
  if (!child) return std::unexpected("could not open that page: " + child.error().to_string());
  // Reaped on the blocking pool; nothing waits for it.
  auto owned = std::make_shared<corvane_core::process::Child>(std::move(*child));
  boost::asio::post(corvane_core::runtime::shared().blocking_executor(),
                    [owned] { (void)owned->wait(std::chrono::minutes(2)); });
  return std::optional<std::string>();
}

}  // namespace corvane_desktop::fix_commands
