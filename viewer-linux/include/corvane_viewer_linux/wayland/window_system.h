// What the viewer's window does differently on GTK's Wayland backend: a
// window number of its own (Wayland has no XID), the compositor's keyboard
// shortcuts kept from the focused viewer window (so Alt+Tab and Super reach
// the host), and the RDP tiles' cairo path in place of MIT-SHM. The X11
// backend keeps its behaviour: there these change nothing.
#pragma once

#include <cstdint>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkWindow GdkWindow;
typedef struct _GtkWidget GtkWidget;

namespace corvane_viewer_linux::wayland {

// Whether `display` is GTK's Wayland backend.
bool is_wayland(GdkDisplay* display) noexcept;

// The number that names a toplevel window to the input monitor: its XID on
// X11; on Wayland a number unique in this process for as long as the window
// lives; 0 for none.
std::int64_t window_number(GdkWindow* toplevel) noexcept;

// On Wayland, while `window` has the keyboard focus, the compositor's
// shortcuts are inhibited (a keyboard-only seat grab, which GTK turns into
// the keyboard-shortcuts-inhibit request); given up on focus out.
void keep_shortcuts(GtkWidget* window, bool focused);

// Says once per process, in the log, that RDP tiles are drawn through
// cairo because MIT-SHM is X11's.
void note_tiles_without_shm();

}  // namespace corvane_viewer_linux::wayland
