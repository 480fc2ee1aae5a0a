// What kind of desktop session this is, for the host's platform factory:
// the session type (XDG_SESSION_TYPE, WAYLAND_DISPLAY), the desktop
// (XDG_CURRENT_DESKTOP) and the remote-desktop interfaces on the session
// bus (GNOME's own in Mutter; the desktop portal's ScreenCast and
// RemoteDesktop through xdg-desktop-portal). Each Wayland backend's probe
// asks it and refuses with the reason it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane_platform_linux/backend.h"

namespace corvane_host_linux::wayland {

struct SessionFacts {
  bool wayland = false;        // XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set
  std::string desktop;         // XDG_CURRENT_DESKTOP
  std::optional<std::string> bus_error;  // why the session bus could not be reached
  bool mutter_screencast = false;
  bool mutter_remote_desktop = false;
  bool mutter_display_config = false;
  bool portal_screencast = false;
  bool portal_remote_desktop = false;
  std::uint32_t portal_remote_desktop_version = 0;  // 2 and later keep a grant
  friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

// The facts of this process's session (its environment and session bus).
SessionFacts probe_session(const corvane_platform_linux::backend::Environment& env =
                               corvane_platform_linux::backend::process_environment);

// Why GNOME's interfaces cannot capture, inject or list displays here, or
// nothing when they can.
std::optional<std::string> mutter_capture_refusal(const SessionFacts& facts);
std::optional<std::string> mutter_input_refusal(const SessionFacts& facts);
// Why the desktop portal cannot capture here; why it cannot inject input
// (a portal without RemoteDesktop, as xdg-desktop-portal-wlr: view-only).
std::optional<std::string> portal_capture_refusal(const SessionFacts& facts);
std::optional<std::string> portal_input_refusal(const SessionFacts& facts);

// One line for the log and the host self test: "Wayland session (GNOME):
// GNOME ScreenCast and RemoteDesktop on the session bus".
std::string describe(const SessionFacts& facts);

// The answer of the readiness checks where the portal has no RemoteDesktop.
inline constexpr std::string_view VIEW_ONLY_TEXT =
    "This compositor's desktop portal offers no remote desktop, so remote input cannot be injected: hosting is "
    "view-only";

}  // namespace corvane_host_linux::wayland
