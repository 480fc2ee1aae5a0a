/*
 * Covers the points where an X11 window and a Wayland window need different handling: the window's
 * number, the compositor's shortcuts and a log note on tile drawing. is_wayland() picks the branch
 * at run time, and backend code is compiled only where GDK has that backend.
 */
#include "corvane_viewer_linux/wayland/window_system.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <atomic>

#include "corvane_core/logging.h"

namespace corvane_viewer_linux::wayland {

namespace window_system_impl {
namespace {
constexpr std::string_view kTarget = "corvane_viewer_linux::window";
}  // namespace
}  // namespace window_system_impl

bool is_wayland(GdkDisplay* display) noexcept {
#ifdef GDK_WINDOWING_WAYLAND
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

// Gives the X11 window id or, as Wayland has no such id, the address of the GdkWindow. That
// address means something only in this process and while the window lives; 0 stands for no number.
std::int64_t window_number(GdkWindow* toplevel) noexcept {
  if (toplevel == nullptr) return 0;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(toplevel)) return static_cast<std::int64_t>(gdk_x11_window_get_xid(toplevel));
#endif
  if (is_wayland(gdk_window_get_display(toplevel))) {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(toplevel));
  }
  return 0;
}

void keep_shortcuts(GtkWidget* window, bool focused) {
  if (window == nullptr) return;
  GdkWindow* gw = gtk_widget_get_window(window);
  if (gw == nullptr || !is_wayland(gdk_window_get_display(gw))) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  if (seat == nullptr) return;
  if (focused) {
    // On Wayland GDK asks the compositor to inhibit its shortcuts as part of a keyboard grab.
    const GdkGrabStatus status =
        gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr);
    corvane_core::logging::debug(window_system_impl::kTarget, "[CV-VIEW] compositor shortcuts inhibited while focused",
                                 {{"granted", status == GDK_GRAB_SUCCESS}});
  } else {
    gdk_seat_ungrab(seat);
  }
}

void note_tiles_without_shm() {
  static std::atomic<bool> said{false};
  // exchange() returns the previous value, so one caller logs even if several threads arrive
  // together.
  if (said.exchange(true)) return;
  corvane_core::logging::info(window_system_impl::kTarget,
                              "[CV-VIEW] RDP tiles drawn through cairo: MIT-SHM is X11's and this window is on Wayland");
}

}  // namespace corvane_viewer_linux::wayland
