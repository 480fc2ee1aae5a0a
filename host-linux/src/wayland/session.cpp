/*
 * Finds out what the login session and the D-Bus session bus offer for screen sharing, and turns
 * that into yes-or-why-not answers. probe_session does all the asking and fills a SessionFacts;
 * the functions after it read only that struct, so they do no I/O and can be called in any order
 * on the same facts. A refusal function returns the reason as text, or nullopt when it finds no
 * obstacle.
 */
#include "corvane_host_linux/wayland/session.h"

#include <gio/gio.h>

#include "corvane_host_linux/wayland/bus.h"

namespace corvane_host_linux::wayland {

namespace session_impl {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The version of a portal interface, when the portal exports it (a backend
// implements it).
std::optional<std::uint32_t> portal_version(Bus& bus, const char* iface) {
  auto version = bus.property(kPortalName, kPortalPath, iface, "version");
  if (!version) return std::nullopt;
  // A version property of another type still shows that the interface is there, so it counts as
  // version 1, not as absent. The type check has to come first, because g_variant_get_uint32
  // accepts nothing but a uint32.
  return g_variant_is_of_type(version->get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(version->get()) : 1u;
}

}  // namespace
}  // namespace session_impl

using namespace session_impl;

SessionFacts probe_session(const corvane_platform_linux::backend::Environment& env) {
  SessionFacts f;
  const auto type = env ? env("XDG_SESSION_TYPE") : std::nullopt;
  const auto display = env ? env("WAYLAND_DISPLAY") : std::nullopt;
  // Either sign is enough, and an empty WAYLAND_DISPLAY counts as unset.
  f.wayland = (type && *type == "wayland") || (display && !display->empty());
  if (auto d = env ? env("XDG_CURRENT_DESKTOP") : std::nullopt) f.desktop = *d;
  auto bus = session_bus();
  if (!bus) {
    // The environment facts are already filled in, so describe can still name the desktop next to
    // the bus error.
    f.bus_error = bus.error();
    return f;
  }
  Bus& b = **bus;
  f.mutter_screencast = b.has_owner("org.gnome.Mutter.ScreenCast");
  f.mutter_remote_desktop = b.has_owner("org.gnome.Mutter.RemoteDesktop");
  f.mutter_display_config = b.has_owner("org.gnome.Mutter.DisplayConfig");
  if (b.has_owner(kPortalName)) {
    // All portal interfaces share one bus name, so its owner alone does not tell which of them
    // exist; each is asked for its version instead.
    f.portal_screencast = portal_version(b, "org.freedesktop.portal.ScreenCast").has_value();
    const auto remote = portal_version(b, "org.freedesktop.portal.RemoteDesktop");
    f.portal_remote_desktop = remote.has_value();
    f.portal_remote_desktop_version = remote.value_or(0);
  }
  return f;
}

std::optional<std::string> mutter_capture_refusal(const SessionFacts& f) {
  // Tested first: without a bus the flags below were never probed, and their messages would name
  // the wrong cause.
  if (f.bus_error) return "no session bus: " + *f.bus_error;
  if (!f.mutter_screencast) return std::string("GNOME's ScreenCast interface is not on the session bus (not GNOME?)");
  if (!f.mutter_remote_desktop) return std::string("GNOME's RemoteDesktop interface is not on the session bus");
  if (!f.mutter_display_config) return std::string("GNOME's DisplayConfig interface is not on the session bus");
  return std::nullopt;
}

// Capture already demands RemoteDesktop, so input needs nothing more.
std::optional<std::string> mutter_input_refusal(const SessionFacts& f) { return mutter_capture_refusal(f); }

std::optional<std::string> portal_capture_refusal(const SessionFacts& f) {
  if (f.bus_error) return "no session bus: " + *f.bus_error;
  if (!f.wayland) return std::string("not a Wayland session");
  if (!f.portal_screencast) return std::string("the desktop portal offers no ScreenCast on the session bus");
  return std::nullopt;
}

std::optional<std::string> portal_input_refusal(const SessionFacts& f) {
  if (auto why = portal_capture_refusal(f)) return why;
  if (!f.portal_remote_desktop) return std::string(VIEW_ONLY_TEXT);
  return std::nullopt;
}

std::string describe(const SessionFacts& f) {
  std::string out = f.wayland ? "Wayland session" : "not a Wayland session";
  if (!f.desktop.empty()) out += " (" + f.desktop + ")";
  if (f.bus_error) return out + ": no session bus (" + *f.bus_error + ")";
  // Mutter's own interfaces come before the portal, so a session with both is described as GNOME.
  if (!mutter_capture_refusal(f)) return out + ": GNOME ScreenCast and RemoteDesktop on the session bus";
  if (f.portal_screencast) {
    return out + (f.portal_remote_desktop ? ": the desktop portal's ScreenCast and RemoteDesktop"
                                          : ": the desktop portal's ScreenCast, no RemoteDesktop (view-only)");
  }
  return out + ": no screen-sharing interface on the session bus";
}

}  // namespace corvane_host_linux::wayland
